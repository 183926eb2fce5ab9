// The Tool configs page against the real program in headless Chromium: the eleven files are
// listed, the editor opens Claude Code's missing settings file with its template, and an edited
// text saved from the page lands on disk byte for byte at 0600.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test toolconfigs_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, stat } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000

test('tool configs page edits and saves a file that then is on disk', async () => {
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

  const { child, url, tmp, env } = await startProgram(bin, cleanups)
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await page.locator('[data-testid="nav"]').getByText('工具配置', { exact: true }).click({ timeout: pageMs })
  const row = page.locator('[data-testid="toolconfig-row-claude"]')
  try {
    await row.waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the page never listed Claude Code: ${err.message}${explain()}`)
  }
  assert.equal(await page.locator('[data-testid^="toolconfig-row-"]').count(), 11)
  const settings = path.join(env.HOME, '.claude', 'settings.json')
  assert.match((await row.textContent()) ?? '', new RegExp(settings.replace(/[.]/g, '\\.')))
  assert.match((await row.locator('[data-testid="toolconfig-exists"]').textContent()) ?? '', /不存在/)

  await page.locator('[data-testid="toolconfig-edit-claude"]').click()
  const editor = page.locator('[data-testid="toolconfig-text"] textarea')
  await until('the template in the editor', async () => (await editor.inputValue()).includes('"permissions"'))
  const text = '{\n  "env": {\n    "ANTHROPIC_BASE_URL": "http://127.0.0.1:19090"\n  },\n  "model": "opus"\n}\n'
  await editor.fill(text)
  await page.locator('[data-testid="toolconfig-save"]').click()
  await page.locator('[data-testid="toolconfig-notice"]').waitFor({ timeout: pageMs })
  const saved = await until('the saved file', async () => readFile(settings, 'utf8'))
  assert.equal(saved, text)
  assert.equal((await stat(settings)).mode & 0o777, 0o600)
  await until('the row says it exists', async () =>
    ((await row.locator('[data-testid="toolconfig-exists"]').textContent()) ?? '').includes('已存在'))
  await until('the green light', async () =>
    ((await row.locator('[data-testid="toolconfig-health"]').textContent()) ?? '').trim() === '正常')

  await mkdir(artifacts, { recursive: true })
  await page.screenshot({ path: path.join(artifacts, 'toolconfigs-page.png') })
  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${explain()}`)
}
