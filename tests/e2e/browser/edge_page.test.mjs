// The server catalogue on the Remote reach page of the real program in headless Chromium: the
// three cards with their checklists, and a one-click order against the loopback edge API that
// fills the VPS form once the hub says the server is ready.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test edge_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { freePort, signIn, startEdgeHub } from './edge_fake.mjs'

const pageMs = 60_000
test('remote reach page: the server catalogue and a one-click order filling the VPS form', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const hub = await startEdgeHub(cleanups)
  const prog = await startProgram(requireProgram(), cleanups, {
    KAVRA_HUB_URL: hub.url,
    KAVRA_AUTH_ISSUER: hub.url,
    KAVRA_AUTH_CALLBACK_PORT: String(await freePort()),
    BROWSER: 'true',
  })
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  await signIn(prog, rpc, cleanups)
  hub.state.catalog.status = 500

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await testid('nav').getByText('远程访问', { exact: true }).click({ timeout: pageMs })
  await testid('edge-card').waitFor({ timeout: pageMs })
  for (const id of ['cn-light-generic', 'global-budget-vps', 'kavra-oneclick']) {
    await testid(`edge-item-${id}`).waitFor({ timeout: pageMs })
  }
  assert.match(await testid('edge-item-cn-light-generic').textContent(), /安全组放行 TCP 22、80、443、7000/)
  assert.equal(await testid('edge-item-cn-light-generic').locator('a').getAttribute('href'),
    'https://www.aliyun.com/product/swas?ref=sub-1')
  await testid('edge-relay').waitFor({ timeout: pageMs })

  // The order polls until the hub says ready, then the VPS form holds the server.
  await clickWhenReady(testid('edge-order'))
  await testid('edge-progress').waitFor({ timeout: pageMs })
  hub.state.instances['i-1'] = { id: 'i-1', status: 'ready', host: '203.0.113.7', bootstrapSecret: 'one-time-pw-1' }
  await testid('edge-notice').waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + explain()))
  await until('the host in the VPS form', async () =>
    (await testid('tunnel-host').locator('input').inputValue()) === '203.0.113.7', pageMs)
  await testid('tunnel-password-stored').waitFor({ timeout: pageMs })
  assert.equal((await rpc('TunnelGetConfig')).cloudInstanceId, 'i-1')
  assert.ok(!(await page.content()).includes('one-time-pw-1'))
}
