// The desktop section of the Notifications page against the real program in headless Chromium: toasts
// turned on with one kind turned off are saved into notify.json with the other kinds, and the
// page shows the saved choice again after a reload.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test desktop_notify_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000

test('desktop toasts on with one kind off are saved', async () => {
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
  const notifyFile = path.join(env.APPDATA, 'kavra-deck', 'notify.json')
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const checked = (kind) =>
    testid(`desktop-kind-${kind}`).evaluate((el) => el.classList.contains('n-checkbox--checked'), null, { timeout: 5_000 })

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the page: status ${nav?.status()}${explain()}`)
  await testid('nav').getByText('通知', { exact: true }).click({ timeout: pageMs })
  try {
    await testid('desktop-kind-tool_stuck').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the desktop section never showed: ${err.message}${explain()}`)
  }
  assert.equal(await checked('tool_stuck'), true, 'a fresh install selects every kind')

  await testid('desktop-enabled').click()
  await testid('desktop-kind-tool_stuck').click()
  await clickWhenReady(testid('desktop-save'))
  await until('the saved notice', async () => /系统通知设置已保存/.test((await testid('desktop-notice').textContent()) ?? ''), pageMs)

  const saved = JSON.parse(await readFile(notifyFile, 'utf8'))
  assert.equal(saved.desktop.enabled, true)
  assert.equal(saved.desktop.kindsRev, 4)
  assert.equal(saved.desktop.kinds.length, 12)
  assert.ok(!saved.desktop.kinds.includes('tool_stuck'), JSON.stringify(saved.desktop.kinds))
  assert.ok(saved.desktop.kinds.includes('session_done'))

  // The saved choice comes back after a reload.
  await page.reload({ waitUntil: 'domcontentloaded', timeout: pageMs })
  await testid('nav').getByText('通知', { exact: true }).click({ timeout: pageMs })
  await testid('desktop-kind-tool_stuck').waitFor({ timeout: pageMs })
  await until('the saved kinds shown', async () => (await checked('session_done')) && !(await checked('tool_stuck')), pageMs)

  await mkdir(artifacts, { recursive: true })
  await testid('desktop-panel').screenshot({ path: path.join(artifacts, 'desktop-notify-panel.png') })
  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
