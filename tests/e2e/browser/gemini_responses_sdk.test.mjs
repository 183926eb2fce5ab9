// The official Gemini (@google/genai) and OpenAI (openai) TypeScript SDKs
// against the translator's Gemini and Responses output: the loopback server
// of tests/e2e/translator converts each request to Chat and translates a
// canned Chat answer or Chat event stream back. The SDKs must read the text,
// the function calls and the usage, and rebuild streamed responses without
// complaint.
//
//   TRANSLATOR_TESTSERVER=<build>/tests/e2e/translator_testserver node --test gemini_responses_sdk.test.mjs
import { startTranslatorServer } from './translator_server.mjs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { GoogleGenAI } from '@google/genai'
import OpenAI from 'openai'

const here = path.dirname(fileURLToPath(import.meta.url))
const serverBin = process.env.TRANSLATOR_TESTSERVER || process.argv[2] || ''
const fixtures = path.join(here, 'fixtures', 'translator')

let server
let baseURL
let gemini
let openai

function startServer() {
  return startTranslatorServer(serverBin, fixtures)
}

before(async () => {
  assert.ok(serverBin, 'set TRANSLATOR_TESTSERVER to the translator_testserver executable')
  const started = await startServer()
  server = started.proc
  baseURL = started.url
  // Gemini CLI calls the v1beta routes, which is where the gateway serves them.
  gemini = new GoogleGenAI({ apiKey: 'gemini-test-key', httpOptions: { baseUrl: baseURL, apiVersion: 'v1beta', timeout: 15_000 } })
  openai = new OpenAI({ apiKey: 'sk-test', baseURL: `${baseURL}/v1`, maxRetries: 0, timeout: 15_000 })
})

after(async () => {
  if (!server || server.exitCode !== null) return
  const exited = new Promise((resolve) => server.once('exit', resolve))
  server.stdin.end() // the server stops when its standard input closes
  const timer = setTimeout(() => server.kill('SIGKILL'), 5_000)
  await exited
  clearTimeout(timer)
})

const lastChat = async () => (await fetch(`${baseURL}/last-chat-request`)).json()

const readFileSchema = {
  type: 'object',
  properties: { path: { type: 'string' }, lines: { type: 'array', items: { type: 'integer' } } },
  required: ['path'],
}

// ---- Gemini ----

const geminiRequest = (model) => ({
  model,
  contents: [{ role: 'user', parts: [{ text: 'Show me the top of a.go' }] }],
  config: {
    systemInstruction: 'You are a coding agent.',
    tools: [{ functionDeclarations: [{ name: 'read_file', description: 'Read part of a file', parametersJsonSchema: readFileSchema }] }],
  },
})

test('gemini generateContent reads a translated Chat answer', async () => {
  const resp = await gemini.models.generateContent(geminiRequest('chat-tools'))
  const parts = resp.candidates[0].content.parts
  assert.deepEqual(parts[0], { text: 'The user wants a.go.', thought: true })
  assert.equal(resp.text, 'Reading a.go now.')
  assert.equal(resp.functionCalls.length, 1)
  assert.equal(resp.functionCalls[0].id, 'call_read1')
  assert.equal(resp.functionCalls[0].name, 'read_file')
  assert.deepEqual(resp.functionCalls[0].args, { path: 'a.go', lines: [1, 20] })
  assert.equal(resp.candidates[0].finishReason, 'STOP')
  assert.equal(resp.usageMetadata.promptTokenCount, 120)
  assert.equal(resp.usageMetadata.cachedContentTokenCount, 100)
  assert.equal(resp.responseId, 'AbCdEfGhIjKlMnOpQrStUv')

  const chat = await lastChat()
  assert.equal(chat.model, 'chat-tools')
  assert.deepEqual(chat.messages[0], { role: 'system', content: 'You are a coding agent.' })
  assert.deepEqual(chat.messages[1], { role: 'user', content: 'Show me the top of a.go' })
  assert.equal(chat.tools[0].function.name, 'read_file')
  assert.deepEqual(chat.tools[0].function.parameters, readFileSchema)
})

test('gemini generateContentStream yields text and the function call', async () => {
  const stream = await gemini.models.generateContentStream(geminiRequest('chat-tools'))
  let text = ''
  let thoughts = ''
  const calls = []
  let last
  for await (const chunk of stream) {
    for (const part of chunk.candidates?.[0]?.content?.parts ?? []) {
      if (part.thought) thoughts += part.text
      else if (part.text) text += part.text
    }
    if (chunk.functionCalls) calls.push(...chunk.functionCalls)
    last = chunk
  }
  assert.equal(thoughts, 'The user wants a.go.')
  assert.equal(text, 'Reading a.go now.')
  assert.equal(calls.length, 1)
  assert.equal(calls[0].name, 'read_file')
  assert.match(calls[0].id, /^call_0_[0-9a-f]{12}$/, 'a call the upstream sent without an id gets one')
  assert.deepEqual(calls[0].args, { path: 'a.go', lines: [1, 20] })
  assert.equal(last.candidates[0].finishReason, 'STOP')
  assert.equal(last.usageMetadata.promptTokenCount, 120)
  assert.equal(last.responseId, 'sdk')

  const chat = await lastChat()
  assert.equal(chat.stream, true)
  assert.deepEqual(chat.stream_options, { include_usage: true })
})

test('gemini countTokens is estimated locally', async () => {
  const resp = await gemini.models.countTokens({ model: 'any-model', contents: 'exactly 20 bytes....' })
  assert.equal(resp.totalTokens, 6) // 20 / 4 + 1
})

