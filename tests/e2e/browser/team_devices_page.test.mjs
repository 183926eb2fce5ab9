// The device card of the Captain page in headless Chromium against the real program (the engine
// stand-in as its engine, the team shared on the loopback door): a ticket minted for the invite
// link with the door path and the minutes left, a gadget enrolled with curl showing up online with
// its class, label and member, then revoked after the question that says its member goes too.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_devices_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { openBrowser, until } from './harness.mjs'
import { withCleanups } from './team_e2e_util.mjs'
import { sharingCaptain } from './team_join_util.mjs'

const run = promisify(execFile)
const pageMs = 90_000

test('captain page: a device ticket, the device online, revoked', { timeout: 300_000 }, withCleanups(async (cleanups) => {
  const c = await sharingCaptain(cleanups, { name: '终端队' })
  const link = await c.link({ maxJoins: 3 })

  const context = await openBrowser(c.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      const text = await page.locator('body').innerText().catch(() => '')
      assert.fail(`${what}: ${err.message}\n--- page ---\n${pageLog.join('\n')}\n${text}${c.child.describe()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'devices') : path.join(c.tmp, 'shots')
  await mkdir(shots, { recursive: true })

  await page.goto(c.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  await testid('nav').getByText('小队长', { exact: true }).click({ timeout: pageMs })
  const card = testid('devices-card')
  await card.waitFor({ timeout: pageMs })

  let token = ''
  await step('a ticket for the invite link', async () => {
    await card.getByTestId('device-mint').click({ timeout: pageMs })
    await card.getByTestId('device-token').waitFor({ timeout: pageMs })
    token = (await card.getByTestId('device-token').innerText()).trim()
    assert.match(token, /^[A-Za-z0-9_-]{32}$/)
    assert.match((await card.getByTestId('device-enroll-path').innerText()).trim(), /\/device\/enroll$/)
    assert.match((await card.getByTestId('device-countdown').innerText()).trim(), /^剩余 1[45]:\d\d$/)
    assert.equal((await c.sql(`SELECT link_code FROM team_device_enroll`)), link.code)
  })

  let deviceId = ''
  await step('a gadget enrolled with curl shows up online', async () => {
    const { stdout } = await run('curl', ['-sS', '--max-time', '30', '-X', 'POST', '-H', 'Content-Type: application/json',
      '--data', JSON.stringify({ token, class: 'ESP8266', fingerprint: 'aa:bb:cc:dd:ee:ff', nickname: '' }),
      `http://127.0.0.1:${c.doorPort}/device/enroll`])
    const res = JSON.parse(stdout)
    assert.match(res.deviceId ?? '', /^[0-9a-f]{24}$/, stdout)
    deviceId = res.deviceId
    const row = card.locator(`[data-testid="device"][data-id="${deviceId}"][data-online="true"]`)
    await row.waitFor({ timeout: pageMs })
    assert.equal((await row.getByTestId('device-class').innerText()).trim(), 'ESP32')
    assert.equal((await row.getByTestId('device-label').innerText()).trim(), 'esp32-device')
    await until('the member named', async () => (await row.getByTestId('device-member').innerText()).trim() === 'esp32-device', 30_000)
    await page.screenshot({ path: path.join(shots, 'zh-online.png'), fullPage: true })
  })

  await step('revoked after the question, and offline', async () => {
    const row = card.locator(`[data-testid="device"][data-id="${deviceId}"]`)
    await row.getByTestId('device-revoke').click()
    const question = testid('device-revoke-question')
    await question.waitFor({ timeout: pageMs })
    assert.match(await question.innerText(), /也会被移出队伍/)
    await testid('device-revoke-confirm').click()
    await card.locator(`[data-testid="device"][data-id="${deviceId}"][data-status="revoked"][data-online="false"]`).waitFor({ timeout: pageMs })
    assert.equal(await c.sql(`SELECT status FROM team_devices WHERE id = '${deviceId}'`), 'revoked')
    assert.equal(await c.sql(`SELECT m.status FROM team_members m JOIN team_devices d ON d.member_id = m.id WHERE d.id = '${deviceId}'`), 'kicked')
    await page.screenshot({ path: path.join(shots, 'zh-revoked.png'), fullPage: true })
  })
  await c.child.stop(30_000)
}))
