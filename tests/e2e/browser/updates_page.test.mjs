// The Updates page against the real program in headless Chromium: a check at once finds the
// release of a fake GitHub on loopback and lists it, and the policy switch saves the policy file.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test updates_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'
import { startFakeRelease } from '../updates/fake_release.mjs'

const pageMs = 60_000
const exitMs = 15_000

test('updates page checks at once and saves the policy', async () => {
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

  const fake = await startFakeRelease()
  cleanups.push(fake.close)
  const { child, url, tmp, env } = await startProgram(bin, cleanups, { KAVRA_GITHUB_API_URL: fake.url })
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await page.locator('[data-testid="nav"]').getByText('更新', { exact: true }).click({ timeout: pageMs })
  await page.locator('[data-testid="updates-no-results"]').waitFor({ timeout: pageMs })

  await page.locator('[data-testid="updates-check"]').click()
  const deck = page.locator('[data-testid="updates-result-deck"]')
  try {
    await deck.waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the check never listed the program: ${err.message}${explain()}`)
  }
  const row = (await deck.textContent()) ?? ''
  assert.match(row, /kavra-deck/)
  assert.match(row, /9\.9\.9/)
  assert.match(row, /有新版本/)
  assert.doesNotMatch((await page.locator('[data-testid="updates-last-check"]').textContent()) ?? '', /从未检查/)

  // The switch turns the background check off; the policy file says so.
  await page.locator('[data-testid="updates-enabled"]').click()
  await page.locator('[data-testid="updates-save"]').click()
  await page.locator('[data-testid="updates-notice"]').waitFor({ timeout: pageMs })
  const policyPath = path.join(env.APPDATA, 'kavra-deck', 'update-policy.json')
  const saved = await until('the saved policy', async () => JSON.parse(await readFile(policyPath, 'utf8')))
  assert.deepEqual(saved.policy, { enabled: false, intervalHours: 24 })
  assert.equal(saved.lastSummary.selfUpdate.latestVersion, '9.9.9')

  await mkdir(artifacts, { recursive: true })
  await page.screenshot({ path: path.join(artifacts, 'updates-page.png') })
  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
