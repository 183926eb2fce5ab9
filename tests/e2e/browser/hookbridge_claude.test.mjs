// The real Claude Code CLI as the hook host of `kavra-deck --hook`: hand-written
// asynchronous handlers in its user settings (exec form, "args": ["--hook"])
// for five events, a `claude -p` run against a scripted loopback fake of
// /v1/messages that makes it read one file, and the spool the bridge leaves in
// the data folder: one line per event, the prompt's correction flag without
// the prompt, the tool name, the redacted last answer.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hookbridge_claude.test.mjs
import http from 'node:http'
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { readJSONBody } from './gateway_harness.mjs'
import { requireProgram, runCLI, runCleanups, until } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const cleanups = []
after(() => runCleanups(cleanups))

const prompt = 'No, that is wrong. Read notes.txt and tell me the magic word.'
const answer = 'The magic word is KAVRA-HOOK-7731, mailed by alice@example.com'

const textOf = (content) =>
  typeof content === 'string' ? content : Array.isArray(content) ? content.map((p) => p?.text || '').join('\n') : ''

// Anthropic stream events of one assistant message.
function stream(model, blocks, stopReason) {
  const ev = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`
  let out = ev('message_start', {
    message: { id: 'msg_hook', type: 'message', role: 'assistant', model, content: [], stop_reason: null, usage: { input_tokens: 9, output_tokens: 0 } },
  })
  blocks.forEach((b, index) => {
    if (b.type === 'text') {
      out += ev('content_block_start', { index, content_block: { type: 'text', text: '' } })
      out += ev('content_block_delta', { index, delta: { type: 'text_delta', text: b.text } })
    } else {
      out += ev('content_block_start', { index, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } })
      out += ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input) } })
    }
    out += ev('content_block_stop', { index })
  })
  out += ev('message_delta', { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 5 } })
  return out + ev('message_stop', {})
}

// What a model would answer: for the prompt, first a Read of notes.txt, then
// the answer once the file came back; "ok" to anything else the CLI asks.
function reply(body, work) {
  const msgs = body?.messages || []
  const asked = msgs.some((m) => m.role === 'user' && textOf(m.content).includes('magic word'))
  const last = msgs[msgs.length - 1]
  const gotFile = Array.isArray(last?.content) && last.content.some((p) => p?.type === 'tool_result')
  if (asked && gotFile) return { blocks: [{ type: 'text', text: answer }], stop: 'end_turn' }
  if (asked) {
    return {
      blocks: [{ type: 'tool_use', id: 'toolu_hook1', name: 'Read', input: { file_path: path.join(work, 'notes.txt') } }],
      stop: 'tool_use',
    }
  }
  return { blocks: [{ type: 'text', text: 'ok' }], stop: 'end_turn' }
}

test('claude -p spools SessionStart, UserPromptSubmit, PostToolUse, Stop and SessionEnd through --hook', async () => {
  const bin = requireProgram()
  const root = await mkdtemp(path.join(os.tmpdir(), 'kavra-hookbridge-'))
  cleanups.push(() => rm(root, { recursive: true, force: true }))
  const home = path.join(root, 'home')
  const work = path.join(home, 'work')
  const configDir = path.join(root, 'claude-config')
  const appdata = path.join(root, 'roam')
  const run = path.join(root, 'run')
  await mkdir(work, { recursive: true })
  await mkdir(configDir, { recursive: true })
  await mkdir(run, { recursive: true, mode: 0o700 })
  await writeFile(path.join(work, 'notes.txt'), 'magic: KAVRA-HOOK-7731\n')

  const handler = [{ matcher: '', hooks: [{ type: 'command', command: bin, args: ['--hook'], async: true, timeout: 5 }] }]
  const hooks = Object.fromEntries(['SessionStart', 'UserPromptSubmit', 'PostToolUse', 'Stop', 'SessionEnd'].map((e) => [e, handler]))
  await writeFile(path.join(configDir, 'settings.json'), JSON.stringify({ hooks }, null, 2))

  const requests = []
  const server = http.createServer(async (req, res) => {
    const body = await readJSONBody(req)
    requests.push(req.url)
    if (!req.url.startsWith('/v1/messages') || req.url.includes('count_tokens')) {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ input_tokens: 9 }))
      return
    }
    const r = reply(body, work)
    if (body?.stream) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' })
      res.end(stream(body.model, r.blocks, r.stop))
      return
    }
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify({
      id: 'msg_hook', type: 'message', role: 'assistant', model: body?.model || '',
      content: r.blocks.map((b) => (b.type === 'text' ? b : { type: 'tool_use', id: b.id, name: b.name, input: b.input })),
      stop_reason: r.stop, usage: { input_tokens: 9, output_tokens: 5 },
    }))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))

  const env = {
    ...offlineClaudeEnv({ home, baseURL: `http://127.0.0.1:${server.address().port}`, apiKey: 'sk-ant-e2e' }),
    CLAUDE_CONFIG_DIR: configDir,
    APPDATA: appdata,
    XDG_RUNTIME_DIR: run,
  }
  const got = await runCLI(claudeBin, ['-p', prompt, '--output-format', 'text', '--allowedTools', 'Read'], env, work, 120_000)
  const told = `\n--- stdout ---\n${got.stdout}\n--- stderr ---\n${got.stderr.slice(-4000)}\n--- requests ---\n${requests.join('\n')}`
  assert.equal(got.code, 0, told)
  assert.match(got.stdout, /KAVRA-HOOK-7731/, told)

  // The handlers run asynchronously: wait for the five lines.
  const spool = path.join(appdata, 'kavra-deck', 'hook-events')
  const names = ['SessionStart', 'UserPromptSubmit', 'PostToolUse', 'Stop', 'SessionEnd']
  const events = await until('five spooled events', async () => {
    const files = (await readdir(spool)).filter((f) => f.endsWith('.jsonl')).sort()
    let text = ''
    for (const f of files) text += await readFile(path.join(spool, f), 'utf8')
    const lines = text.split('\n').filter(Boolean).map((l) => JSON.parse(l).event)
    return names.every((n) => lines.some((e) => e.hook_event_name === n)) && lines
  }, 30_000, 100)

  const byName = (n) => events.find((e) => e.hook_event_name === n)
  const sessionId = byName('SessionStart').session_id
  assert.ok(sessionId, told)
  for (const e of events) {
    assert.equal(e.session_id, sessionId)
    assert.ok(Object.values(e).every((v) => typeof v === 'string'), JSON.stringify(e))
  }
  assert.equal(byName('SessionStart').cwd, work)
  assert.equal(byName('SessionStart').source, 'startup')
  const promptEvent = byName('UserPromptSubmit')
  assert.equal(promptEvent.correction, 'true')
  assert.ok(!('prompt' in promptEvent), JSON.stringify(promptEvent))
  assert.ok(!JSON.stringify(events).includes('Read notes.txt'), 'the prompt text never reaches the spool')
  assert.equal(byName('PostToolUse').tool_name, 'Read')
  assert.ok(!('tool_input' in byName('PostToolUse')))
  assert.ok(!('correction' in byName('Stop')))
  assert.equal(byName('Stop').last_assistant_message, 'The magic word is KAVRA-HOOK-7731, mailed by <email>')
  assert.ok(byName('SessionEnd').reason, JSON.stringify(byName('SessionEnd')))
})
