// The official Anthropic TypeScript SDK against the real program's gateway
// (/v1/messages), which translates to a fake OpenAI Chat upstream on
// loopback and back: blocks, tool_use input, thinking and usage; a cut
// stream and its failure record; the budget wall before the missing
// upstream. It also serves the same SDK calls from an Anthropic-protocol
// channel, which is sent the client's own body and whose answers must come
// back untouched.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test anthropic_gateway.test.mjs
import { startProgram } from './harness.mjs'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import http from 'node:http'
import net from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import Anthropic from '@anthropic-ai/sdk'

const here = path.dirname(fileURLToPath(import.meta.url))
const bin = process.env.KAVRA_DECK_BIN || process.argv[2] || ''
const fixtures = path.join(here, 'fixtures', 'translator')
const nativeFixtures = path.join(here, 'fixtures', 'translator_chat')
const upstreamKey = 'sk-e2e-upstream'

const cleanups = []
let program
let shell
let gateway
let client
const chatRequests = []
const anthropicRequests = []
let anthropicUpstream

// The fake Chat upstream answers by the model asked for.
async function startChatUpstream() {
  const server = http.createServer(async (req, res) => {
    let body = ''
    for await (const chunk of req) body += chunk
    let chat
    try {
      chat = JSON.parse(body)
    } catch {
      // Not a Chat request (the program may probe its upstream).
      res.writeHead(404, { 'Content-Type': 'application/json' })
      res.end('{"error":{"message":"not found"}}')
      return
    }
    chatRequests.push({ path: req.url, auth: req.headers.authorization, chat })
    const name = chat.stream ? `${chat.model}.sse` : `${chat.model}.json`
    const answer = await readFile(path.join(fixtures, name), 'utf8').catch(() => null)
    if (answer === null) {
      res.writeHead(404, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ error: { message: `no fixture ${name}` } }))
      return
    }
    res.writeHead(200, { 'Content-Type': chat.stream ? 'text/event-stream' : 'application/json' })
    res.end(answer)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return `http://127.0.0.1:${server.address().port}`
}

// The fake Anthropic-protocol channel: Messages answers by the model asked
// for; "anth-cut" is the tools stream without its message_stop.
async function startAnthropicUpstream() {
  const server = http.createServer(async (req, res) => {
    let body = ''
    for await (const chunk of req) body += chunk
    let ask
    try {
      ask = JSON.parse(body)
    } catch {
      res.writeHead(404, { 'Content-Type': 'application/json' })
      res.end('{"type":"error","error":{"type":"not_found_error","message":"not found"}}')
      return
    }
    anthropicRequests.push({ path: req.url, headers: req.headers, ask })
    const cut = ask.model === 'anth-cut'
    const file = ask.stream ? 'anth-tools.sse' : 'anth-tools.json'
    let answer = await readFile(path.join(nativeFixtures, file), 'utf8')
    if (cut) answer = answer.slice(0, answer.indexOf('event: message_stop'))
    res.writeHead(200, { 'Content-Type': ask.stream ? 'text/event-stream' : 'application/json', 'Request-Id': 'req_up_1' })
    res.end(answer)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return `http://127.0.0.1:${server.address().port}`
}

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

async function rpc(method, ...args) {
  const res = await fetch(`${shell}/rpc`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${program.env.KAVRA_SHELL_TOKEN}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ method, args }),
  })
  const answer = await res.json()
  assert.equal(answer.error, undefined, `${method}: ${answer.error}`)
  return answer.result
}

async function until(what, fn, ms = 10_000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn().catch(() => undefined)
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

before(async () => {
  assert.ok(bin, 'set KAVRA_DECK_BIN to the kavra-deck executable')
  const upstream = await startChatUpstream()
  const root = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-anth-'))
  cleanups.push(() => rm(root, { recursive: true, force: true }))
  const appdata = path.join(root, 'appdata')
  const data = path.join(appdata, 'kavra-deck')
  await mkdir(path.join(data, 'configs'), { recursive: true })
  const port = await freePort()
  await writeFile(
    path.join(data, 'gateway.json'),
    JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: true }),
  )
  // The gateway takes its upstream from the endpoint settings at launch.
  await writeFile(
    path.join(data, 'configs', 'proxy.json'),
    JSON.stringify({ apiEndpoint: `${upstream}/v1`, apiKey: upstreamKey }),
  )
  program = await startProgram(bin, cleanups, { APPDATA: appdata })
  shell = new URL(program.url).origin
  gateway = `http://127.0.0.1:${port}`
  await until('the gateway', async () => (await fetch(`${gateway}/health`)).status === 200)
  const app = await rpc('RegisterApp', 'sdk-e2e', '', '')
  client = new Anthropic({ apiKey: app.token, baseURL: gateway, maxRetries: 0, timeout: 15_000 })
})

after(async () => {
  if (program) await program.child.stop(5_000)
  for (const undo of cleanups.reverse()) await undo()
})

const readFileTool = {
  name: 'read_file',
  description: 'Read part of a file',
  input_schema: {
    type: 'object',
    properties: { path: { type: 'string' }, lines: { type: 'array', items: { type: 'integer' } } },
    required: ['path'],
  },
}

const request = (model, extra = {}) => ({
  model,
  max_tokens: 512,
  system: 'You are a coding agent.',
  messages: [{ role: 'user', content: 'Show me the top of a.go' }],
  tools: [readFileTool],
  ...extra,
})

