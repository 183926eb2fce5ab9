// The WSL page of the real program in headless Chromium, with the stand-in wsl of
// tests/e2e/wsl/fake_wsl: the three distributions default first, Ubuntu's coding tools and the
// gateway hint in plain words, "probe again" on the stopped Debian, and Ubuntu's gateway recipe
// shown with its tokens masked, written into ~/.profile with the backup path shown, then removed.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test wsl_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'
import { freePort } from './ports.mjs'

const pageMs = 60_000
const fake = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'wsl', 'fake_wsl')

test('wsl page: distributions, tools and hint, probe again, and the gateway recipe applied and removed', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  const port = await freePort()
  let uhome = ''
  const prepare = async ({ tmp, env, dataDir }) => {
    const root = path.join(tmp, 'wsl')
    uhome = path.join(root, 'homes', 'Ubuntu')
    await mkdir(path.join(root, 'running'), { recursive: true })
    await mkdir(path.join(root, 'homes', 'Debian'), { recursive: true })
    await mkdir(path.join(root, 'homes', 'alpine'), { recursive: true })
    await mkdir(path.join(uhome, '.local', 'bin'), { recursive: true })
    await writeFile(path.join(root, 'distros'), 'Ubuntu 2 1\nalpine 2 0\nDebian 2 0\n')
    await writeFile(path.join(root, 'running', 'Ubuntu'), '')
    await writeFile(path.join(root, 'running', 'alpine'), '')
    await writeFile(path.join(uhome, '.local', 'bin', 'claude'), '#!/bin/sh\necho "2.1.0 (Claude Code)"\n')
    await chmod(path.join(uhome, '.local', 'bin', 'claude'), 0o755)
    await writeFile(path.join(uhome, '.profile'), 'export EDITOR=vi\n')
    const win = path.join(tmp, 'win')
    await mkdir(win, { recursive: true })
    await writeFile(path.join(win, '.wslconfig'), '[wsl2]\nnetworkingMode=mirrored\n')
    await mkdir(dataDir, { recursive: true })
    await writeFile(path.join(dataDir, 'gateway.json'), JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: false }))
    Object.assign(env, { KAVRA_WSL_EXE: fake, FAKE_WSL_ROOT: root, USERPROFILE: win })
  }
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const distro = (name) => page.locator(`[data-distro="${name}"]`)
  const within = (name, id) => distro(name).locator(`[data-testid="${id}"]`)

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await testid('nav').getByText('WSL 子系统', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('WSL 子系统', { exact: true }).waitFor({ timeout: pageMs })

  // The three distributions, default first, then by name.
  await within('Debian', 'wsl-not-probed').waitFor({ timeout: 120_000 })
  const names = await testid('wsl-distro-name').allTextContents()
  assert.deepEqual(names.map((n) => n.trim()), ['Ubuntu', 'alpine', 'Debian'], explain())
  await within('Ubuntu', 'wsl-distro-default').waitFor({ timeout: pageMs })
  assert.equal((await within('Ubuntu', 'wsl-home').textContent())?.trim(), uhome)
  const claude = distro('Ubuntu').locator('[data-testid="wsl-tool"][data-tool="claude"]')
  assert.equal((await claude.locator('[data-testid="wsl-tool-version"]').textContent())?.trim(), '2.1.0 (Claude Code)')
  assert.equal((await within('Ubuntu', 'wsl-gateway-url').textContent())?.trim(), `http://127.0.0.1:${port}`)
  const hint = within('Ubuntu', 'wsl-hint')
  assert.equal(await hint.getAttribute('data-hint'), 'gateway-down')
  assert.match((await hint.textContent()) ?? '', /本机网关没有运行/)

  // Probe again on the stopped one.
  await clickWhenReady(within('Debian', 'wsl-probe'))
  await within('Debian', 'wsl-probed').waitFor({ timeout: 120_000 })
  assert.equal((await within('Debian', 'wsl-gateway-url').textContent())?.trim(), `http://127.0.0.1:${port}`)

  // The recipe: tokens masked, written with a backup, then removed.
  const tokens = (await rpc('WSLGatewayRecipe', 'Ubuntu')).vars.filter((v) => v.secret).map((v) => v.value)
  assert.equal(tokens.length, 3)
  await clickWhenReady(within('Ubuntu', 'wsl-recipe-open'))
  await within('Ubuntu', 'wsl-block').waitFor({ timeout: pageMs })
  const shown = (await distro('Ubuntu').textContent()) ?? ''
  for (const t of tokens) assert.ok(!shown.includes(t), `a token is shown in clear: ${explain()}`)
  assert.match((await within('Ubuntu', 'wsl-block').textContent()) ?? '', /export ANTHROPIC_BASE_URL=/)
  await clickWhenReady(within('Ubuntu', 'wsl-apply'))
  const backup = within('Ubuntu', 'wsl-backup')
  await backup.waitFor({ timeout: pageMs })
  const backupPath = (await backup.textContent())?.trim() ?? ''
  assert.match(backupPath, /\/\.profile\.kavra-deck\.bak\.\d{8}-\d{6}$/)
  assert.equal(await readFile(backupPath, 'utf8'), 'export EDITOR=vi\n')
  assert.match(await readFile(path.join(uhome, '.profile'), 'utf8'), /kavra-deck:wsl-gateway/)
  await within('Ubuntu', 'wsl-recipe-uptodate').waitFor({ timeout: pageMs })

  await clickWhenReady(within('Ubuntu', 'wsl-remove'))
  await within('Ubuntu', 'wsl-recipe-installed').getByText('未写入').waitFor({ timeout: pageMs })
  assert.equal(await readFile(path.join(uhome, '.profile'), 'utf8'), 'export EDITOR=vi\n')
  assert.deepEqual(pageLog, [])
}
