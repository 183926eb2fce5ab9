// The official OpenAI TypeScript SDK against Chat answers converted from an
// Anthropic-protocol channel: a loopback server converts each Chat request to
// a Messages body and translates a canned Messages answer, event stream or
// error back (see tests/e2e/translator/chat_testserver.cpp). The SDK must
// read the text, the tool calls with their arguments, and the usage.
//
//   TRANSLATOR_CHAT_TESTSERVER=<build>/tests/e2e/translator_chat_testserver node --test openai_chat_sdk.test.mjs
import { startTranslatorServer } from './translator_server.mjs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import OpenAI from 'openai'

const here = path.dirname(fileURLToPath(import.meta.url))
const serverBin = process.env.TRANSLATOR_CHAT_TESTSERVER || process.argv[2] || ''
const fixtures = path.join(here, 'fixtures', 'translator_chat')

let server
let baseURL
let client

function startServer() {
  return startTranslatorServer(serverBin, fixtures)
}

before(async () => {
  assert.ok(serverBin, 'set TRANSLATOR_CHAT_TESTSERVER to the translator_chat_testserver executable')
  const started = await startServer()
  server = started.proc
  baseURL = started.url
  client = new OpenAI({ apiKey: 'sk-test', baseURL: `${baseURL}/v1`, maxRetries: 0, timeout: 15_000 })
})

after(async () => {
  if (!server || server.exitCode !== null) return
  const exited = new Promise((resolve) => server.once('exit', resolve))
  server.stdin.end() // the server stops when its standard input closes
  const timer = setTimeout(() => server.kill('SIGKILL'), 5_000)
  await exited
  clearTimeout(timer)
})

const tools = [
  {
    type: 'function',
    function: {
      name: 'read_file',
      description: 'Read part of a file',
      parameters: {
        type: 'object',
        properties: { path: { type: 'string' }, lines: { type: 'array', items: { type: 'integer' } } },
        required: ['path'],
      },
    },
  },
  { type: 'function', function: { name: 'grep', parameters: { type: 'object', properties: { q: { type: 'string' } } } } },
]

const request = (model, extra = {}) => ({
  model,
  messages: [
    { role: 'system', content: 'You are a coding agent.' },
    { role: 'user', content: 'Show me the top of a.go' },
  ],
  tools,
  reasoning_effort: 'low',
  ...extra,
})

async function lastAnthropicRequest() {
  return (await fetch(`${baseURL}/last-anthropic-request`)).json()
}

test('chat.completions.create reads a converted Messages answer', async () => {
  const resp = await client.chat.completions.create(request('anth-tools'))
  assert.equal(resp.object, 'chat.completion')
  assert.equal(resp.id, 'chatcmpl-01ToolsAnswer')
  assert.equal(resp.model, 'claude-sonnet-4-5-20250929')
  const [choice] = resp.choices
  assert.equal(choice.finish_reason, 'tool_calls')
  assert.equal(choice.message.role, 'assistant')
  assert.equal(choice.message.content, 'Reading a.go now.')
  assert.equal(choice.message.reasoning_content, 'The user wants a.go.')
  assert.equal(choice.message.tool_calls.length, 1)
  const [call] = choice.message.tool_calls
  assert.equal(call.id, 'toolu_01Read')
  assert.equal(call.type, 'function')
  assert.equal(call.function.name, 'read_file')
  assert.deepEqual(JSON.parse(call.function.arguments), { path: 'a.go', lines: [1, 20] })
  assert.equal(resp.usage.prompt_tokens, 120)
  assert.equal(resp.usage.completion_tokens, 15)
  assert.equal(resp.usage.total_tokens, 135)
  assert.equal(resp.usage.prompt_tokens_details.cached_tokens, 100)

  // What went upstream: a Messages body with the system text, the tools and thinking.
  const up = await lastAnthropicRequest()
  assert.equal(up.model, 'anth-tools')
  assert.equal(up.system, 'You are a coding agent.')
  assert.deepEqual(up.messages, [{ role: 'user', content: [{ type: 'text', text: 'Show me the top of a.go' }] }])
  assert.deepEqual(up.tools[0], { name: 'read_file', description: 'Read part of a file', input_schema: tools[0].function.parameters })
  assert.deepEqual(up.thinking, { type: 'enabled', budget_tokens: 2048 })
  assert.equal(up.max_tokens, 8192)
  assert.equal(up.stream, undefined)
})

