// The topology page of the real program in headless Chromium: the graph with a stand-in claude,
// the stopped gateway drawn in red with its start button, which starts the gateway and turns the
// node green along with the hop from Claude Code; the hub answering 404 is green; an answering and
// a refusing provider; the English page says nothing in Chinese outside the system's own texts.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test topology_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { clickWhenReady, openBrowser, runCleanups, until } from './harness.mjs'
import { startTopologyProgram } from './topology_fakes.mjs'
import { englishOffences, visibleText } from './page_text.mjs'

const pageMs = 60_000
const red = 'rgb(208, 48, 80)'
const green = 'rgb(24, 160, 88)'

test('topology page: the stopped gateway started from its node', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  const prog = await startTopologyProgram(cleanups)
  cleanups.push(() => prog.child.stop(15_000))
  // An upstream, so that the gateway can start once asked; it stays stopped until then.
  await prog.giveUpstream()

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const border = (loc) => loc.evaluate((el) => getComputedStyle(el).borderTopColor)

  const answer = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(answer?.status(), 200, explain())
  await testid('nav').getByText('连接拓扑', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('连接拓扑', { exact: true }).waitFor({ timeout: pageMs })

  // The graph: the stopped gateway in red with its port and start button.
  const gateway = testid('topology-node-gateway')
  await gateway.waitFor({ timeout: pageMs })
  assert.equal(await gateway.getAttribute('data-status'), 'down', explain())
  assert.equal(await border(gateway), red)
  assert.equal(await gateway.locator('[data-testid="topology-node-detail"]').innerText(), '已停止')
  assert.equal(await gateway.locator('[data-testid="topology-node-hint"]').innerText(), '点击启动网关')
  assert.equal(await gateway.locator('[data-testid="topology-node-badge"]').innerText(), `:${prog.port}`)
  assert.equal(await testid('topology-headline').innerText(), '本地网关 / Local Gateway 不可用：点击启动网关')
  assert.equal(await testid('topology-node-hub').getAttribute('data-status'), 'ok')
  assert.equal(await border(testid('topology-node-hub')), green)
  assert.equal(await testid('topology-node-provider:anthropic').getAttribute('data-status'), 'ok')
  assert.equal(await testid('topology-node-provider:openai').getAttribute('data-status'), 'down')
  const claude = testid('topology-node-tool:claude')
  assert.equal(await claude.getAttribute('data-status'), 'ok')
  assert.match(await claude.innerText(), /~\/\.claude\/settings\.json/)
  const hop = testid('topology-link-tool:claude>gateway')
  assert.equal(await hop.getAttribute('data-status'), 'down')
  assert.match(await hop.innerText(), /配置文件 · ~\/\.claude\/settings\.json/)
  // The lines are drawn between the cards.
  await until('the drawn lines', async () => (await page.locator('[data-testid^="topology-edge-"] line').count()) > 0, pageMs)
  assert.equal(await page.locator('[data-testid="topology-edge-tool:claude>gateway"] line').getAttribute('stroke'), '#d03050')
  // A node opens the page that shows it.
  assert.equal(await testid('topology-open-gateway').count(), 1)

  // Its start button starts the gateway and the node turns green.
  await clickWhenReady(testid('topology-fix-gateway'))
  await until('the gateway node to turn green', async () => (await gateway.getAttribute('data-status')) === 'ok', pageMs)
  assert.equal(await border(gateway), green)
  assert.equal(await gateway.locator('[data-testid="topology-node-detail"]').innerText(), `http://localhost:${prog.port}`)
  assert.equal(await testid('topology-fix-gateway').count(), 0)
  assert.equal(await hop.getAttribute('data-status'), 'ok')
  const status = await prog.rpc('GetGatewayStatus')
  assert.equal(status.running, true, JSON.stringify(status))

  // In English the page's own words are English; the nodes' details stay the system's own.
  await testid('lang-toggle').click()
  await testid('page-title').getByText('Topology', { exact: true }).waitFor({ timeout: pageMs })
  await gateway.getByText('Local Gateway', { exact: true }).waitFor({ timeout: pageMs })
  assert.deepEqual(englishOffences(await visibleText(page)), [])
  assert.deepEqual(pageLog, [])
}
