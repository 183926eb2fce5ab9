// The official Anthropic TypeScript SDK against the real program's gateway
// (/v1/messages), which translates to a fake OpenAI Chat upstream on
// loopback and back: blocks, tool_use input, thinking and usage; a cut
// stream and its failure record; the budget wall before the missing
// upstream. It also serves the same SDK calls from an Anthropic-protocol
// channel, which is sent the client's own body and whose answers must come
// back untouched.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test anthropic_gateway.test.mjs
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import Anthropic from '@anthropic-ai/sdk'
import { checkToolAnswer, readFileTool, request } from './anthropic_answers.mjs'
import { newestRecord, startFakeUpstream, startGateway } from './gateway_harness.mjs'
import { requireProgram, runCleanups } from './harness.mjs'

const upstreamKey = 'sk-e2e-upstream'

const cleanups = []
let gw
let client
let chatUpstream
let anthropicUpstream

// The Chat requests the fake Chat upstream was sent (not the program's probes).
const chatRequests = () => chatUpstream.requests.filter((r) => r.body !== null)

before(async () => {
  // The fake Chat upstream answers by the model asked for.
  chatUpstream = await startFakeUpstream(['translator'], cleanups)
  gw = await startGateway(requireProgram(), cleanups, `${chatUpstream.url}/v1`, { upstreamKey, appName: 'sdk-e2e' })
  client = new Anthropic({ apiKey: gw.token, baseURL: gw.gatewayURL, maxRetries: 0, timeout: 15_000 })
})

after(() => runCleanups(cleanups))

test('messages.create through the gateway to a Chat upstream', async () => {
  const msg = await client.messages.create(request('chat-tools'))
  checkToolAnswer(msg)
  const seen = chatRequests().at(-1)
  assert.equal(seen.url, '/v1/chat/completions')
  assert.equal(seen.headers.authorization, `Bearer ${upstreamKey}`)
  assert.deepEqual(seen.body.messages[0], { role: 'system', content: 'You are a coding agent.' })
  assert.equal(seen.body.tools[0].function.name, 'read_file')
  const rec = await newestRecord(gw.rpc)
  assert.equal(rec.statusCode, 200)
  assert.equal(rec.model, 'chat-tools')
  assert.equal(rec.tokensIn, 20)
  assert.equal(rec.tokensOut, 15)
})

test('messages.stream().finalMessage() through the gateway to a Chat stream', async () => {
  const stream = client.messages.stream(request('chat-tools'))
  let text = ''
  stream.on('text', (t) => (text += t))
  const msg = await stream.finalMessage()
  checkToolAnswer(msg)
  assert.equal(text, 'Reading a.go now.')
  assert.equal(chatRequests().at(-1).body.stream, true)
  const rec = await newestRecord(gw.rpc)
  assert.equal(rec.statusCode, 200)
  assert.equal(rec.tokensOut, 15)
})

test('a cut stream ends in an error event and a 502 record', async () => {
  const stream = client.messages.stream(request('chat-cut', { tools: undefined }))
  await assert.rejects(stream.finalMessage(), (e) => {
    assert.match(String(e.message ?? e), /上游流在完成前中断/)
    return true
  })
  const rec = await newestRecord(gw.rpc, '', (r) => r.model === 'chat-cut')
  assert.equal(rec.statusCode, 502)
})

async function useAnthropicChannel() {
  if (anthropicUpstream) return
  // The fake Anthropic-protocol channel answers every Messages request with the
  // tools fixture; "anth-cut" gets the tools stream without its message_stop.
  anthropicUpstream = await startFakeUpstream(['translator_chat'], cleanups, {
    fixture: () => 'anth-tools',
    edit: (ask, text) => (ask.model === 'anth-cut' ? text.slice(0, text.indexOf('event: message_stop')) : text),
    headers: { 'Request-Id': 'req_up_1' },
  })
  // A channel of its own makes the router active; it is then the only one.
  await gw.rpc('SaveRelayEndpoint', {
    id: 'anth-e2e',
    name: 'anth-e2e',
    kind: 'custom',
    url: anthropicUpstream.url,
    apiKey: 'sk-ant-e2e',
    upstreamProtocol: 'anthropic',
  })
}