test('a streamed answer accumulates text, tool calls and usage', async () => {
  const stream = await client.chat.completions.create(
    request('anth-tools', { stream: true, stream_options: { include_usage: true } }),
  )
  let text = ''
  let reasoning = ''
  let role = ''
  let usage = null
  let finish = null
  const calls = []
  let id = ''
  for await (const chunk of stream) {
    id = chunk.id
    if (chunk.usage) usage = chunk.usage
    for (const choice of chunk.choices) {
      const d = choice.delta
      if (d.role) role = d.role
      if (d.content) text += d.content
      if (d.reasoning_content) reasoning += d.reasoning_content
      for (const tc of d.tool_calls ?? []) {
        calls[tc.index] ??= { id: '', name: '', arguments: '' }
        if (tc.id) calls[tc.index].id = tc.id
        if (tc.function?.name) calls[tc.index].name = tc.function.name
        if (tc.function?.arguments) calls[tc.index].arguments += tc.function.arguments
      }
      if (choice.finish_reason) finish = choice.finish_reason
    }
  }
  assert.equal(id, 'chatcmpl-01ToolsStream')
  assert.equal(role, 'assistant')
  assert.equal(text, 'Reading a.go now.')
  assert.equal(reasoning, 'The user wants a.go.')
  assert.equal(finish, 'tool_calls')
  assert.equal(calls.length, 2)
  assert.equal(calls[0].id, 'toolu_01Read')
  assert.equal(calls[0].name, 'read_file')
  assert.deepEqual(JSON.parse(calls[0].arguments), { path: 'a.go', lines: [1, 20] })
  assert.equal(calls[1].name, 'grep')
  assert.deepEqual(JSON.parse(calls[1].arguments), { q: 'TODO' })
  assert.deepEqual(
    { p: usage.prompt_tokens, c: usage.completion_tokens, t: usage.total_tokens },
    { p: 120, c: 15, t: 135 },
  )
  const up = await lastAnthropicRequest()
  assert.equal(up.stream, true)
})

test("the SDK's own stream helper builds the final completion", async () => {
  const stream = client.chat.completions.stream(
    request('anth-tools', { stream_options: { include_usage: true } }),
  )
  let deltas = ''
  stream.on('content.delta', ({ delta }) => (deltas += delta))
  const done = []
  stream.on('tool_calls.function.arguments.done', (e) => done.push(e))
  const final = await stream.finalChatCompletion()
  assert.equal(deltas, 'Reading a.go now.')
  const msg = final.choices[0].message
  assert.equal(msg.content, 'Reading a.go now.')
  assert.equal(final.choices[0].finish_reason, 'tool_calls')
  assert.deepEqual(
    msg.tool_calls.map((c) => [c.id, c.function.name, JSON.parse(c.function.arguments)]),
    [
      ['toolu_01Read', 'read_file', { path: 'a.go', lines: [1, 20] }],
      ['toolu_02Grep', 'grep', { q: 'TODO' }],
    ],
  )
  assert.deepEqual(
    done.map((e) => e.name),
    ['read_file', 'grep'],
  )
  assert.equal(final.usage.total_tokens, 135)
})

test('an upstream error reaches the SDK in the OpenAI error shape', async () => {
  await assert.rejects(client.chat.completions.create(request('anth-overloaded')), (e) => {
    assert.ok(e instanceof OpenAI.APIError, String(e))
    assert.equal(e.status, 529)
    assert.equal(e.type, 'overloaded_error')
    assert.equal(e.code, 'overloaded_error')
    assert.equal(e.param, null)
    assert.match(e.message, /Overloaded/)
    return true
  })
})

test('an error event inside the stream reaches the SDK as an error', async () => {
  const stream = await client.chat.completions.create(request('anth-midstream-error', { stream: true }))
  let text = ''
  await assert.rejects(
    (async () => {
      for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? ''
    })(),
    (e) => {
      assert.ok(e instanceof OpenAI.APIError, String(e))
      assert.match(e.message, /Overloaded/)
      return true
    },
  )
  assert.equal(text, 'Half an ans')
})