function checkToolAnswer(msg) {
  assert.equal(msg.type, 'message')
  assert.equal(msg.role, 'assistant')
  assert.equal(msg.model, 'chat-tools')
  assert.match(msg.id, /^msg_/)
  assert.deepEqual(
    msg.content.map((b) => b.type),
    ['thinking', 'text', 'tool_use'],
  )
  const [thinking, text, toolUse] = msg.content
  assert.equal(thinking.thinking, 'The user wants a.go.')
  assert.ok(thinking.signature.length > 0)
  assert.equal(text.text, 'Reading a.go now.')
  assert.equal(toolUse.name, 'read_file')
  assert.deepEqual(toolUse.input, { path: 'a.go', lines: [1, 20] })
  assert.equal(msg.stop_reason, 'tool_use')
  assert.equal(msg.usage.input_tokens, 20)
  assert.equal(msg.usage.cache_read_input_tokens, 100)
  assert.equal(msg.usage.output_tokens, 15)
}

async function newestRecord() {
  const log = await rpc('GetRequestLog', 5, '', '')
  return log[0]
}

test('messages.create through the gateway to a Chat upstream', async () => {
  const msg = await client.messages.create(request('chat-tools'))
  checkToolAnswer(msg)
  const seen = chatRequests.at(-1)
  assert.equal(seen.path, '/v1/chat/completions')
  assert.equal(seen.auth, `Bearer ${upstreamKey}`)
  assert.deepEqual(seen.chat.messages[0], { role: 'system', content: 'You are a coding agent.' })
  assert.equal(seen.chat.tools[0].function.name, 'read_file')
  const rec = await newestRecord()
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
  assert.equal(chatRequests.at(-1).chat.stream, true)
  const rec = await newestRecord()
  assert.equal(rec.statusCode, 200)
  assert.equal(rec.tokensOut, 15)
})

test('a cut stream ends in an error event and a 502 record', async () => {
  const stream = client.messages.stream(request('chat-cut', { tools: undefined }))
  await assert.rejects(stream.finalMessage(), (e) => {
    assert.match(String(e.message ?? e), /上游流在完成前中断/)
    return true
  })
  const rec = await until('the failure record', async () => {
    const r = await newestRecord()
    return r && r.model === 'chat-cut' ? r : undefined
  })
  assert.equal(rec.statusCode, 502)
})

async function useAnthropicChannel() {
  if (anthropicUpstream) return
  anthropicUpstream = await startAnthropicUpstream()
  // A channel of its own makes the router active; it is then the only one.
  await rpc('SaveRelayEndpoint', {
    id: 'anth-e2e',
    name: 'anth-e2e',
    kind: 'custom',
    url: anthropicUpstream,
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
  const seen = anthropicRequests.at(-1)
  assert.equal(seen.path, '/v1/messages')
  assert.equal(seen.ask.model, 'anth-tools')
  assert.deepEqual(seen.ask.tools, [readFileTool])
  assert.equal(seen.headers['anthropic-version'], '2099-01-01')
  assert.equal(seen.headers['anthropic-beta'], 'e2e-beta-1')
  const rec = await newestRecord()
  assert.equal(rec.statusCode, 200)
  assert.equal(rec.tokensIn, 20)
  assert.equal(rec.tokensOut, 15)
})

test('messages.stream().finalMessage() relayed natively', async () => {
  await useAnthropicChannel()
  const msg = await client.messages.stream(request('anth-tools')).finalMessage()
  checkNativeAnswer(msg, ['thinking', 'text', 'tool_use', 'tool_use'])
  const rec = await newestRecord()
  assert.equal(rec.statusCode, 200)
})

test('a native stream without message_stop gets the error event and a 502 record', async () => {
  await useAnthropicChannel()
  const stream = client.messages.stream(request('anth-cut'))
  await assert.rejects(stream.finalMessage(), (e) => {
    assert.match(String(e.message ?? e), /上游流在完成前中断\(未收到 message_stop\)/)
    return true
  })
  const rec = await until('the failure record', async () => {
    const r = await newestRecord()
    return r && r.statusCode === 502 ? r : undefined
  })
  assert.equal(rec.tokensOut, 15)  // the usage that arrived is kept
})

test('a spent budget is answered 429 even without an upstream', async () => {
  // The answers above put 270 prompt tokens into this session.
  await rpc('BudgetSetConfig', { enabled: true, dailyTokens: 0, sessionTokens: 10, softWarnPct: 80 })
  const cfg = await rpc('GetGatewayConfig')
  await rpc('SaveGatewayConfig', { ...cfg, upstreamUrl: '' })
  await assert.rejects(client.messages.create(request('chat-tools')), (e) => {
    assert.equal(e.status, 429)
    assert.equal(e.error?.error?.type, 'rate_limit_error')
    assert.match(e.error?.error?.message, /^Kavra Deck budget wall: /)
    return true
  })
  // With the session reset the missing upstream is what the caller hears.
  await rpc('BudgetResetSession')
  await assert.rejects(client.messages.create(request('chat-tools')), (e) => {
    assert.equal(e.status, 503)
    assert.match(e.error?.error?.message, /^Gateway upstream not configured/)
    return true
  })
})
