// The official OpenAI TypeScript SDK through the real program's gateway to an
// OpenAI-dialect fake upstream on loopback (tests/e2e/chat/fake_openai.py):
// chat.completions.create with and without a stream, and tool calls, must all
// parse as the SDK expects.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test openai_gateway_sdk.test.mjs
import { spawn } from 'node:child_process'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import OpenAI from 'openai'
import { startGateway } from './gateway_harness.mjs'
import { Child, requireProgram, runCleanups } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const cleanups = []
let client
let upstreamLog

before(async () => {
  const bin = requireProgram()
  const tmp = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-gwsdk-'))
  cleanups.push(() => rm(tmp, { recursive: true, force: true }))

  upstreamLog = path.join(tmp, 'upstream.log')
  const up = new Child(spawn('python3', [path.join(here, '..', 'chat', 'fake_openai.py'), upstreamLog], { stdio: ['ignore', 'pipe', 'pipe'] }))
  cleanups.push(async () => {
    if (!up.status) {
      up.proc.kill('SIGTERM')
      await up.exited
    }
  })
  const [upPort] = await up.waitForLine(/^\d+$/, 60_000)

  // The built-in hosted gateway is pointed at a dead loopback port: nothing leaves the machine.
  const gw = await startGateway(bin, cleanups, `http://127.0.0.1:${upPort}/v1`, {
    appName: 'sdk',
    env: { KAVRA_GATEWAY_URL: 'http://127.0.0.1:1/v1' },
  })
  assert.ok(gw.token, `no app token${gw.child.describe()}`)
  client = new OpenAI({ apiKey: gw.token, baseURL: `${gw.gatewayURL}/v1`, maxRetries: 0, timeout: 15_000 })
})

after(() => runCleanups(cleanups))

async function lastUpstreamRequest() {
  const lines = (await readFile(upstreamLog, 'utf8')).trim().split('\n')
  return JSON.parse(lines[lines.length - 1])
}

const messages = [{ role: 'user', content: 'Show me a.txt' }]
const tools = [{ type: 'function', function: { name: 'read_file', parameters: { type: 'object', properties: { path: { type: 'string' } } } } }]

test('non-stream answer parses', async () => {
  const resp = await client.chat.completions.create({ model: 'plain', messages })
  assert.equal(resp.object, 'chat.completion')
  assert.equal(resp.choices[0].message.content, 'hi')
  assert.equal(resp.usage.prompt_tokens, 11)
  const seen = await lastUpstreamRequest()
  assert.equal(seen.auth, 'Bearer sk-e2e-upstream')
})

test('stream parses, with the usage chunk the gateway asked for', async () => {
  const stream = await client.chat.completions.create({ model: 'stream', messages, stream: true })
  let text = ''
  let usage
  const finishes = []
  for await (const chunk of stream) {
    for (const c of chunk.choices) {
      text += c.delta?.content ?? ''
      finishes.push(c.finish_reason)
    }
    if (chunk.usage) usage = chunk.usage
  }
  assert.equal(text, 'Hello')
  assert.equal(usage?.completion_tokens, 7)
  assert.deepEqual(finishes, [null, null, 'stop'])
  const seen = await lastUpstreamRequest()
  assert.equal(JSON.parse(seen.body).stream_options.include_usage, true)
})

test('tool calls parse, whole and streamed', async () => {
  const resp = await client.chat.completions.create({ model: 'tools', messages, tools })
  const call = resp.choices[0].message.tool_calls[0]
  assert.equal(resp.choices[0].finish_reason, 'tool_calls')
  assert.equal(call.function.name, 'read_file')
  assert.deepEqual(JSON.parse(call.function.arguments), { path: 'a.txt' })

  const stream = client.chat.completions.stream({ model: 'tools', messages, tools, stream: true })
  const final = await stream.finalChatCompletion()
  const streamed = final.choices[0].message.tool_calls[0]
  assert.equal(final.choices[0].finish_reason, 'tool_calls')
  assert.equal(streamed.id, 'call_1')
  assert.deepEqual(JSON.parse(streamed.function.arguments), { path: 'a.txt' })
})
