// A request through the real program's gateway, seen in its pages: a channel added in the
// Channels page pointing at a fake OpenAI-style upstream on loopback, the gateway started on
// a free port from the Gateway page, one chat request sent with a connected app's token, and
// then the request in the Gateway page's request log and in the Usage page's today line.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test gateway_request_flow.test.mjs
import { existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { freePort } from './gateway_harness.mjs'
import { browserPath, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000
const channelKey = 'sk-flow-upstream-4321'
const model = 'flow-test-model'

test('a request through the gateway shows in the request log and in today\'s usage', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

// A loopback OpenAI-style upstream: model list, health probes and one fixed chat answer.
async function fakeUpstream(cleanups) {
  const seen = []
  const server = createServer((req, res) => {
    let body = ''
    req.setEncoding('utf8')
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? '', body })
      if (req.method === 'POST' && req.url.endsWith('/chat/completions')) {
        res.writeHead(200, { 'content-type': 'application/json' }).end(
          JSON.stringify({
            id: 'chatcmpl-flow-1',
            object: 'chat.completion',
            created: Math.floor(Date.now() / 1000),
            model,
            choices: [{ index: 0, message: { role: 'assistant', content: 'pong' }, finish_reason: 'stop' }],
            usage: { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 },
          }),
        )
        return
      }
      res.writeHead(200, { 'content-type': 'application/json' }).end('{"object":"list","data":[]}')
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return { url: `http://127.0.0.1:${server.address().port}`, seen }
}

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)

  const upstream = await fakeUpstream(cleanups)
  const { child, url, tmp, env } = await startProgram(bin, cleanups, {})
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)

  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const nav = (label) => page.locator('[data-testid="nav"]').getByText(label, { exact: true }).click({ timeout: pageMs })

  const opened = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, `opening the link: status ${opened?.status()}${explain()}`)

  // 1. The channel, added in the page.
  await nav('渠道')
  await page.locator('[data-testid="channels-add"]').click({ timeout: pageMs })
  await page.locator('[data-testid="channel-name"] input').fill('Flow upstream')
  await page.locator('[data-testid="channel-url"] input').fill(upstream.url)
  await page.locator('[data-testid="channel-key"] input').fill(channelKey)
  await page.locator('[data-testid="channel-save"]').click()
  await page.locator('[data-testid="channels-table"] tbody tr', { hasText: 'Flow upstream' }).waitFor({ timeout: pageMs })

  // 2. The gateway, on a free port, started from its page. It wants a configured upstream; the
  // one given refuses connections, so only the channel can answer.
  const settings = await rpc('GetProxySettings')
  await rpc('SaveProxySettings', { ...settings, apiEndpoint: 'http://127.0.0.1:1', apiKey: 'sk-not-the-channel' })
  const port = await freePort()
  await nav('网关')
  await page.locator('[data-testid="gateway-port"] input').fill(String(port))
  await page.locator('[data-testid="gateway-port-save"]').click()
  await page.locator('[data-testid="gateway-start"]').click({ timeout: pageMs })
  await until('gateway running', async () => {
    if ((await rpc('GetGatewayStatus')).running) return true
    const shown = page.locator('[data-testid="gateway-error"]')
    if (await shown.count()) assert.fail(`the gateway did not start: ${await shown.textContent()}${explain()}`)
    return false
  }, pageMs, 200)
  const gw = `http://127.0.0.1:${port}`

  // 3. One chat request with a connected app's token.
  const apps = await rpc('GetRegisteredApps')
  const app = apps.find((a) => a.token)
  assert.ok(app, `no registered app with a token: ${JSON.stringify(apps)}`)
  const res = await fetch(`${gw}/v1/chat/completions`, {
    method: 'POST',
    headers: { authorization: `Bearer ${app.token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ model, messages: [{ role: 'user', content: 'ping' }] }),
  })
  const text = await res.text()
  assert.equal(res.status, 200, `gateway answer: ${text}${explain()}`)
  assert.equal(JSON.parse(text).choices[0].message.content, 'pong')
  const forwarded = upstream.seen.find((r) => r.method === 'POST' && r.url.endsWith('/chat/completions'))
  assert.ok(forwarded, `the upstream never saw the request: ${JSON.stringify(upstream.seen)}`)
  assert.equal(forwarded.auth, `Bearer ${channelKey}`, 'the channel key was not sent upstream')

  // 4. The request log of the Gateway page (it polls every few seconds).
  const logRow = page.locator('[data-testid="gateway-log"] tbody tr', { hasText: model })
  try {
    await logRow.first().waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the request never showed in the request log: ${err.message}${explain()}`)
  }
  assert.match(await logRow.first().textContent(), /200/)
  assert.match(await logRow.first().textContent(), /11\/7/)

  // 5. Today's usage.
  await nav('用量')
  const today = page.locator('[data-testid="usage-today"]')
  await today.waitFor({ timeout: pageMs })
  await until('today counts the request', async () => /今天 1 次请求，18 tokens/.test(await today.textContent()), pageMs, 200)
  const model_row = page.locator(`[data-testid="usage-model-${model}"]`)
  await model_row.waitFor({ timeout: pageMs })

  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
