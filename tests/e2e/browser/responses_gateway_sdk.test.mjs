// The official openai SDK against the Responses road of the real program:
// /v1/responses of the gateway, translated to Chat and sent to a fake OpenAI
// Chat upstream on loopback; the answers come back as Responses objects and
// event streams. Also: a DLP rule added over /rpc blocks the next request.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test responses_gateway_sdk.test.mjs
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import OpenAI from 'openai'
import { newestRecord, startFakeUpstream, startGateway } from './gateway_harness.mjs'
import { requireProgram, runCleanups } from './harness.mjs'

const cleanups = []

let upstream
let gw
let openai

before(async () => {
  upstream = await startFakeUpstream(['translator'], cleanups)
  gw = await startGateway(requireProgram(), cleanups, upstream.url)
  openai = new OpenAI({ apiKey: gw.token, baseURL: `${gw.gatewayURL}/v1`, maxRetries: 0, timeout: 15_000 })
})

after(() => runCleanups(cleanups))

const readFileSchema = {
  type: 'object',
  properties: { path: { type: 'string' }, lines: { type: 'array', items: { type: 'integer' } } },
  required: ['path'],
}

const request = (model, extra = {}) => ({
  model,
  instructions: 'You are a coding agent.',
  input: [{ role: 'user', content: [{ type: 'input_text', text: 'Show me the top of a.go' }] }],
  tools: [{ type: 'function', name: 'read_file', description: 'Read part of a file', parameters: readFileSchema, strict: false }],
  ...extra,
})

function checkResponse(resp) {
  assert.equal(resp.object, 'response')
  assert.equal(resp.status, 'completed')
  assert.equal(resp.model, 'chat-tools')
  assert.deepEqual(
    resp.output.map((i) => i.type),
    ['reasoning', 'message', 'function_call'],
  )
  assert.equal(resp.output_text, 'Reading a.go now.')
  const call = resp.output[2]
  assert.equal(call.name, 'read_file')
  assert.deepEqual(JSON.parse(call.arguments), { path: 'a.go', lines: [1, 20] })
  assert.equal(resp.usage.input_tokens, 120)
  assert.equal(resp.usage.input_tokens_details.cached_tokens, 100)
  assert.equal(resp.usage.output_tokens, 15)
  assert.equal(resp.usage.total_tokens, 135)
}

const lastUpstream = () => upstream.requests.at(-1)

test('responses.create through the gateway to a Chat upstream', async () => {
  const resp = await openai.responses.create(request('chat-tools'))
  checkResponse(resp)
  assert.equal(resp.output[2].call_id, 'call_read1')
  assert.equal(resp.id, 'resp_AbCdEfGhIjKlMnOpQrStUv')

  const up = lastUpstream()
  assert.equal(up.method, 'POST')
  assert.equal(up.url, '/v1/chat/completions')
  assert.equal(up.headers.authorization, 'Bearer sk-e2e-upstream', 'the upstream gets its own key, not the app token')
  assert.deepEqual(up.body.messages[0], { role: 'system', content: 'You are a coding agent.' })
  assert.equal(up.body.tools[0].function.name, 'read_file')

  const rec = await newestRecord(gw.rpc, 'chat-tools')
  assert.equal(rec.statusCode, 200)
  assert.equal(rec.tokensIn, 20, 'fresh input: prompt minus cache reads')
  assert.equal(rec.tokensOut, 15)
})

test('responses.stream().finalResponse() through the gateway', async () => {
  const stream = openai.responses.stream(request('chat-tools'))
  let text = ''
  let args = ''
  const types = []
  stream.on('response.output_text.delta', (e) => (text += e.delta))
  stream.on('response.function_call_arguments.delta', (e) => (args += e.delta))
  stream.on('event', (e) => types.push(e.type))
  const resp = await stream.finalResponse()
  checkResponse(resp)
  assert.equal(text, 'Reading a.go now.')
  assert.equal(args, '{"path":"a.go","lines":[1,20]}')
  assert.equal(types[0], 'response.created')
  assert.equal(types.at(-1), 'response.completed')

  const up = lastUpstream()
  assert.equal(up.body.stream, true)
  assert.deepEqual(up.body.stream_options, { include_usage: true })
  assert.equal(up.headers.accept, 'text/event-stream')
})

test('a stream asked of a plain upstream answer comes back as a complete event sequence', async () => {
  const stream = openai.responses.stream(request('chat-replay'))
  let text = ''
  stream.on('response.output_text.delta', (e) => (text += e.delta))
  const resp = await stream.finalResponse()
  assert.equal(text, 'Reading a.go now.')
  assert.equal(resp.usage.input_tokens_details.cached_tokens, 100)
})

test('previous_response_id is refused before anything is forwarded', async () => {
  const before = upstream.requests.length
  await assert.rejects(openai.responses.create({ ...request('chat-tools'), previous_response_id: 'resp_1' }), (e) => {
    assert.equal(e.status, 400)
    assert.equal(e.code, 'unsupported_parameter')
    return true
  })
  assert.equal(upstream.requests.length, before)
})

test('paths below /v1/responses are not served', async () => {
  await assert.rejects(openai.responses.retrieve('resp_1'), (e) => {
    assert.equal(e.status, 404)
    assert.match(e.message, /not supported by the Kavra Deck gateway: \/v1\/responses\/resp_1/)
    return true
  })
})

test('a DLP rule added over /rpc blocks the next matching request with 451', async () => {
  await gw.rpc('AddDLPPattern', { name: 'e2e-secret', regex: 'KAVRA-SECRET-[0-9]+', policy: 'block' })
  const patterns = await gw.rpc('ListDLPPatterns')
  assert.ok(patterns.some((p) => p.name === 'e2e-secret' && p.severity === 'warning'))

  const before = upstream.requests.length
  await assert.rejects(
    openai.responses.create(request('chat-tools', { input: 'the deploy key is KAVRA-SECRET-1234' })),
    (e) => {
      assert.equal(e.status, 451)
      assert.equal(e.code, 'dlp_blocked')
      assert.match(e.message, /e2e-secret/)
      return true
    },
  )
  assert.equal(upstream.requests.length, before, 'a blocked body never reaches the upstream')
  const hits = await gw.rpc('ListDLPHits', 5)
  assert.equal(hits[0].source, 'gateway.request')
  assert.equal(hits[0].path, '/v1/responses')
  assert.equal(hits[0].hit.patternName, 'e2e-secret')

  // Once removed, the same text goes through.
  assert.equal(await gw.rpc('RemoveDLPPattern', 'e2e-secret'), true)
  const resp = await openai.responses.create(request('chat-tools', { input: 'the deploy key is KAVRA-SECRET-1234' }))
  assert.equal(resp.status, 'completed')
})
