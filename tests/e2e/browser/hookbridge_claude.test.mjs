// The real Claude Code CLI as the hook host of `kavra-deck --hook`: hand-written
// asynchronous handlers in its user settings (exec form, "args": ["--hook"])
// for five events, a `claude -p` run against a scripted loopback fake of
// /v1/messages that makes it read one file, and the spool the bridge leaves in
// the data folder: one line per event, the prompt's correction flag without
// the prompt, the tool name, the redacted last answer.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hookbridge_claude.test.mjs
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { startScriptedMessages, textOf } from './scripted_messages.mjs'
import { requireProgram, runCLI, runCleanups, until } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const cleanups = []
after(() => runCleanups(cleanups))

const prompt = 'No, that is wrong. Read notes.txt and tell me the magic word.'
const answer = 'The magic word is KAVRA-HOOK-7731, mailed by alice@example.com'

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
  // `claude -p` may end before an asynchronous Stop handler has run on a busy machine: Stop's
  // handler is the same command, waited for.
  hooks.Stop = [{ matcher: '', hooks: [{ type: 'command', command: bin, args: ['--hook'], timeout: 30 }] }]
  await writeFile(path.join(configDir, 'settings.json'), JSON.stringify({ hooks }, null, 2))

  const { url: baseURL, requests } = await startScriptedMessages((body) => reply(body, work), cleanups)

  const env = {
    ...offlineClaudeEnv({ home, baseURL, apiKey: 'sk-ant-e2e' }),
    CLAUDE_CONFIG_DIR: configDir,
    APPDATA: appdata,
    XDG_RUNTIME_DIR: run,
  }
  const got = await runCLI(claudeBin, ['-p', prompt, '--output-format', 'text', '--allowedTools', 'Read'], env, work, 120_000)
  const told = `\n--- stdout ---\n${got.stdout}\n--- stderr ---\n${got.stderr.slice(-4000)}\n--- requests ---\n${requests.map((r) => r.url).join('\n')}`
  assert.equal(got.code, 0, told)
  assert.match(got.stdout, /KAVRA-HOOK-7731/, told)

  // The handlers run asynchronously: wait for the five lines.
  const spool = path.join(appdata, 'kavra-deck', 'hook-events')
  const names = ['SessionStart', 'UserPromptSubmit', 'PostToolUse', 'Stop', 'SessionEnd']
  let spooled = []
  const events = await until('five spooled events', async () => {
    const files = (await readdir(spool)).filter((f) => f.endsWith('.jsonl')).sort()
    let text = ''
    for (const f of files) text += await readFile(path.join(spool, f), 'utf8')
    const lines = text.split('\n').filter(Boolean).map((l) => JSON.parse(l).event)
    spooled = lines.map((e) => e.hook_event_name)
    return names.every((n) => lines.some((e) => e.hook_event_name === n)) && lines
  }, 30_000, 100).catch((err) => assert.fail(`${err.message}; spooled: ${JSON.stringify(spooled)}${told}`))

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
