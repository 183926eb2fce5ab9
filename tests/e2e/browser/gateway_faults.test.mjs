// The gateway faults real clients met, through the real program set up with
// its own front-end methods, against loopback fake upstreams that record
// every request with its headers: which channel receives which key (the
// built-in hosted channel, pointed at a recording fake, must hear nothing),
// the primary upstream as the last resort, a resting scoped channel still
// tried, rate limits relayed in each dialect with Retry-After and raised by
// the official SDKs as their rate-limit errors, Gemini streams without
// alt=sse as a JSON array, refusals in the caller's dialect, and one
// deck.log line per request.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test gateway_faults.test.mjs
import http from 'node:http'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import OpenAI from 'openai'
import Anthropic from '@anthropic-ai/sdk'
import { GoogleGenAI } from '@google/genai'
import { readJSONBody, startGateway } from './gateway_harness.mjs'
import { requireProgram, runCleanups, until } from './harness.mjs'

const cleanups = []
const messages = [{ role: 'user', content: 'hello there' }]

function completion(model, text) {
  return {
    id: 'chatcmpl-e2e',
    object: 'chat.completion',
    created: 1,
    model,
    choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 },
  }
}

function chunks(model, parts) {
  const c = (delta, finish = null) => ({ id: 'chatcmpl-e2e', object: 'chat.completion.chunk', created: 1, model, choices: [{ index: 0, delta, finish_reason: finish }] })
  const events = [c({ role: 'assistant', content: '' }), ...parts.map((p) => c({ content: p })), c({}, 'stop')]
  events.push({ id: 'chatcmpl-e2e', object: 'chat.completion.chunk', created: 1, model, choices: [], usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 } })
  return events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: [DONE]\n\n'
}

