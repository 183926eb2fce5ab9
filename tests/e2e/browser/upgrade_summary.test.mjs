// The upgrade summary against the real program in headless Chromium: a data folder whose
// last run was an older version and whose health gate left a rejected self-update opens the
// summary by itself with the versions, the migration that moved the gateway's legacy
// fallbacks and the rejected update; closing it dismisses it for good.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test upgrade_summary.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000

test('upgrade summary opens by itself and closes for good', async () => {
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

  const prepare = async ({ dataDir }) => {
    await mkdir(dataDir, { recursive: true })
    await writeFile(path.join(dataDir, 'app-settings.json'), '{"schemaVersion":1}\n')
    await writeFile(path.join(dataDir, 'upgrade-state.json'), JSON.stringify({ lastRunVersion: '0.0.9', applied: {}, failed: {} }))
    await writeFile(
      path.join(dataDir, 'gateway.json'),
      JSON.stringify({ port: 1, autoStart: false, fallbacks: [{ name: 'old-a', url: 'https://a.example/v1', token: 'ta' }] }),
    )
    await writeFile(
      path.join(dataDir, 'self-update-outcome.json'),
      JSON.stringify({ kind: 'rolled_back', fromVersion: '0.1.0', toVersion: '0.2.0', reason: '新版本启动后立即退出', at: '2026-12-15T10:00:00Z' }),
    )
  }
  const { child, url, tmp, env } = await startProgram(bin, cleanups, {}, 30_000, prepare)
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  const dialog = page.locator('[data-testid="upgrade-summary"]')
  try {
    await dialog.waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the summary never opened: ${err.message}${explain()}`)
  }
  assert.match((await page.locator('[data-testid="upgrade-versions"]').textContent()) ?? '', /0\.0\.9 → 0\.1\.0/)
  assert.match((await page.locator('[data-testid="upgrade-applied"]').textContent()) ?? '', /网关旧版「备用上游」迁入渠道列表/)
  assert.match((await page.locator('[data-testid="upgrade-failed-update"]').textContent()) ?? '', /新版本启动后立即退出/)
  assert.equal(await page.locator('[data-testid="upgrade-rollback"]').count(), 0, 'no previous build, no rollback button')
  await mkdir(artifacts, { recursive: true })
  await page.screenshot({ path: path.join(artifacts, 'upgrade-summary.png') })

  await page.locator('[data-testid="upgrade-close"]').click()
  await dialog.waitFor({ state: 'detached', timeout: pageMs })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const after = await until('the dismissed summary', async () => {
    const s = await rpc('GetUpgradeSummary')
    return s.shouldAutoOpen === false ? s : null
  })
  assert.equal(after.failedUpdate, undefined, 'dismissing clears the rejected update')
  const state = JSON.parse(await readFile(path.join(env.APPDATA, 'kavra-deck', 'upgrade-state.json'), 'utf8'))
  assert.equal(state.lastRunVersion, '0.1.0')

  // A reload does not bring it back.
  await page.reload({ waitUntil: 'domcontentloaded', timeout: pageMs })
  await page.locator('[data-testid="nav"]').waitFor({ timeout: pageMs })
  await until('the summary asked again', async () => pageLog.length >= 0 && (await rpc('GetUpgradeSummary')))
  assert.equal(await dialog.count(), 0)

  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
