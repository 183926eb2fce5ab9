// A request through the real program's gateway, set up only through its pages, from an empty
// data folder: the upstream (a fake OpenAI-style server on loopback) and a free port entered in
// the Gateway page, the gateway started there, an app token read off the Apps page, one curl
// request through the gateway, and then the request in the Gateway page's request log table and
// in the Usage page's today line. No /rpc call is made by hand.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test gateway_request_flow.test.mjs
import { execFile } from 'node:child_process'
import { createServer } from 'node:http'
import { existsSync } from 'node:fs'
import { test } from 'node:test'
import { promisify } from 'node:util'
import assert from 'node:assert/strict'
import { freePort } from './gateway_harness.mjs'
import { browserPath, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000
const upstreamKey = 'sk-flow-upstream-4321'
const model = 'flow-test-model'

test('a user sets the upstream and starts the gateway in the page; a curl request shows in the request log', async () => {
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
  const { child, url, tmp } = await startProgram(bin, cleanups, {})

  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const nav = (label) => page.locator('[data-testid="nav"]').getByText(label, { exact: true }).click({ timeout: pageMs })
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const opened = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, `opening the link: status ${opened?.status()}${explain()}`)

  // 1. A fresh install says what to do first; the upstream and a free port go in the page.
  await nav('网关')
  await testid('gateway-needs-upstream').waitFor({ timeout: pageMs })
  await testid('upstream-url').locator('input').fill(upstream.url)
  await testid('upstream-key').locator('input').fill(upstreamKey)
  await testid('upstream-save').click()
  await testid('gateway-note').waitFor({ timeout: pageMs })
  const port = await freePort()
  await testid('gateway-port').locator('input').fill(String(port))
  await testid('gateway-port').locator('input').blur()
  await testid('gateway-settings-save').click()
  await page.getByText('网关设置已保存').waitFor({ timeout: pageMs })

  // 2. Started from its page.
  await testid('gateway-start').click({ timeout: pageMs })
  try {
    await testid('gateway-state').getByText(new RegExp(`运行中 .*:${port}`)).waitFor({ timeout: pageMs })
  } catch (err) {
    const shown = (await testid('gateway-error').count()) ? await testid('gateway-error').textContent() : ''
    assert.fail(`the gateway did not start: ${shown} ${err.message}${explain()}`)
  }

  // 3. An app's token, as the user reads it off the Apps page.
  await nav('接入应用')
  const firstRow = page.locator('[data-testid="apps-table"] tbody tr').first()
  await firstRow.waitFor({ timeout: pageMs })
  const appId = (await firstRow.getAttribute('data-testid')).replace(/^app-row-/, '')
  await testid(`app-reveal-${appId}`).click()
  const token = (await testid(`app-token-${appId}`).textContent()).trim()
  assert.ok(token.length > 12 && !token.includes('…'), `the revealed token looks masked: ${token}`)

  // 4. One request with curl.
  const body = JSON.stringify({ model, messages: [{ role: 'user', content: 'ping' }] })
  const { stdout } = await promisify(execFile)('curl', [
    '-sS', '--max-time', '30', '-H', `Authorization: Bearer ${token}`, '-H', 'Content-Type: application/json',
    '-d', body, `http://127.0.0.1:${port}/v1/chat/completions`,
  ])
  assert.equal(JSON.parse(stdout).choices?.[0]?.message?.content, 'pong', `gateway answer: ${stdout}${explain()}`)
  const forwarded = upstream.seen.find((r) => r.method === 'POST' && r.url.endsWith('/chat/completions'))
  assert.ok(forwarded, `the upstream never saw the request: ${JSON.stringify(upstream.seen)}`)
  assert.equal(forwarded.auth, `Bearer ${upstreamKey}`, 'the upstream key was not sent upstream')

  // 5. The request log table of the Gateway page (it polls every few seconds), with its headers.
  await nav('网关')
  const log = testid('gateway-log')
  const logRow = log.locator('tbody tr', { hasText: model })
  try {
    await logRow.first().waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the request never showed in the request log: ${err.message}${explain()}`)
  }
  const headers = await log.locator('thead th').allTextContents()
  for (const h of ['时间', '应用', '模型', '状态码', '输入/输出 tokens']) assert.ok(headers.includes(h), `missing column ${h}: ${headers}`)
  assert.match(await logRow.first().textContent(), /200/)
  assert.match(await logRow.first().textContent(), /11\/7/)
  // The key stays in its password field; no text on the page shows it.
  assert.ok(!(await page.locator('body').innerText()).includes(upstreamKey), 'the upstream key is shown in the clear')
  assert.equal(await testid('upstream-key').locator('input').getAttribute('type'), 'password')

  // 6. Today's usage.
  await nav('用量')
  const today = testid('usage-today')
  await today.waitFor({ timeout: pageMs })
  await until('today counts the request', async () => /今天 1 次请求，18 tokens/.test(await today.textContent()), pageMs, 200)

  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