// A Chat upstream that records { url, headers, body } of every request; plan(body, n) answers
// { status, headers, json } or { sse }, by default a completion naming the upstream.
async function recordingUpstream(name, plan = () => null) {
  const requests = []
  const server = http.createServer(async (req, res) => {
    const body = await readJSONBody(req)
    requests.push({ url: req.url, headers: req.headers, body })
    const a = plan(body, requests.length) || {}
    if (a.sse) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' })
      res.end(a.sse)
      return
    }
    res.writeHead(a.status || 200, { 'Content-Type': 'application/json', ...(a.headers || {}) })
    res.end(JSON.stringify(a.json || completion(body?.model || '', `from-${name}`)))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return { name, url: `http://127.0.0.1:${server.address().port}`, requests }
}

const rateLimited = { status: 429, headers: { 'Retry-After': '2' }, json: { error: { message: 'slow down', type: 'requests' } } }

let primary, scoped, open, hosted, gw, openai

before(async () => {
  primary = await recordingUpstream('primary', (body) => {
    const model = body?.model || ''
    if (model.startsWith('limited-')) return rateLimited
    if (model.startsWith('stream-')) return { sse: chunks(model, ['Hel', 'lo']) }
    return null
  })
  let scopedPlan = []
  scoped = await recordingUpstream('scoped', () => scopedPlan.shift() || null)
  scoped.plan = (list) => (scopedPlan = list)
  open = await recordingUpstream('open')
  hosted = await recordingUpstream('hosted')
  gw = await startGateway(requireProgram(), cleanups, `${primary.url}/v1`, {
    upstreamKey: 'sk-primary',
    appName: 'faults',
    env: { KAVRA_GATEWAY_URL: `${hosted.url}/v1` },
  })
  // Only the retries change; the address and key copied from the endpoint settings stay.
  await gw.rpc('SaveGatewayConfig', { upstreamRetries: -1 })
  const cfg = await gw.rpc('GetGatewayConfig')
  assert.equal(cfg.upstreamUrl, `${primary.url}/v1`)
  assert.equal(cfg.userToken, 'sk-primary')
  await gw.rpc('SaveRelayEndpoint', {
    id: 'scoped', name: 'Scoped', kind: 'custom', url: `${scoped.url}/v1`, apiKey: 'sk-scoped', servesOnlyModelPrefix: 'scoped-',
  })
  // A channel saved without a key of its own.
  await gw.rpc('SaveRelayEndpoint', { id: 'open', name: 'Open', kind: 'custom', url: `${open.url}/v1`, servesOnlyModelPrefix: 'open-' })
  openai = new OpenAI({ apiKey: gw.token, baseURL: `${gw.gatewayURL}/v1`, maxRetries: 0, timeout: 15_000 })
})

after(() => runCleanups(cleanups))

const text = (r) => r.choices[0].message.content
const header = (e, name) => (typeof e.headers?.get === 'function' ? e.headers.get(name) : e.headers?.[name])

test('an unscoped model is served by the primary upstream, a scoped one by its channel', async () => {
  assert.equal(text(await openai.chat.completions.create({ model: 'plain-1', messages })), 'from-primary')
  assert.equal(text(await openai.chat.completions.create({ model: 'scoped-a', messages })), 'from-scoped')
  assert.equal(text(await openai.chat.completions.create({ model: 'open-a', messages })), 'from-open')
  assert.equal(primary.requests.at(-1).headers.authorization, 'Bearer sk-primary')
  assert.equal(scoped.requests.at(-1).headers.authorization, 'Bearer sk-scoped')
  assert.equal(open.requests.at(-1).headers.authorization, undefined, 'a keyless channel gets no key')
})

test('a single 529 on the scoped channel does not stop the next request from trying it', async () => {
  scoped.plan([{ status: 529, headers: { 'Retry-After': '30' }, json: { error: { message: 'overloaded', type: 'overloaded' } } }])
  const before = scoped.requests.length
  // The resting channel gives way to the primary upstream, the last entry of the chain.
  assert.equal(text(await openai.chat.completions.create({ model: 'scoped-b', messages })), 'from-primary')
  assert.equal(scoped.requests.length, before + 1)
  const pick = await gw.rpc('DryRunRouter', '', 'scoped-b', 0, false)
  assert.equal(pick.halfOpen, 'scoped', `the channel rests and is kept half-open: ${JSON.stringify(pick)}`)
  assert.equal(text(await openai.chat.completions.create({ model: 'scoped-b', messages })), 'from-scoped')
  assert.equal(scoped.requests.length, before + 2)
})

test('no channel ever receives another channel\'s key, and the hosted channel hears nothing', () => {
  assert.deepEqual(hosted.requests.map((r) => r.url), [], 'the built-in hosted channel was never called')
  assert.ok(primary.requests.some((r) => r.url.endsWith('/chat/completions')))
  const own = { primary: 'Bearer sk-primary', scoped: 'Bearer sk-scoped', open: undefined }
  for (const up of [primary, scoped, open]) {
    // The program's own calls to the endpoint (the tool manifest) are not model requests.
    for (const r of up.requests.filter((q) => q.url.endsWith('/chat/completions'))) {
      assert.equal(r.headers.authorization, own[up.name], `${up.name} ${r.url}`)
      assert.equal(r.headers['x-api-key'], undefined, `${up.name} ${r.url}`)
    }
  }
})

// Each route of the gateway with the header its clients send the token in.
function route(kind, model) {
  const auth = { Authorization: `Bearer ${gw.token}` }
  switch (kind) {
    case 'chat':
      return { url: '/v1/chat/completions', headers: auth, body: { model, messages } }
    case 'responses':
      return { url: '/v1/responses', headers: auth, body: { model, input: 'hello there' } }
    case 'messages':
      return { url: '/v1/messages', headers: { 'x-api-key': gw.token }, body: { model, max_tokens: 16, messages } }
    case 'gemini':
      return { url: `/v1beta/models/${model}:generateContent`, headers: { 'x-goog-api-key': gw.token }, body: { contents: [{ role: 'user', parts: [{ text: 'hello there' }] }] } }
  }
}

async function send(kind, model, extraHeaders = {}) {
  const r = route(kind, model)
  const resp = await fetch(gw.gatewayURL + r.url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...r.headers, ...extraHeaders },
    body: JSON.stringify(r.body),
  })
  return { status: resp.status, headers: resp.headers, body: await resp.json() }
}

test('an upstream 429 reaches every route as 429 with Retry-After in the route\'s error shape', async () => {
  const shape = {
    chat: (b) => b.error.code === 'rate_limit_exceeded',
    responses: (b) => b.error.code === 'rate_limit_exceeded',
    messages: (b) => b.type === 'error' && b.error.type === 'rate_limit_error',
    gemini: (b) => b.error.code === 429 && b.error.status === 'RESOURCE_EXHAUSTED',
  }
  for (const kind of Object.keys(shape)) {
    const got = await send(kind, `limited-${kind}`)
    assert.equal(got.status, 429, `${kind}: ${JSON.stringify(got.body)}`)
    assert.equal(got.headers.get('retry-after'), '2', kind)
    assert.ok(shape[kind](got.body), `${kind}: ${JSON.stringify(got.body)}`)
  }
  const [rec] = await gw.rpc('GetRequestLog', 1, '', 'limited-gemini')
  assert.equal(rec.statusCode, 429, 'the request log books the status sent')
})