function checkNativeAnswer(msg, blocks) {
  assert.equal(msg.id.startsWith('msg_01Tools'), true, msg.id)
  assert.equal(msg.model, 'claude-sonnet-4-5-20250929')
  assert.deepEqual(
    msg.content.map((b) => b.type),
    blocks,
  )
  assert.equal(msg.content[0].thinking, 'The user wants a.go.')
  assert.equal(msg.content[0].signature, 'EqQBCgIYAhIM')
  assert.equal(msg.content[1].text, 'Reading a.go now.')
  assert.equal(msg.content[2].id, 'toolu_01Read')
  assert.deepEqual(msg.content[2].input, { path: 'a.go', lines: [1, 20] })
  assert.equal(msg.usage.input_tokens, 20)
  assert.equal(msg.usage.cache_read_input_tokens, 100)
  assert.equal(msg.usage.output_tokens, 15)
}

test('messages.create served natively by an Anthropic-protocol channel', async () => {
  await useAnthropicChannel()
  // The client's own API version and beta reach the channel unchanged.
  const msg = await client.messages.create(request('anth-tools'), {
    headers: { 'anthropic-version': '2099-01-01', 'anthropic-beta': 'e2e-beta-1' },
  })
  checkNativeAnswer(msg, ['thinking', 'text', 'tool_use'])
  const seen = anthropicUpstream.requests.filter((r) => r.body !== null).at(-1)
  assert.equal(seen.url, '/v1/messages')
  assert.equal(seen.body.model, 'anth-tools')
  assert.deepEqual(seen.body.tools, [readFileTool])
  assert.equal(seen.headers['anthropic-version'], '2099-01-01')
  assert.equal(seen.headers['anthropic-beta'], 'e2e-beta-1')
  const rec = await newestRecord(gw.rpc)
  assert.equal(rec.statusCode, 200)
  assert.equal(rec.tokensIn, 20)
  assert.equal(rec.tokensOut, 15)
})

test('messages.stream().finalMessage() relayed natively', async () => {
  await useAnthropicChannel()
  const msg = await client.messages.stream(request('anth-tools')).finalMessage()
  checkNativeAnswer(msg, ['thinking', 'text', 'tool_use', 'tool_use'])
  const rec = await newestRecord(gw.rpc)
  assert.equal(rec.statusCode, 200)
})

test('a native stream without message_stop gets the error event and a 502 record', async () => {
  await useAnthropicChannel()
  const stream = client.messages.stream(request('anth-cut'))
  await assert.rejects(stream.finalMessage(), (e) => {
    assert.match(String(e.message ?? e), /上游流在完成前中断\(未收到 message_stop\)/)
    return true
  })
  const rec = await newestRecord(gw.rpc, '', (r) => r.statusCode === 502)
  assert.equal(rec.tokensOut, 15)  // the usage that arrived is kept
})

test('a spent budget is answered 429 even without an upstream', async () => {
  // The answers above put 270 prompt tokens into this session.
  await gw.rpc('BudgetSetConfig', { enabled: true, dailyTokens: 0, sessionTokens: 10, softWarnPct: 80 })
  const cfg = await gw.rpc('GetGatewayConfig')
  await gw.rpc('SaveGatewayConfig', { ...cfg, upstreamUrl: '' })
  // A channel would serve on its own: with it gone nothing is left to serve.
  await gw.rpc('DeleteRelayEndpoint', 'anth-e2e')
  await assert.rejects(client.messages.create(request('chat-tools')), (e) => {
    assert.equal(e.status, 429)
    assert.equal(e.error?.error?.type, 'rate_limit_error')
    assert.match(e.error?.error?.message, /^Kavra Deck budget wall: /)
    return true
  })
  // With the session reset the missing upstream is what the caller hears.
  await gw.rpc('BudgetResetSession')
  await assert.rejects(client.messages.create(request('chat-tools')), (e) => {
    assert.equal(e.status, 503)
    assert.match(e.error?.error?.message, /^Gateway upstream not configured/)
    return true
  })
})
