// Sharing turned on and off from the Captain page in headless Chromium against the real program
// with the engine stand-in: the switch refused while the balance gate fails (the channel's reason
// beside the refusal), then on after the captain's confirmation with the front door's address and
// the overview, the door answering a member's browser, and off again with the port free.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test captain_sharing_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { freePort } from './gateway_harness.mjs'
import { openBrowser, requireProgram, shellRPC } from './harness.mjs'
import { listeners, startProgramWithEngine } from './team_harness.mjs'
import { withCleanups } from './team_e2e_util.mjs'

const pageMs = 90_000

test('captain page: sharing on and off, the door and the overview', { timeout: 300_000 }, withCleanups(async (cleanups) => {
  const doorPort = await freePort()
  const prog = await startProgramWithEngine(requireProgram(), cleanups, { KAVRA_TEAM_DOOR_PORT: String(doorPort) })
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  await rpc('TeamEngineStart')
  await rpc('TeamSave', { name: '开关队', budgetUsd: 12, reach: 'byo', publicUrl: `http://127.0.0.1:${doorPort}/` })
  const custom = await rpc('SaveCustomProvider', {
    id: '', name: '本地上游', baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-switch', defaultModels: ['m-switch'],
    createdAt: '0001-01-01T00:00:00Z',
  })
  await prog.engine.control({ channel_test: { time: 0.05 } })
  await rpc('TeamSetSharedChannels', [`custom:${custom.id}`])

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'captain') : path.join(prog.tmp, 'shots')
  await mkdir(shots, { recursive: true })

  await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  await testid('nav').getByText('小队长', { exact: true }).click({ timeout: pageMs })
  await testid('sharing-card').waitFor({ timeout: pageMs })

  await step('refused while the gate fails, with the channel\'s reason', async () => {
    await page.locator('[data-testid="overview-budget"]', { hasText: '$12.00' }).waitFor({ timeout: pageMs })
    await testid('sharing-switch').click()
    await testid('sharing-problem').waitFor({ timeout: pageMs })
    assert.match((await testid('sharing-problem').textContent()).trim(), /^余额门未通过,不能开始分享:「本地上游」这个厂商不支持查询余额。/)
    assert.match(await testid('sharing-gate-channel').first().textContent(), /本地上游: 这个厂商不支持查询余额/)
    assert.equal(await testid('sharing-state').getAttribute('data-on'), 'false')
    assert.equal(await testid('door-state').getAttribute('data-running'), 'false')
    assert.deepEqual(await listeners(doorPort), [])
    await page.screenshot({ path: path.join(shots, 'zh-sharing-refused.png'), fullPage: true })
  })

  const gate = (await rpc('TeamOverview')).gate
  await rpc('TeamAckChannelBalance', gate.channels[0].id, true)

  await step('on: the door\'s address and the overview', async () => {
    await testid('sharing-switch').click()
    await page.locator('[data-testid="sharing-state"][data-on="true"]').waitFor({ timeout: pageMs })
    await page.locator('[data-testid="door-state"][data-running="true"]').waitFor({ timeout: pageMs })
    await page.locator('[data-testid="sharing-switch"].n-switch--active').waitFor({ timeout: pageMs })
    assert.equal((await testid('door-addr').textContent()).trim(), `127.0.0.1:${doorPort}`)
    assert.equal(await testid('sharing-problem').count(), 0)
    assert.match(await testid('door-urls').textContent(), new RegExp(`http://127\\.0\\.0\\.1:${doorPort}`))
    assert.equal((await testid('overview-members').textContent()).trim(), '0')
    await page.locator('[data-testid="overview-remaining"]', { hasText: '$12.00' }).waitFor({ timeout: pageMs })
    assert.deepEqual(await listeners(doorPort), [`127.0.0.1:${doorPort}`])
    await page.screenshot({ path: path.join(shots, 'zh-sharing-on.png'), fullPage: true })
  })

  await step('the door answers a member\'s browser', async () => {
    const member = await context.newPage()
    const res = await member.goto(`http://127.0.0.1:${doorPort}/status`, { timeout: pageMs })
    assert.equal(res.status(), 200)
    await member.getByText('正常服务中').waitFor({ timeout: pageMs })
    assert.equal(await member.title(), '小队状态 / Team status')
    await member.close()
  })

  await step('off: the port free, the overview says so', async () => {
    await testid('sharing-switch').click()
    await page.locator('[data-testid="sharing-state"][data-on="false"]').waitFor({ timeout: pageMs })
    await page.locator('[data-testid="door-state"][data-running="false"]').waitFor({ timeout: pageMs })
    assert.deepEqual(await listeners(doorPort), [])
    assert.equal((await rpc('TeamOverview')).sharing, false)
  })
  await prog.child.stop(30_000)
}))
