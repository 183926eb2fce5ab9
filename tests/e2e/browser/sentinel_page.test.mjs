// The LAN sentinel and Orvek cards of the Constellation page in headless Chromium against the real
// program and loopback stand-ins: the sentinel found before its terms are accepted, the
// own-network confirmation (its button held until the box is ticked) issuing the token, the
// devices with their labels and isolation and the latest hit, a policy mode chosen; Orvek online
// with its API version and queue engine, a run submitted from the form and its answer; the
// white-label end-user mode shows the sentinel locked.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test sentinel_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'
import { startOrvekQueue, startWardle, wardleToken } from './sentinel_fakes.mjs'

const pageMs = 60_000

test('constellation page: LAN sentinel and run queue cards', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  const wardle = await startWardle(cleanups)
  const orvek = await startOrvekQueue(cleanups)
  const prog = await startProgram(requireProgram(), cleanups, {
    KAVRA_WARDLE_URL: wardle.url,
    KAVRA_ORVEK_URL: orvek.url,
    KAVRA_BRENN_URL: 'http://127.0.0.1:1',
    KAVRA_OLLAMA_URL: 'http://127.0.0.1:1',
    KAVRA_LMSTUDIO_URL: 'http://127.0.0.1:1',
  })
  cleanups.push(() => prog.child.stop(15_000))

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const text = async (id) => ((await testid(id).textContent({ timeout: pageMs })) ?? '').trim()

  const answer = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(answer?.status(), 200, explain())
  await testid('nav').getByText('本机产品星图', { exact: true }).click({ timeout: pageMs })
  await testid('wardle-card').waitFor({ timeout: pageMs })

  // Found, with the terms not yet accepted.
  await until('sentinel reachable', async () => (await testid('wardle-state').getAttribute('data-reachable')) === 'true', pageMs)
  assert.match(await text('wardle-address'), new RegExp(wardle.url))
  assert.match(await text('wardle-terms'), /未确认自有网络/)
  assert.match(await text('wardle-notes'), /哨兵尚未确认「自有网络」同意书。/)
  assert.equal(await testid('wardle-devices').count(), 0)

  // The own-network confirmation: nothing is sent until the box is ticked and the button pressed.
  await clickWhenReady(testid('wardle-consent-open'), pageMs)
  await testid('wardle-consent-box').waitFor({ timeout: pageMs })
  assert.match(await text('wardle-consent-box'), /只有在你拥有或管理这个网络/)
  const accept = testid('wardle-consent-accept')
  assert.equal(await accept.isDisabled(), true, explain())
  assert.equal(wardle.state.requests.filter((r) => r.url === '/v1/accept-terms').length, 0)
  await testid('wardle-consent-check').click({ timeout: pageMs })
  await clickWhenReady(accept, pageMs)

  // The devices and the latest hit, asked with the issued token.
  await until('two devices', async () => (await testid('wardle-device').count()) === 2, pageMs)
  assert.equal(wardle.state.accepted, true)
  assert.match(await text('wardle-notice'), /令牌已加密保存/)
  const rows = testid('wardle-device')
  assert.match((await rows.nth(0).textContent()) ?? '', /客厅电视.*192\.168\.7\.20/)
  assert.equal(((await rows.nth(0).locator('[data-testid="wardle-device-isolated"]').textContent()) ?? '').trim(), '未隔离')
  assert.equal(((await rows.nth(1).locator('[data-testid="wardle-device-isolated"]').textContent()) ?? '').trim(), '已隔离')
  assert.match(await text('wardle-hits'), /telemetry\.cam\.example/)
  assert.ok(wardle.state.requests.some((r) => r.url === '/v1/devices' && r.auth === `Bearer ${wardleToken}`))
  assert.equal((await page.content()).includes(wardleToken), false, 'the token is shown on the page')

  // A policy mode chosen.
  await clickWhenReady(testid('wardle-mode-monitor'), pageMs)
  await until('monitor mode', () => wardle.state.policy.mode === 'monitor', pageMs)
  await until('the policy shown', async () => /monitor/.test(await text('wardle-policy')), pageMs)

  // Orvek online, and one run submitted from the form.
  await until('orvek online', async () => (await testid('orvek-state').getAttribute('data-online')) === 'true', pageMs)
  assert.match(await text('orvek-api-version'), /3\.0\.2/)
  assert.match(await text('orvek-queue-engine'), /postgres/)
  await testid('orvek-name').locator('input').fill('nightly')
  await testid('orvek-workflow').locator('input').fill('wf-1')
  await clickWhenReady(testid('orvek-submit'), pageMs)
  await testid('orvek-answer').waitFor({ timeout: pageMs })
  assert.equal(await text('orvek-answer-id'), 'run-1')
  assert.equal(await text('orvek-answer-status'), 'queued')
  assert.deepEqual(orvek.state.sent.map((s) => s.body), ['{"name":"nightly","workflowId":"wf-1"}'])

  // The white-label end-user mode: the sentinel is locked, Orvek still answers.
  const settingsPath = path.join(prog.env.APPDATA, 'kavra-deck', 'app-settings.json')
  const settings = JSON.parse(await readFile(settingsPath, 'utf8').catch(() => '{}'))
  await writeFile(settingsPath, JSON.stringify({ ...settings, appMode: 'enduser' }, null, 2))
  const sent = wardle.state.requests.length
  await clickWhenReady(testid('wardle-refresh'), pageMs)
  await testid('wardle-locked').waitFor({ timeout: pageMs })
  assert.match(await text('wardle-locked'), /白标模式下不提供局域网哨兵功能/)
  assert.equal(wardle.state.requests.length, sent)
  assert.equal(pageLog.length, 0, explain())
}
