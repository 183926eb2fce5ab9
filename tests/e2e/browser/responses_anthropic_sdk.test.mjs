// The official openai SDK against the Responses road of the real program when
// the channel that serves it speaks the Anthropic protocol: the Responses
// request is translated to Chat, the upstream attempt converts it to
// Anthropic Messages for the fake Anthropic upstream on loopback, and the
// answer comes all the way back as a Responses object or event stream.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test responses_anthropic_sdk.test.mjs
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import OpenAI from 'openai'
import { startFakeUpstream, startGateway } from './gateway_harness.mjs'
import { requireProgram, runCleanups } from './harness.mjs'

const cleanups = []

let upstream
let gw
let openai

before(async () => {
  upstream = await startFakeUpstream(['translator_chat'], cleanups)
  // The configured upstream refuses at once; only the Anthropic channel can answer.
  gw = await startGateway(requireProgram(), cleanups, 'http://127.0.0.1:1')
  await gw.rpc('SaveRelayEndpoint', {
    id: 'anth-e2e',
    name: 'anthropic e2e',
    kind: 'custom',
    url: upstream.url,
    apiKey: 'sk-ant-e2e',
    upstreamProtocol: 'anthropic',
  })
  openai = new OpenAI({ apiKey: gw.token, baseURL: `${gw.gatewayURL}/v1`, maxRetries: 0, timeout: 15_000 })
})

after(() => runCleanups(cleanups))

const request = {
  model: 'anth-tools',
  instructions: 'You are a coding agent.',
  input: [{ role: 'user', content: [{ type: 'input_text', text: 'Show me the top of a.go' }] }],
  tools: [
    {
      type: 'function',
      name: 'read_file',
      description: 'Read part of a file',
      parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
      strict: false,
    },
  ],
}

function checkResponse(resp) {
  assert.equal(resp.status, 'completed')
  assert.equal(resp.output_text, 'Reading a.go now.')
  const call = resp.output.find((i) => i.type === 'function_call')
  assert.ok(call, 'a function call item')
  assert.equal(call.name, 'read_file')
  assert.deepEqual(JSON.parse(call.arguments), { path: 'a.go', lines: [1, 20] })
  assert.ok(resp.usage.input_tokens > 0)
  assert.equal(resp.usage.input_tokens_details.cached_tokens, 100)
  assert.equal(resp.usage.output_tokens, 15)
}

test('responses.create served by an Anthropic-protocol channel', async () => {
  const resp = await openai.responses.create(request)
  checkResponse(resp)
  const up = upstream.requests.at(-1)
  assert.equal(up.url, '/v1/messages')
  assert.equal(up.body.model, 'anth-tools')
  assert.equal(up.body.tools[0].name, 'read_file')
})

test('responses.stream().finalResponse() served by an Anthropic-protocol channel', async () => {
  const stream = openai.responses.stream(request)
  let text = ''
  stream.on('response.output_text.delta', (e) => (text += e.delta))
  const resp = await stream.finalResponse()
  checkResponse(resp)
  assert.equal(text, 'Reading a.go now.')
  assert.equal(upstream.requests.at(-1).body.stream, true)
})
