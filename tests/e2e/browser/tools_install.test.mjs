// The Tools page's core-tool panel and first-run card against the real program in headless
// Chromium: Gemini CLI installed and then updated with npm from a loopback registry into a
// private global prefix, and Claude Code installed by the first-run card through its stages.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test tools_install.test.mjs
import { spawn } from 'node:child_process'
import { existsSync, realpathSync } from 'node:fs'
import { chmod, mkdir, symlink, writeFile } from 'node:fs/promises'
import { createInterface } from 'node:readline'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, startProgram } from './harness.mjs'

const bin = process.env.KAVRA_DECK_BIN || process.argv[2] || ''
const here = path.dirname(fileURLToPath(import.meta.url))
const installMs = 240_000

function which(name) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const p = path.join(dir, name)
    if (dir && existsSync(p)) return p
  }
  return ''
}

// The loopback registry of the shell test; resolves with its address.
async function startRegistry(tmp, cleanups) {
  const proc = spawn('python3', [path.join(here, '..', 'toolops', 'fake_npm.py'), path.join(tmp, 'npm.log'), path.join(tmp, 'hold')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  cleanups.push(async () => {
    proc.kill('SIGKILL')
  })
  const lines = createInterface({ input: proc.stdout })
  for await (const line of lines) {
    const m = /http:\/\/127\.0\.0\.1:\d+/.exec(line)
    if (m) return m[0]
  }
  throw new Error('the registry did not start')
}

test('tools page installs, updates and first-run installs core tools', { skip: !which('node') || !which('npm') }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    for (const undo of cleanups.reverse()) await undo().catch((err) => console.error('cleanup:', err))
  }
})

async function run(cleanups) {
  assert.ok(bin && existsSync(bin), `program not found: ${JSON.stringify(bin)} (set KAVRA_DECK_BIN)`)
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const realNode = which('node')
  const realNpm = realpathSync(which('npm'))
  const { mkdtemp, rm } = await import('node:fs/promises')
  const { tmpdir } = await import('node:os')
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-toolinstall-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const reg = await startRegistry(work, cleanups)
  const prefix = path.join(work, 'npm-global')
  const fakebin = path.join(work, 'fakebin')
  await mkdir(path.join(prefix, 'bin'), { recursive: true })
  await mkdir(fakebin, { recursive: true })
  await symlink(realNode, path.join(fakebin, 'node'))

  const { child, url, tmp } = await startProgram(
    bin,
    cleanups,
    {
      PATH: `${prefix}/bin:${fakebin}:/usr/bin:/bin`,
      NPM_CONFIG_PREFIX: prefix,
      npm_config_userconfig: path.join(work, 'npmrc'),
      npm_config_registry: reg,
      npm_config_update_notifier: 'false',
      KAVRA_NPM_REGISTRY_URL: reg,
      KAVRA_NODE_DIST_URL: reg,
      KAVRA_CN_MIRROR_URL: reg,
      KAVRA_BUN_DIST_URL: reg,
    },
    30_000,
    async ({ dataDir }) => {
      // The program's own Node.js, standing in as a current major on this machine's node.
      const nodeBin = path.join(dataDir, 'runtime', 'node', 'bin')
      await mkdir(nodeBin, { recursive: true })
      await writeFile(path.join(nodeBin, 'node'), `#!/bin/sh\n[ "$1" = --version ] && { echo v24.21.0; exit 0; }\nexec '${realNode}' "$@"\n`)
      await chmod(path.join(nodeBin, 'node'), 0o755)
      await symlink(realNpm, path.join(nodeBin, 'npm'))
      await symlink(path.join(nodeBin, 'npm'), path.join(fakebin, 'npm'))
      await writeFile(path.join(dataDir, 'update-policy.json'), JSON.stringify({ policy: { enabled: false, intervalHours: 24 } }))
    },
  )
  const context = await openBrowser(tmp, cleanups, installMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: installMs })
  await page.locator('[data-testid="nav"]').getByText('工具', { exact: true }).click({ timeout: installMs })

  const install = page.locator('[data-testid="core-install-gemini"]')
  await install.waitFor({ timeout: installMs })
  assert.equal(await page.locator('[data-testid^="core-"][data-testid$="claw"]').count() >= 4, true, explain())
  await install.click()
  const result = page.locator('[data-testid="core-result-gemini"]')
  await result.waitFor({ timeout: installMs })
  assert.match((await result.textContent()) ?? '', /安装成功/, explain())
  await page.locator('[data-testid="core-version-gemini"]').waitFor({ timeout: installMs })
  assert.match((await page.locator('[data-testid="core-version-gemini"]').textContent()) ?? '', /0\.9\.1/)

  // The registry's latest is what is installed: the version service leaves it alone.
  await page.locator('[data-testid="core-upgrade-gemini"]').click()
  await page.waitForFunction(
    () => /已是这个版本/.test(document.querySelector('[data-testid="core-result-gemini"]')?.textContent ?? ''),
    null,
    { timeout: installMs, polling: 100 },
  )

  await page.locator('[data-testid="first-run-plan"]').getByText('quarn').waitFor({ timeout: installMs })
  await page.locator('[data-testid="first-run-pick-claude"]').click()
  await page.locator('[data-testid="first-run-install"]').click()
  const outcome = page.locator('[data-testid="first-run-outcome"]')
  await outcome.waitFor({ timeout: installMs })
  assert.match((await outcome.textContent()) ?? '', /安装成功/, explain())
  assert.match((await page.locator('[data-testid="first-run-stage"]').textContent()) ?? '', /完成/, explain())
}
