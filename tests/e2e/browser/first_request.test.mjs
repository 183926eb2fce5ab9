// A new user's road from an empty data folder to a served request, in headless Chromium against
// the real program and a loopback fake upstream, once in each language: a channel added on the
// Channels page is enough to start the gateway, whose page says the channel serves; a key created
// and copied on the Gateway page authenticates a request; the Usage page, left open, shows that
// request on its own, nothing clicked (the time it took is reported; that the page reads again
// within 5 seconds without any event is the page's unit test). A wrong key's refusal names the
// page that shows the key.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test first_request.test.mjs
import { existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'
import { freePort } from './ports.mjs'

const pageMs = 60_000
const exitMs = 15_000

const words = {
  zh: { channels: '渠道', gateway: '网关', usage: '用量', running: '运行中', one: '今天 1 次请求' },
  en: { channels: 'Channels', gateway: 'Gateway', usage: 'Usage', running: 'Running', one: 'Today 1 request,' },
}

for (const lang of ['zh', 'en']) {
  test(`from an empty folder to a request on the Usage page (${lang})`, async (t) => {
    const cleanups = []
    try {
      await run(cleanups, lang, t)
    } finally {
      await runCleanups(cleanups)
    }
  })
}

// An OpenAI-dialect upstream that answers every chat request with a fixed completion.
async function fakeUpstream(cleanups) {
  const seen = []
  const server = createServer((req, res) => {
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      seen.push({ url: req.url, auth: req.headers.authorization ?? '' })
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({
        id: 'cmpl-1', object: 'chat.completion', model: 'm-first',
        choices: [{ index: 0, message: { role: 'assistant', content: 'hello back' }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 11, completion_tokens: 4, total_tokens: 15 },
      }))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return { url: `http://127.0.0.1:${server.address().port}`, seen }
}

async function run(cleanups, lang, t) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const w = words[lang]
  const upstream = await fakeUpstream(cleanups)
  const { child, url, tmp } = await startProgram(bin, cleanups)
  const context = await openBrowser(tmp, cleanups, pageMs)
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin })
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const nav = testid('nav')

  const opened = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, `opening the link: status ${opened?.status()}${explain()}`)
  await page.evaluate((l) => localStorage.setItem('kavra-deck.lang', l), lang)
  await page.reload({ waitUntil: 'domcontentloaded' })

  // A channel, and nothing else: no upstream on the Gateway page.
  await nav.getByText(w.channels, { exact: true }).click({ timeout: pageMs })
  await testid('channels-add').click()
  await testid('channel-name').locator('input').fill('First channel')
  await testid('channel-url').locator('input').fill(upstream.url)
  await testid('channel-key').locator('input').fill('sk-upstream-first')
  await testid('channel-save').click()
  await page.locator('[data-testid="channels-table"] tbody tr', { hasText: 'First channel' }).waitFor({ timeout: pageMs })

  // The gateway on a port of its own, started with the channel alone.
  const port = await freePort()
  await nav.getByText(w.gateway, { exact: true }).click()
  await testid('gateway-serves').getByText(/First channel/).waitFor({ timeout: pageMs })
  await testid('gateway-port').locator('input').fill(String(port))
  await testid('gateway-port').locator('input').blur()
  await testid('gateway-settings-save').click()
  await testid('gateway-note').waitFor({ timeout: pageMs })
  await testid('gateway-start').click()
  try {
    await testid('gateway-state').getByText(new RegExp(`${w.running} http://localhost:${port}`)).waitFor({ timeout: pageMs })
  } catch (err) {
    const shown = await testid('gateway-error').textContent().catch(() => '')
    assert.fail(`the gateway did not start with a channel alone (${shown}): ${err.message}${explain()}`)
  }

  // A key of its own, copied from the Gateway page.
  await testid('gateway-create-key').click()
  const copy = page.locator('[data-testid^="gateway-app-copy-"]').first()
  await copy.waitFor({ timeout: pageMs })
  await copy.click()
  const key = await until('the copied key', async () => {
    const text = await page.evaluate(() => navigator.clipboard.readText())
    return /^sk-deck-/.test(text) ? text : ''
  }, pageMs)
  assert.ok(!(await page.content()).includes(key), 'the key is shown in the clear')
  const curl = (await testid('gateway-example-curl').textContent()) ?? ''
  assert.match(curl, new RegExp(`curl http://127\\.0\\.0\\.1:${port}/v1/chat/completions`))

  // The Usage page stays open while the request goes through.
  await nav.getByText(w.usage, { exact: true }).click()
  await testid('usage-today').waitFor({ timeout: pageMs })
  assert.doesNotMatch((await testid('usage-today').textContent()) ?? '', new RegExp(w.one))

  const wrong = await fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
    method: 'POST',
    headers: { Authorization: 'Bearer sk-deck-not-a-key', 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'm-first', messages: [{ role: 'user', content: 'hi' }] }),
  })
  assert.equal(wrong.status, 401)
  assert.match((await wrong.json()).error.message, /Kavra Deck → Gateway → Connected apps/)

  const answer = await fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'm-first', messages: [{ role: 'user', content: 'hi' }] }),
  })
  assert.equal(answer.status, 200, await answer.clone().text())
  assert.equal((await answer.json()).choices[0].message.content, 'hello back')
  assert.equal(upstream.seen.at(-1)?.auth, 'Bearer sk-upstream-first')
  const sent = Date.now()
  try {
    await until('the request on the open Usage page', async () => new RegExp(w.one).test((await testid('usage-today').textContent()) ?? ''), pageMs, 100)
  } catch (err) {
    assert.fail(`the open Usage page never showed the request: ${err.message}${explain()}`)
  }
  t.diagnostic(`the open Usage page showed the request ${Date.now() - sent} ms after its answer`)
  await testid('usage-model-m-first').waitFor({ timeout: pageMs })

  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
