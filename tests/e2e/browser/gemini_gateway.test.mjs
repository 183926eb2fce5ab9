// The official Gemini SDK (@google/genai) through the real program's gateway to a
// fake OpenAI-dialect upstream on loopback: generateContent and
// generateContentStream on both the v1beta and the v1 routes, countTokens
// answered locally, a GET refused in the Gemini error shape, and the usage
// booked in the request log.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test gemini_gateway.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import net from 'node:net'
import path from 'node:path'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { GoogleGenAI } from '@google/genai'
import { startProgram } from './harness.mjs'

const bin = process.env.KAVRA_DECK_BIN || process.argv[2] || ''
const cleanups = []
let gateway
let rpcURL
let shellToken
let appToken
let child
const seen = []

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

const completion = (model) => ({
  id: 'chatcmpl-e2e1',
  object: 'chat.completion',
  created: 1,
  model,
  choices: [{ index: 0, message: { role: 'assistant', content: 'Hello from upstream.' }, finish_reason: 'stop' }],
  usage: { prompt_tokens: 11, completion_tokens: 4, total_tokens: 15 },
})

const chunk = (delta, extra = {}) => ({
  id: 'chatcmpl-e2e2',
  object: 'chat.completion.chunk',
  model: 'm',
  choices: [{ index: 0, delta, ...extra }],
})

// Answers /v1/chat/completions like an OpenAI-compatible service.
function fakeUpstream(req, res) {
  let body = ''
  req.setEncoding('utf8')
  req.on('data', (d) => (body += d))
  req.on('end', () => {
    const chat = JSON.parse(body || '{}')
    seen.push({ url: req.url, auth: req.headers.authorization, chat })
    if (req.url !== '/v1/chat/completions') return res.writeHead(404).end()
    if (!chat.stream) {
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(completion(chat.model)))
      return
    }
    res.writeHead(200, { 'content-type': 'text/event-stream' })
    const events = [
      chunk({ role: 'assistant', content: 'Hello ' }),
      chunk({ content: 'stream.' }),
      chunk({}, { finish_reason: 'stop' }),
      { id: 'chatcmpl-e2e2', object: 'chat.completion.chunk', model: 'm', choices: [], usage: { prompt_tokens: 9, completion_tokens: 2, total_tokens: 11 } },
    ]
    for (const e of events) res.write(`data: ${JSON.stringify(e)}\n\n`)
    res.end('data: [DONE]\n\n')
  })
}

async function rpc(method, ...args) {
  const r = await fetch(rpcURL, {
    method: 'POST',
    headers: { authorization: `Bearer ${shellToken}`, 'content-type': 'application/json' },
    body: JSON.stringify({ method, args }),
  })
  const j = await r.json()
  if (j.error) throw new Error(`${method}: ${j.error}`)
  return j.result
}

before(async () => {
  assert.ok(bin && existsSync(bin), `program not found: ${JSON.stringify(bin)} (set KAVRA_DECK_BIN)`)
  const upstream = createServer(fakeUpstream)
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => upstream.close(resolve)))
  const upstreamURL = `http://127.0.0.1:${upstream.address().port}/v1`
  const port = await freePort()

  const started = await startProgram(bin, cleanups, {}, 30_000, async ({ dataDir }) => {
    await mkdir(path.join(dataDir, 'configs'), { recursive: true })
    await writeFile(path.join(dataDir, 'gateway.json'), JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: true }))
    // The gateway takes its upstream from the endpoint settings at launch.
    await writeFile(path.join(dataDir, 'configs', 'proxy.json'), JSON.stringify({ apiEndpoint: upstreamURL, apiKey: 'sk-e2e-upstream' }))
  })
  child = started.child
  const shell = new URL(started.url)
  shellToken = shell.searchParams.get('token')
  rpcURL = `${shell.origin}/rpc`
  gateway = `http://127.0.0.1:${port}`
  for (let i = 0; i < 200; i++) {
    const ok = await fetch(`${gateway}/health`).then((r) => r.ok, () => false)
    if (ok) break
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  const app = await rpc('RegisterApp', 'genai-e2e', '', '')
  appToken = app.token
  assert.ok(appToken, 'RegisterApp gave no token')
})

after(async () => {
  if (child) await child.stop(15_000)
  for (const undo of cleanups.reverse()) await undo().catch((err) => console.error('cleanup:', err))
})

const client = (apiVersion) =>
  new GoogleGenAI({ apiKey: appToken, httpOptions: { baseUrl: gateway, timeout: 15_000, ...(apiVersion ? { apiVersion } : {}) } })

for (const apiVersion of ['v1beta', undefined]) {
  const label = apiVersion ?? 'default (v1)'

  test(`generateContent through the gateway, ${label}`, async () => {
    const before = seen.length
    const resp = await client(apiVersion).models.generateContent({ model: 'gemini-e2e', contents: 'Say hello' })
    assert.equal(resp.text, 'Hello from upstream.')
    assert.equal(resp.candidates[0].finishReason, 'STOP')
    assert.equal(resp.usageMetadata.promptTokenCount, 11)
    assert.equal(resp.usageMetadata.candidatesTokenCount, 4)
    assert.equal(seen.length, before + 1)
    const last = seen.at(-1)
    assert.equal(last.url, '/v1/chat/completions')
    assert.equal(last.auth, 'Bearer sk-e2e-upstream')
    assert.equal(last.chat.model, 'gemini-e2e')
    assert.deepEqual(last.chat.messages.at(-1), { role: 'user', content: 'Say hello' })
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
    assert.equal(seen.at(-1).chat.stream, true)
  })

  test(`countTokens is estimated by the gateway, ${label}`, async () => {
    const before = seen.length
    const resp = await client(apiVersion).models.countTokens({ model: 'gemini-e2e', contents: '0123456789' })
    assert.equal(resp.totalTokens, 3) // 10 bytes / 4 + 1
    assert.equal(seen.length, before, 'countTokens must not reach the upstream')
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
  const recent = await rpc('GetRecentActivity', 20)
  const ours = recent.filter((r) => r.model === 'gemini-e2e')
  // Two buffered answers (11 + 4 tokens) and two streamed ones (9 + 2); countTokens books nothing.
  assert.deepEqual(ours.map((r) => r.tokens).sort((a, b) => a - b), [11, 11, 15, 15], JSON.stringify(recent))
})
