// The official OpenAI TypeScript SDK through the real program's gateway to an
// OpenAI-dialect fake upstream on loopback (tests/e2e/chat/fake_openai.py):
// chat.completions.create with and without a stream, and tool calls, must all
// parse as the SDK expects.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test openai_gateway_sdk.test.mjs
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import net from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import OpenAI from 'openai'
import { Child } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const bin = process.env.KAVRA_DECK_BIN || process.argv[2] || ''
const cleanups = []
let client
let upstreamLog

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

async function waitFor(fn, ms, what) {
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
  const [upPort] = await up.waitForLine(/^\d+$/, 10_000)

  const home = path.join(tmp, 'home')
  const appdata = path.join(tmp, 'appdata')
  const data = path.join(appdata, 'kavra-deck')
  await mkdir(path.join(data, 'configs'), { recursive: true, mode: 0o700 })
  const port = await freePort()
  await writeFile(path.join(data, 'gateway.json'), JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: true }))
  await writeFile(path.join(data, 'configs', 'proxy.json'),
    JSON.stringify({ apiEndpoint: `http://127.0.0.1:${upPort}/v1`, apiKey: 'sk-e2e-upstream' }))
  const shellToken = randomBytes(16).toString('hex')
  const env = {
    PATH: process.env.PATH,
    KAVRA_SHELL: 'web',
    KAVRA_SHELL_PORT: '0',
    KAVRA_SHELL_TOKEN: shellToken,
    HOME: home,
    APPDATA: appdata,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    KAVRA_HUB_URL: 'http://127.0.0.1:1',
    KAVRA_GATEWAY_URL: 'http://127.0.0.1:1/v1',
  }
  await mkdir(home, { recursive: true, mode: 0o700 })
  const program = new Child(spawn(bin, [], { cwd: tmp, env, stdio: ['ignore', 'pipe', 'pipe'] }))
  cleanups.push(async () => {
    if (!program.status) {
      program.proc.kill('SIGTERM')
      const t = setTimeout(() => program.proc.kill('SIGKILL'), 5_000)
      await program.exited
      clearTimeout(t)
    }
  })
  const [, shellURL] = await program.waitForLine(/^kavra-deck web shell: (http:\/\/127\.0\.0\.1:\d+)\//, 30_000)
  const gw = `http://127.0.0.1:${port}`
  await waitFor(async () => (await fetch(`${gw}/health`)).ok, 10_000, 'the gateway')
  const reg = await (await fetch(`${shellURL}/rpc`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${shellToken}` },
    body: JSON.stringify({ method: 'RegisterApp', args: ['sdk', '', ''] }),
  })).json()
  assert.ok(reg.result?.token, `no app token: ${JSON.stringify(reg)}${program.describe()}`)
  client = new OpenAI({ apiKey: reg.result.token, baseURL: `${gw}/v1`, maxRetries: 0, timeout: 15_000 })
})

after(async () => {
  for (const c of cleanups.reverse()) await c()
})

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
