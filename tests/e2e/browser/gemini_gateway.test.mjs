// The official Gemini SDK (@google/genai) through the real program's gateway to a
// fake OpenAI-dialect upstream on loopback: generateContent and
// generateContentStream on both the v1beta and the v1 routes, countTokens
// answered locally, a GET refused in the Gemini error shape, and the usage
// booked in the request log.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test gemini_gateway.test.mjs
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { GoogleGenAI } from '@google/genai'
import { startFakeUpstream, startGateway } from './gateway_harness.mjs'
import { requireProgram, runCleanups } from './harness.mjs'

const cleanups = []
let gateway
let appToken
let gw
// Every request the fake upstream saw.
let seen
// The chat calls among them: the program may ask the upstream other things in the background.
const chats = () => seen.filter((r) => r.method === 'POST' && r.url === '/v1/chat/completions')
const posts = () => seen.filter((r) => r.method === 'POST')
const urls = () => seen.map((r) => `${r.method} ${r.url}`).join(', ')

before(async () => {
  // Answers /v1/chat/completions like an OpenAI-compatible service, from fixtures/gemini.
  const upstream = await startFakeUpstream(['gemini'], cleanups)
  seen = upstream.requests
  gw = await startGateway(requireProgram(), cleanups, `${upstream.url}/v1`, { appName: 'genai-e2e' })
  gateway = gw.gatewayURL
  appToken = gw.token
  assert.ok(appToken, 'RegisterApp gave no token')
})

after(() => runCleanups(cleanups))

const client = (apiVersion) =>
  new GoogleGenAI({ apiKey: appToken, httpOptions: { baseUrl: gateway, timeout: 15_000, ...(apiVersion ? { apiVersion } : {}) } })

for (const apiVersion of ['v1beta', undefined]) {
  const label = apiVersion ?? 'default (v1)'

  test(`generateContent through the gateway, ${label}`, async () => {
    const before = chats().length
    const resp = await client(apiVersion).models.generateContent({ model: 'gemini-e2e', contents: 'Say hello' })
    assert.equal(resp.text, 'Hello from upstream.')
    assert.equal(resp.candidates[0].finishReason, 'STOP')
    assert.equal(resp.usageMetadata.promptTokenCount, 11)
    assert.equal(resp.usageMetadata.candidatesTokenCount, 4)
    assert.equal(chats().length, before + 1, `the upstream saw: ${urls()}`)
    const last = chats().at(-1)
    assert.equal(last.url, '/v1/chat/completions')
    assert.equal(last.headers.authorization, 'Bearer sk-e2e-upstream')
    assert.equal(last.body.model, 'gemini-e2e')
    assert.deepEqual(last.body.messages.at(-1), { role: 'user', content: 'Say hello' })
  })

  test(`generateContentStream through the gateway, ${label}`, async () => {
    const stream = await client(apiVersion).models.generateContentStream({ model: 'gemini-e2e', contents: 'Stream hello' })
    let text = ''
    let last
    for await (const c of stream) {
      text += c.text ?? ''
      last = c
    }
    assert.equal(text, 'Hello stream.')
    assert.equal(last.candidates[0].finishReason, 'STOP')
    assert.equal(last.usageMetadata.promptTokenCount, 9)
    assert.equal(chats().at(-1).body.stream, true)
  })

  test(`countTokens is estimated by the gateway, ${label}`, async () => {
    const before = posts().length
    const resp = await client(apiVersion).models.countTokens({ model: 'gemini-e2e', contents: '0123456789' })
    assert.equal(resp.totalTokens, 3) // 10 bytes / 4 + 1
    assert.equal(posts().length, before, `countTokens must not reach the upstream: ${urls()}`)
  })
}

test('countTokens says it is an estimate', async () => {
  const r = await fetch(`${gateway}/v1beta/models/gemini-e2e:countTokens`, {
    method: 'POST',
    headers: { 'x-goog-api-key': appToken, 'content-type': 'application/json' },
    body: JSON.stringify({ contents: [{ parts: [{ text: '0123456789' }] }] }),
  })
  assert.equal(r.status, 200)
  assert.equal(r.headers.get('x-kavra-token-count'), 'estimate')
  assert.deepEqual(await r.json(), { totalTokens: 3 })
})

test('a GET on a generate path is 405 UNIMPLEMENTED', async () => {
  const r = await fetch(`${gateway}/v1beta/models/gemini-e2e:generateContent`, { headers: { 'x-goog-api-key': appToken } })
  assert.equal(r.status, 405)
  assert.deepEqual(await r.json(), { error: { code: 405, message: 'method not allowed', status: 'UNIMPLEMENTED' } })
})

test('a missing key is refused in the Gemini shape', async () => {
  const r = await fetch(`${gateway}/v1beta/models/gemini-e2e:generateContent`, { method: 'POST', body: '{}' })
  assert.equal(r.status, 401)
  const j = await r.json()
  assert.equal(j.error.status, 'UNAUTHENTICATED')
})

test('the answered requests are booked', async () => {
  const recent = await gw.rpc('GetRecentActivity', 20)
  const ours = recent.filter((r) => r.model === 'gemini-e2e')
  // Two buffered answers (11 + 4 tokens) and two streamed ones (9 + 2); countTokens books nothing.
  assert.deepEqual(ours.map((r) => r.tokens).sort((a, b) => a - b), [11, 11, 15, 15], JSON.stringify(recent))
})
