// The real Claude Code CLI (@anthropic-ai/claude-code, pinned in this folder's
// lock file) run by the assistant runner (agent_turn, a small driver of
// Start) for one turn: plan mode, our session id, a budget and an appended
// system-prompt file, its prompt sent as a stream-json stdin line. The model
// is a loopback fake Anthropic Messages server. The CLI must accept that
// command line, answer the stdin line, and every Event must come out of its
// own output lines and session transcript.
//
//   AGENT_TURN_BIN=<build>/tests/e2e/agent_turn node --test assist_claude.test.mjs
import http from 'node:http'
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { createRequire } from 'node:module'
import { randomUUID } from 'node:crypto'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { runCLI, runCleanups } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const driver = process.env.AGENT_TURN_BIN || ''
const cleanups = []
const prompt = 'Say the launch word for the plan.'
const answer = 'KAVRA-ASSIST-PLAN-7731'
const systemMarker = 'KAVRA-APPENDED-SYSTEM-PROMPT-4410'

const textOf = (content) =>
  typeof content === 'string' ? content : Array.isArray(content) ? content.map((p) => p?.text || '').join('\n') : ''

// One Messages answer, streamed or whole.
function messageSSE(model, text) {
  const ev = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`
  return [
    ev('message_start', { message: { id: 'msg_assist', type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 12, output_tokens: 1 } } }),
    ev('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
    ev('content_block_delta', { index: 0, delta: { type: 'text_delta', text } }),
    ev('content_block_stop', { index: 0 }),
    ev('message_delta', { delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 6 } }),
    ev('message_stop', {}),
  ].join('')
}

let requests = []
let baseURL
let root

before(async () => {
  const server = http.createServer((req, res) => {
    let raw = ''
    req.setEncoding('utf8').on('data', (d) => (raw += d))
    req.on('end', () => {
      let body = null
      try { body = raw ? JSON.parse(raw) : null } catch { body = null }
      requests.push({ url: req.url, body })
      if (req.method === 'POST' && req.url.startsWith('/v1/messages/count_tokens')) {
        res.writeHead(200, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify({ input_tokens: 12 }))
        return
      }
      if (req.method !== 'POST' || !req.url.startsWith('/v1/messages')) {
        res.writeHead(404, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not here' } }))
        return
      }
      const users = (body?.messages || []).filter((m) => m.role === 'user').map((m) => textOf(m.content))
      const text = users.some((t) => t.includes(prompt)) ? answer : 'ok'
      const model = body?.model || 'claude-e2e'
      if (body?.stream) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' })
        res.end(messageSSE(model, text))
        return
      }
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ id: 'msg_assist', type: 'message', role: 'assistant', model, content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null, usage: { input_tokens: 12, output_tokens: 6 } }))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  baseURL = `http://127.0.0.1:${server.address().port}`
  root = await mkdtemp(path.join(os.tmpdir(), 'assist-claude-'))
  cleanups.push(() => rm(root, { recursive: true, force: true }))
})

after(() => runCleanups(cleanups))

test('the real claude completes a plan-mode turn started by the runner', async (t) => {
  if (!driver) {
    t.skip('AGENT_TURN_BIN is not set')
    return
  }
  const home = path.join(root, 'home')
  const work = path.join(root, 'work')
  await mkdir(work, { recursive: true })
  const sysFile = path.join(root, 'assist-sys-1.txt')
  await writeFile(sysFile, `Always mention ${systemMarker} when you plan.\n`)
  const sessionId = randomUUID()
  const env = offlineClaudeEnv({ home, baseURL, apiKey: 'sk-ant-e2e-assist' })
  const got = await runCLI(driver, [claudeBin, work, sessionId, sysFile, '0.5', prompt], env, work, 150_000)
  const told = `\n--- stdout ---\n${got.stdout}\n--- stderr ---\n${got.stderr.slice(-4000)}\n--- requests ---\n${requests.map((r) => r.url + ' ' + (r.body?.model || '')).join('\n')}`
  const lines = got.stdout.split('\n').filter((l) => l.trim() !== '')
  const events = lines.slice(0, -1).map((l) => JSON.parse(l))
  const summary = JSON.parse(lines.at(-1) || '{}')
  assert.equal(got.code, 0, 'the turn ended with a successful result' + told)

  const init = events.find((e) => e.kind === 'init')
  assert.ok(init, 'an init Event' + told)
  assert.equal(init.sessionId, sessionId, 'the CLI took our session id')
  assert.equal(init.mode, 'plan', 'the CLI runs in plan mode')
  const texts = events.filter((e) => e.kind === 'text').map((e) => e.text)
  assert.ok(texts.some((t) => t.includes(answer)), 'the answer to the stdin prompt arrived as a text Event' + told)
  const result = events.find((e) => e.kind === 'result')
  assert.ok(result, 'a result Event' + told)
  assert.equal(result.sessionId, sessionId)
  assert.ok(!result.isError, 'the result is no error' + told)
  assert.ok(result.turns >= 1, 'the result counts its turns')
  assert.ok(events.every((e) => e.at === '0001-01-01T00:00:00Z' && e.threadId === '' && e.seq === 0), 'live Events carry no time, thread or position')
  assert.equal(summary.exitError, '', 'the CLI ended cleanly once its input closed' + told)

  // The prompt went as a user message, the appended file reached the system prompt.
  const main = requests.filter((r) => r.url.startsWith('/v1/messages') && (r.body?.messages || []).some((m) => m.role === 'user' && textOf(m.content).includes(prompt)))
  assert.ok(main.length >= 1, 'the stdin prompt reached the model' + told)
  const system = main.map((r) => textOf(r.body.system)).join('\n')
  assert.ok(system.includes(systemMarker), 'the appended system-prompt file is in the system prompt' + told)

  // The CLI's own transcript of the session reads back as the prompt and the answer.
  assert.ok(summary.transcriptEvents >= 2, 'the transcript gave Events' + told)
  assert.match(summary.transcriptKinds, /user/, 'the typed prompt is in the transcript')
  assert.match(summary.transcriptKinds, /text/, 'the answer is in the transcript')
})
