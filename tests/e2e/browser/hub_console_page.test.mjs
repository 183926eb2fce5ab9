// The Hub console page of the real program in headless Chromium against the loopback fake hub:
// without a hub its overview says so and leads to the Delivery page, where the hub is saved; then the
// channels are listed, one is tested and renamed, the change shows in the Config safety page's
// audit list, and its undo there puts the old name back on the hub.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hub_console_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'
import { startFakeHub } from './fake_hub.mjs'

const pageMs = 60_000
const noHub = 'Hub 地址未配置，请先在经销商设置中填写 Hub 地址: Hub URL 未配置 — 请先在 Reseller 设置中填写'

test('hub console page: missing hub, list, test, rename, audit entry and undo', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const hub = await startFakeHub(cleanups)
  const prog = await startProgram(requireProgram(), cleanups)
  cleanups.push(() => prog.child.stop(15_000))

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const nav = (label) => testid('nav').getByText(label, { exact: true }).click({ timeout: pageMs })
  const title = (label) => testid('page-title').getByText(label, { exact: true }).waitFor({ timeout: pageMs })
  const tab = (name) => clickWhenReady(testid('hub-console-tabs').locator(`.n-tabs-tab[data-name="${name}"]`))

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())

  // No hub yet: the console's own words, and the way to the Delivery page.
  await nav('Hub 控制台')
  await title('Hub 控制台')
  await until('the missing-hub notice', async () => (await testid('hub-missing-text').textContent()) === noHub, pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  assert.deepEqual(await hub.requests(), [])
  await clickWhenReady(testid('hub-open-delivery'))
  await title('交付车道')
  await testid('hub-url').locator('input').fill(hub.url)
  await testid('hub-token').locator('input').fill('page-admin-token')
  await clickWhenReady(testid('hub-save'))
  await testid('delivery-notice').waitFor({ timeout: pageMs })

  // The channels of the hub.
  await nav('Hub 控制台')
  await title('Hub 控制台')
  await tab('channels')
  await testid('channel-name-7').getByText('claude-pool', { exact: true }).waitFor({ timeout: pageMs })
  await testid('channel-name-1').getByText('openai-main', { exact: true }).waitFor({ timeout: pageMs })
  // The overview asks for one channel (for the count); the channels tab for the first page.
  const channelLists = async () => (await hub.requests()).filter((r) => r.path === '/api/channel/')
  await until('both channel lists asked', async () => (await channelLists()).length === 2, pageMs)
  const listed = await channelLists()
  assert.deepEqual(listed.map((r) => r.query).sort(), ['p=1&page_size=1', 'p=1&page_size=20'])
  assert.ok(listed.every((r) => r.authorization === 'page-admin-token'))

  // A test shows the latency the hub measured.
  await clickWhenReady(testid('channel-test-7'))
  await testid('channel-latency-7').getByText('1500 ms', { exact: true }).waitFor({ timeout: pageMs })

  // Rename through the edit form: only the name goes to the hub.
  await hub.clear()
  await clickWhenReady(testid('channel-edit-7'))
  await testid('channel-form-name').locator('input').fill('renamed')
  await clickWhenReady(testid('channel-form-save'))
  await testid('channel-name-7').getByText('renamed', { exact: true }).waitFor({ timeout: pageMs })
  const put = (await hub.requests()).find((r) => r.method === 'PUT')
  assert.deepEqual(JSON.parse(put.body), { id: 7, name: 'renamed' })
  assert.equal((await hub.state()).channels.find((c) => c.id === 7).name, 'renamed')

  // The change in the audit list of the Config safety page, undone from there.
  await nav('配置安全')
  await title('配置安全')
  const row = testid('audit-table').locator('tbody tr', { has: page.locator('[data-op="channel.update"]') })
  await row.first().waitFor({ timeout: pageMs })
  assert.equal(await row.count(), 1)
  assert.match((await row.textContent()) ?? '', /修改 Hub 渠道/)
  assert.match((await row.textContent()) ?? '', /7/)
  await hub.clear()
  await clickWhenReady(row.locator('[data-testid="audit-undo"]'))
  await until('the old name back on the hub', async () => (await hub.state()).channels.find((c) => c.id === 7).name === 'claude-pool', pageMs)
  await row.getByText('已撤销', { exact: true }).waitFor({ timeout: pageMs })
  const undone = (await hub.requests()).filter((r) => r.method === 'PUT')
  assert.equal(undone.length, 1)
  assert.equal(JSON.parse(undone[0].body).name, 'claude-pool')

  // The console shows the name the undo put back.
  await nav('Hub 控制台')
  await tab('channels')
  await clickWhenReady(testid('channels-reload'))
  await testid('channel-name-7').getByText('claude-pool', { exact: true }).waitFor({ timeout: pageMs })
  assert.deepEqual(pageLog, [], explain())
}
