// The Live page's activity strip and context-overhead panel in headless Chromium against the
// real program: chat requests through its gateway (a loopback fake upstream) move the strip
// (flow:tick frames name the model), the ambient switch is saved, and a request carrying the
// tool definitions of one MCP server shows up in the context-overhead panel with its advice.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test flow_strip.test.mjs
import http from 'node:http'
import { existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, until } from './harness.mjs'
import { startGateway } from './gateway_harness.mjs'

const pageMs = 60_000

// Answers every chat request with a fresh response id and some usage.
async function fakeUpstream(cleanups) {
  let n = 0
  const server = http.createServer((req, res) => {
    let raw = ''
    req.on('data', (c) => (raw += c))
    req.on('end', () => {
      let model = 'm'
      try {
        model = JSON.parse(raw).model || 'm'
      } catch {}
      n++
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(
        JSON.stringify({
          id: `chatcmpl-${n}`,
          object: 'chat.completion',
          created: 1,
          model,
          choices: [{ index: 0, message: { role: 'assistant', content: 'hi' }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 40000, completion_tokens: 2000, total_tokens: 42000 },
        }),
      )
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return `http://127.0.0.1:${server.address().port}/v1`
}

test('the Live page strip moves while requests pass', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const upstream = await fakeUpstream(cleanups)
  const gw = await startGateway(bin, cleanups, upstream)
  const chat = async (body, headers = {}) => {
    const r = await fetch(`${gw.gatewayURL}/v1/chat/completions`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${gw.token}`, 'Content-Type': 'application/json', ...headers },
      body: JSON.stringify(body),
    })
    assert.equal(r.status, 200, await r.text())
  }

  const context = await openBrowser(gw.root, cleanups, pageMs)
  const page = await context.newPage()
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const why = () => `\npage: ${pageLog.join('\n')}${gw.child.describe()}`
  const nav = await page.goto(gw.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, why())
  await page.locator('[data-testid="nav"]').getByText('实时', { exact: true }).click({ timeout: pageMs })
  const strip = page.locator('[data-testid="flow-strip"]')
  await strip.waitFor({ timeout: pageMs })
  await page.locator('[data-testid="flow-models-empty"]').waitFor({ timeout: pageMs })
  const ticks = async () => Number(await strip.getAttribute('data-ticks'))
  assert.equal(await ticks(), 0, 'an idle meter sends no frame')

  // Requests pass: frames arrive and the model's heat row appears once the
  // finished requests are booked (each waits a few seconds for a transcript turn).
  const model = 'gpt-4o-flow'
  let sending = true
  const sender = (async () => {
    while (sending) {
      await chat({ model, messages: [{ role: 'user', content: 'hi' }] })
    }
  })()
  try {
    await page.locator(`[data-testid="flow-model-${model}"]`).waitFor({ timeout: pageMs })
    const seen = await ticks()
    assert.ok(seen > 0, `frames were counted: ${seen}${why()}`)
    await until('more frames while requests pass', async () => (await ticks()) > seen + 2, pageMs)
    const rate = await page.locator('[data-testid="flow-rate"]').textContent()
    assert.match(rate, /^\$\d+\.\d+\/min$/)
    assert.notEqual(rate, '$0.0000/min', why())
    assert.match(await page.locator('[data-testid="flow-totals"]').textContent(), /\d+ 轮|\d+ turns/)
  } finally {
    sending = false
    await sender
  }

  // The ambient switch is saved in flow.json.
  const ambient = page.locator('[data-testid="flow-ambient"]')
  assert.equal(await ambient.getAttribute('aria-checked'), 'true')
  await clickWhenReady(ambient)
  const prefs = path.join(gw.root, 'appdata', 'kavra-deck', 'flow.json')
  await until('flow.json', async () => {
    try {
      return JSON.parse(await readFile(prefs, 'utf8')).ambient === false
    } catch {
      return false
    }
  }, pageMs)
  assert.equal(await gw.rpc('GetFlowAmbient'), false)

  // Forty tools of one MCP server: the panel shows the server and the heavy-server advice.
  const tools = Array.from({ length: 40 }, (_, i) => ({
    type: 'function',
    function: { name: `mcp__big__tool_${i}`, description: 'd'.repeat(600), parameters: { type: 'object' } },
  }))
  await chat({ model, messages: [{ role: 'user', content: 'hi' }], tools }, { 'User-Agent': 'claude-cli/2.0 (external, cli)' })
  await clickWhenReady(page.locator('[data-testid="context-diet-refresh"]'))
  const tool = page.locator('[data-testid="context-diet-tool-claude"]')
  await tool.waitFor({ timeout: pageMs })
  await tool.locator('[data-testid="context-diet-server-big"]').waitFor({ timeout: pageMs })
  const first = tool.locator('[data-testid="context-diet-advice"] li').first()
  assert.equal(await first.getAttribute('data-kind'), 'heavy_server')
  assert.match(await first.textContent(), /^MCP 服务器「big」的 40 个工具定义每次请求约 /)
  if (process.env.KAVRA_TEST_ARTIFACTS) {
    await page.screenshot({ path: path.join(process.env.KAVRA_TEST_ARTIFACTS, 'flow-strip.png'), fullPage: true })
  }
  assert.deepEqual(pageLog, [])
}
