// The Backup & move page against the real program in headless Chromium, its file dialogs
// answered from a script: an export without keys writes a private ZIP whose Claude Code file
// carries the marker in place of the token; the import of that bundle shows the preview,
// imports the ticked tool files over this machine's own file, keeps its real token and lists
// what it wrote.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test backup_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000

test('backup page exports without keys and imports keeping this machine’s token', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  const artifacts = process.env.KAVRA_TEST_ARTIFACTS || path.join(path.dirname(bin), 'test-artifacts')
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)

  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-backup-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const bundle = path.join(work, 'move.zip')
  const dialogs = path.join(work, 'dialogs.json')
  // The save dialog, then the open dialog.
  await writeFile(dialogs, JSON.stringify([bundle, bundle]))

  let claudeFile = ''
  const { child, url, tmp } = await startProgram(bin, cleanups, { KAVRA_SHELL_DIALOGS: dialogs }, 30_000, async ({ env }) => {
    claudeFile = path.join(env.HOME, '.claude', 'settings.json')
    await mkdir(path.dirname(claudeFile), { recursive: true })
    await writeFile(claudeFile, JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: 'sk-claude-real' }, maxTokens: 8192 }))
  })
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await testid('nav').getByText('备份与迁移', { exact: true }).click({ timeout: pageMs })

  await testid('backup-export').click()
  try {
    await testid('backup-exported').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the export never finished: ${err.message}${explain()}`)
  }
  assert.match((await testid('backup-exported').textContent()) ?? '', /move\.zip/)
  assert.equal((await stat(bundle)).mode & 0o777, 0o600)
  const raw = await readFile(bundle)
  assert.ok(!raw.includes('sk-claude-real'), 'the token left in the bundle')

  // This machine has its own token by the time the bundle comes back.
  await writeFile(claudeFile, JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: 'sk-claude-mine' }, maxTokens: 100 }))
  await testid('backup-pick').click()
  await testid('backup-preview').waitFor({ timeout: pageMs })
  const table = (await testid('backup-preview').textContent()) ?? ''
  assert.match(table, /工具配置文件/)
  assert.match(table, /先备份再替换/)
  assert.match(table, /保留本机现有的值/)
  await testid('backup-apply').click()
  await until('the written list', async () => /工具配置文件/.test((await testid('backup-written').textContent()) ?? ''), pageMs)

  const now = JSON.parse(await readFile(claudeFile, 'utf8'))
  assert.equal(now.env.ANTHROPIC_AUTH_TOKEN, 'sk-claude-mine')
  assert.equal(now.maxTokens, 8192)
  const backups = (await readdir(path.dirname(claudeFile))).filter((n) => n.startsWith('settings.json.before-import-'))
  assert.equal(backups.length, 1)

  await mkdir(artifacts, { recursive: true })
  await page.screenshot({ path: path.join(artifacts, 'backup-page.png') })
  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