// ---- Responses ----

const responsesRequest = (model, extra = {}) => ({
  model,
  instructions: 'You are a coding agent.',
  input: [{ role: 'user', content: [{ type: 'input_text', text: 'Show me the top of a.go' }] }],
  tools: [{ type: 'function', name: 'read_file', description: 'Read part of a file', parameters: readFileSchema, strict: false }],
  ...extra,
})

function checkResponse(resp, { generatedCallID = false } = {}) {
  assert.equal(resp.object, 'response')
  assert.equal(resp.status, 'completed')
  assert.equal(resp.model, 'chat-tools')
  assert.deepEqual(
    resp.output.map((i) => i.type),
    ['reasoning', 'message', 'function_call'],
  )
  const [reasoning, message, call] = resp.output
  assert.match(reasoning.id, /^rs_[0-9a-f]{24}$/)
  assert.equal(reasoning.content[0].text, 'The user wants a.go.')
  assert.equal(reasoning.encrypted_content, 'kavra-rc1:' + Buffer.from('The user wants a.go.').toString('base64'))
  assert.match(message.id, /^msg_[0-9a-f]{24}$/)
  assert.equal(message.content[0].text, 'Reading a.go now.')
  assert.equal(resp.output_text, 'Reading a.go now.')
  assert.match(call.id, /^fc_[0-9a-f]{24}$/)
  assert.equal(call.name, 'read_file')
  if (generatedCallID) assert.match(call.call_id, /^call_2_[0-9a-f]{12}$/)
  else assert.equal(call.call_id, 'call_read1')
  assert.deepEqual(JSON.parse(call.arguments), { path: 'a.go', lines: [1, 20] })
  assert.equal(resp.usage.input_tokens, 120)
  assert.equal(resp.usage.input_tokens_details.cached_tokens, 100)
  assert.equal(resp.usage.output_tokens, 15)
  assert.equal(resp.usage.total_tokens, 135)
}

test('responses.create reads a translated Chat answer', async () => {
  const resp = await openai.responses.create(responsesRequest('chat-tools'))
  checkResponse(resp)
  assert.match(resp.id, /^resp_AbCdEfGhIjKlMnOpQrStUv$/)

  const chat = await lastChat()
  assert.deepEqual(chat.messages[0], { role: 'system', content: 'You are a coding agent.' })
  assert.equal(chat.tools[0].function.name, 'read_file')
})

test('responses.stream().finalResponse() reads a translated Chat stream', async () => {
  const stream = openai.responses.stream(responsesRequest('chat-tools'))
  let text = ''
  let args = ''
  const types = []
  stream.on('response.output_text.delta', (e) => (text += e.delta))
  stream.on('response.function_call_arguments.delta', (e) => (args += e.delta))
  stream.on('event', (e) => types.push(e.type))
  const resp = await stream.finalResponse()
  checkResponse(resp, { generatedCallID: true })
  assert.equal(text, 'Reading a.go now.')
  assert.equal(args, '{"path":"a.go","lines":[1,20]}')
  assert.equal(types[0], 'response.created')
  assert.equal(types.at(-1), 'response.completed')
  assert.ok(types.includes('response.reasoning_text.delta'))
})

test('a buffered answer replayed as a stream is read once', async () => {
  const stream = openai.responses.stream(responsesRequest('chat-replay'))
  let text = ''
  stream.on('response.output_text.delta', (e) => (text += e.delta))
  const resp = await stream.finalResponse()
  assert.equal(text, 'Reading a.go now.')
  assert.equal(resp.output_text, 'Reading a.go now.')
  assert.deepEqual(
    resp.output.map((i) => i.type),
    ['reasoning', 'message', 'function_call'],
  )
})

test('reasoning handed out comes back as reasoning_content', async () => {
  const first = await openai.responses.create(responsesRequest('chat-tools'))
  const call = first.output.find((i) => i.type === 'function_call')
  await openai.responses.create(
    responsesRequest('chat-tools', {
      input: [
        ...responsesRequest('x').input,
        ...first.output,
        { type: 'function_call_output', call_id: call.call_id, output: 'package main' },
      ],
    }),
  )
  const chat = await lastChat()
  const assistant = chat.messages.find((m) => m.role === 'assistant')
  assert.equal(assistant.reasoning_content, 'The user wants a.go.')
  assert.equal(assistant.content, 'Reading a.go now.')
  assert.equal(assistant.tool_calls[0].id, 'call_read1')
  assert.deepEqual(chat.messages.at(-1), { role: 'tool', content: 'package main', tool_call_id: 'call_read1' })
})

test('previous_response_id is refused with the fixed error', async () => {
  await assert.rejects(openai.responses.create({ ...responsesRequest('chat-tools'), previous_response_id: 'resp_1' }), (e) => {
    assert.equal(e.status, 400)
    assert.equal(e.code, 'unsupported_parameter')
    assert.match(e.message, /stateless bridge/)
    return true
  })
})

test('a Responses stream cut before its end reaches the SDK as a failed response', async () => {
  const stream = openai.responses.stream({ model: 'chat-cut', input: 'hi' })
  const failed = []
  stream.on('response.failed', (e) => failed.push(e.response))
  const resp = await stream.finalResponse()
  assert.equal(failed.length, 1)
  assert.equal(resp.status, 'failed')
  assert.equal(resp.error.code, 'server_error')
  assert.match(resp.error.message, /上游流在完成前中断/)
  assert.equal(resp.output[0].content[0].text, 'partial answer', 'the text finished before the cut is kept')
})