test('the official SDKs raise their rate-limit errors', async () => {
  await assert.rejects(openai.chat.completions.create({ model: 'limited-c', messages }), (e) => {
    assert.ok(e instanceof OpenAI.RateLimitError, `${e.constructor.name}: ${e.message}`)
    assert.equal(header(e, 'retry-after'), '2')
    return true
  })
  await assert.rejects(openai.responses.create({ model: 'limited-r', input: 'hello there' }), (e) => {
    assert.ok(e instanceof OpenAI.RateLimitError, `${e.constructor.name}: ${e.message}`)
    return true
  })
  const anthropic = new Anthropic({ apiKey: gw.token, baseURL: gw.gatewayURL, maxRetries: 0, timeout: 15_000 })
  await assert.rejects(anthropic.messages.create({ model: 'limited-a', max_tokens: 16, messages }), (e) => {
    assert.ok(e instanceof Anthropic.RateLimitError, `${e.constructor.name}: ${e.message}`)
    assert.equal(header(e, 'retry-after'), '2')
    return true
  })
  const genai = new GoogleGenAI({ apiKey: gw.token, httpOptions: { baseUrl: gw.gatewayURL, timeout: 15_000 } })
  await assert.rejects(genai.models.generateContent({ model: 'limited-g', contents: 'hello there' }), (e) => {
    assert.equal(e.name, 'ApiError', `${e.constructor.name}: ${e.message}`)
    assert.equal(e.status, 429)
    assert.match(e.message, /RESOURCE_EXHAUSTED/)
    return true
  })
})

test('streamGenerateContent without alt=sse is a JSON array of the streamed parts', async () => {
  const resp = await fetch(`${gw.gatewayURL}/v1beta/models/stream-g:streamGenerateContent`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'x-goog-api-key': gw.token },
    body: JSON.stringify({ contents: [{ role: 'user', parts: [{ text: 'hello there' }] }] }),
  })
  assert.equal(resp.status, 200)
  assert.match(resp.headers.get('content-type'), /^application\/json/)
  const items = JSON.parse(await resp.text())
  assert.ok(Array.isArray(items) && items.length >= 2, JSON.stringify(items))
  const said = items.flatMap((i) => i.candidates?.[0]?.content?.parts || []).map((p) => p.text || '').join('')
  assert.equal(said, 'Hello')
  // With alt=sse the same request is a stream of events.
  const sse = await fetch(`${gw.gatewayURL}/v1beta/models/stream-g:streamGenerateContent?alt=sse`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'x-goog-api-key': gw.token },
    body: JSON.stringify({ contents: [{ role: 'user', parts: [{ text: 'hello there' }] }] }),
  })
  assert.match(sse.headers.get('content-type'), /^text\/event-stream/)
  assert.match(await sse.text(), /^data: /)
})

test('a request without a key is refused in the route\'s own dialect, naming the header', async () => {
  const cases = [
    ['messages', (b) => b.type === 'error' && b.error.type === 'authentication_error' && /x-api-key/.test(b.error.message)],
    ['chat', (b) => b.error.code === 'missing_api_key' && /Authorization/.test(b.error.message)],
    ['gemini', (b) => b.error.status === 'UNAUTHENTICATED' && /x-goog-api-key/.test(b.error.message)],
  ]
  for (const [kind, ok] of cases) {
    const r = route(kind, 'plain-1')
    const resp = await fetch(gw.gatewayURL + r.url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(r.body) })
    assert.equal(resp.status, 401, kind)
    const body = await resp.json()
    assert.ok(ok(body), `${kind}: ${JSON.stringify(body)}`)
  }
})

test('deck.log has one line per request and the start of the gateway, never a key or prompt', async () => {
  const logPath = path.join(gw.root, 'appdata', 'kavra-deck', 'logs', 'deck.log')
  const log = await until('the request lines in deck.log', async () => {
    const t = await readFile(logPath, 'utf8')
    return t.includes('model=limited-g') && t.includes('status=401') ? t : undefined
  })
  assert.match(log, /gateway: started on 127\.0\.0\.1:\d+/)
  assert.match(log, /gateway: POST \/v1\/chat\/completions app=\S+ model=scoped-b channel=Scoped status=200 \d+ms/)
  assert.match(log, /gateway: POST \/v1\/messages app=\S+ model=limited-messages channel=primary status=429 \d+ms/)
  for (const secret of ['sk-primary', 'sk-scoped', gw.token, 'hello there']) assert.ok(!log.includes(secret), secret)
})
