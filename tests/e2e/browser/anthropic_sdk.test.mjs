// The official Anthropic TypeScript SDK against the translator's output: a
// loopback server converts each Messages request to Chat and translates a
// canned Chat answer or Chat event stream back (see tests/e2e/translator).
// The SDK must read the blocks, the tool_use input and the usage.
//
//   TRANSLATOR_TESTSERVER=<build>/tests/e2e/translator_testserver node --test anthropic_sdk.test.mjs
import { startTranslatorServer } from './translator_server.mjs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import Anthropic from '@anthropic-ai/sdk'
import { checkToolAnswer as checkSharedToolAnswer, readFileTool, request } from './anthropic_answers.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const serverBin = process.env.TRANSLATOR_TESTSERVER || process.argv[2] || ''
const fixtures = path.join(here, 'fixtures', 'translator')

let server
let baseURL
let client

function startServer() {
  return startTranslatorServer(serverBin, fixtures)
}

before(async () => {
  assert.ok(serverBin, 'set TRANSLATOR_TESTSERVER to the translator_testserver executable')
  const started = await startServer()
  server = started.proc
  baseURL = started.url
  client = new Anthropic({ apiKey: 'sk-ant-test', baseURL, maxRetries: 0, timeout: 15_000 })
})

after(async () => {
  if (!server || server.exitCode !== null) return
  const exited = new Promise((resolve) => server.once('exit', resolve))
  server.stdin.end() // the server stops when its standard input closes
  const timer = setTimeout(() => server.kill('SIGKILL'), 5_000)
  await exited
  clearTimeout(timer)
})

// The translator signs the thinking it carries over.
function checkToolAnswer(msg) {
  checkSharedToolAnswer(msg)
  assert.match(msg.content[0].signature, /^kavra-rc1:[0-9a-f]{16}$/)
}

test('messages.create reads a translated Chat answer', async () => {
  const msg = await client.messages.create(request('chat-tools'))
  checkToolAnswer(msg)
  assert.equal(msg.content[2].id, 'call_read1')

  // The request went upstream as Chat: system first, the tool as a function.
  const chat = await (await fetch(`${baseURL}/last-chat-request`)).json()
  assert.equal(chat.model, 'chat-tools')
  assert.deepEqual(chat.messages[0], { role: 'system', content: 'You are a coding agent.' })
  assert.deepEqual(chat.messages[1], { role: 'user', content: 'Show me the top of a.go' })
  assert.equal(chat.tools[0].type, 'function')
  assert.equal(chat.tools[0].function.name, 'read_file')
  assert.deepEqual(chat.tools[0].function.parameters, readFileTool.input_schema)
})

test('messages.stream().finalMessage() reads a translated Chat stream', async () => {
  const stream = client.messages.stream(request('chat-tools'))
  let text = ''
  let inputJSON = ''
  stream.on('text', (t) => (text += t))
  stream.on('inputJson', (partial) => (inputJSON += partial))
  const msg = await stream.finalMessage()
  checkToolAnswer(msg)
  assert.match(msg.content[2].id, /^toolu_[0-9a-f]{24}$/, 'an id is made for a call the upstream sent without one')
  assert.equal(text, 'Reading a.go now.')
  assert.equal(inputJSON, '{"path":"a.go","lines":[1,20]}')

  const chat = await (await fetch(`${baseURL}/last-chat-request`)).json()
  assert.equal(chat.stream, true)
  assert.deepEqual(chat.stream_options, { include_usage: true })
})

test('an inline think section becomes a thinking block in the stream', async () => {
  const msg = await client.messages.stream(request('chat-think', { tools: undefined })).finalMessage()
  assert.deepEqual(
    msg.content.map((b) => b.type),
    ['thinking', 'text'],
  )
  assert.equal(msg.content[0].thinking, '\nweigh options')
  assert.equal(msg.content[1].text, 'Use a map.')
  assert.equal(msg.stop_reason, 'end_turn')
  assert.equal(msg.usage.input_tokens, 9)
  assert.equal(msg.usage.output_tokens, 4)
})

test('a stream cut before its end reaches the SDK as an error', async () => {
  const stream = client.messages.stream(request('chat-cut', { tools: undefined }))
  await assert.rejects(stream.finalMessage(), (e) => {
    assert.match(String(e.message ?? e), /上游流在完成前中断/)
    return true
  })
})
