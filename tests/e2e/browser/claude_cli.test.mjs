// The real Claude Code CLI (@anthropic-ai/claude-code, pinned in this
// folder's lock file) through the real program's /v1/messages route to an
// OpenAI-dialect fake upstream on loopback: `claude -p` must print the answer
// to its prompt. The fake answers like a model would: when the CLI's
// instructions arrive as a user message it answers those instead.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test claude_cli.test.mjs
import http from 'node:http'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { readJSONBody, startGateway } from './gateway_harness.mjs'
import { requireProgram, runCLI, runCleanups } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const cleanups = []
const prompt = 'What is the magic word today?'
const promptAnswer = 'KAVRA-PROMPT-ANSWER-5521'
const systemAnswer = 'KAVRA-ANSWERED-THE-INSTRUCTIONS'
// How the CLI's own instructions begin: the top-level system text, and the
// environment notes it sends as a role "system" message after the prompt.
const instructions = /You are (Claude Code|an interactive|a Claude agent)|You have been invoked in the following environment/

const textOf = (content) =>
  typeof content === 'string' ? content : Array.isArray(content) ? content.map((p) => p?.text || '').join('\n') : ''

// The answer a model would give to this Chat request.
function answerFor(body) {
  const users = (body?.messages || []).filter((m) => m.role === 'user').map((m) => textOf(m.content))
  if (!users.some((t) => t.includes(prompt))) return 'ok'
  return users.some((t) => instructions.test(t)) ? systemAnswer : promptAnswer
}

function sse(model, text) {
  const c = (delta, finish = null) => ({ id: 'chatcmpl-cc', object: 'chat.completion.chunk', created: 1, model, choices: [{ index: 0, delta, finish_reason: finish }] })
  const events = [c({ role: 'assistant', content: '' }), c({ content: text }), c({}, 'stop')]
  events.push({ id: 'chatcmpl-cc', object: 'chat.completion.chunk', created: 1, model, choices: [], usage: { prompt_tokens: 9, completion_tokens: 4, total_tokens: 13 } })
  return events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: [DONE]\n\n'
}

let requests = []
let gw

before(async () => {
  const server = http.createServer(async (req, res) => {
    const body = await readJSONBody(req)
    requests.push({ url: req.url, body })
    const text = answerFor(body)
    if (body?.stream) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' })
      res.end(sse(body.model, text))
      return
    }
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify({
      id: 'chatcmpl-cc', object: 'chat.completion', created: 1, model: body?.model || '',
      choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 9, completion_tokens: 4, total_tokens: 13 },
    }))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  gw = await startGateway(requireProgram(), cleanups, `http://127.0.0.1:${server.address().port}/v1`, {
    appName: 'claude-code',
    env: { KAVRA_GATEWAY_URL: 'http://127.0.0.1:1/v1' },
  })
})

after(() => runCleanups(cleanups))

test('claude -p gets the answer to its prompt, not to its instructions', async () => {
  const home = path.join(gw.root, 'claude-user')
  const work = path.join(home, 'work')
  await mkdir(work, { recursive: true })
  const env = offlineClaudeEnv({ home, baseURL: gw.gatewayURL, apiKey: gw.token })
  const got = await runCLI(claudeBin, ['-p', prompt, '--output-format', 'text'], env, work, 120_000)
  const told = `\n--- stdout ---\n${got.stdout}\n--- stderr ---\n${got.stderr.slice(-4000)}\n--- requests ---\n${requests.map((r) => r.url + ' ' + (r.body?.model || '')).join('\n')}`
  assert.equal(got.code, 0, 'claude exit code' + told)
  assert.match(got.stdout, new RegExp(promptAnswer), 'the answer to the prompt' + told)

  const main = requests.filter((r) => r.url === '/v1/chat/completions' && answerFor(r.body) !== 'ok')
  assert.ok(main.length >= 1, 'the prompt reached the upstream' + told)
  const msgs = main.at(-1).body.messages
  assert.ok(msgs.some((m) => m.role === 'system' && instructions.test(textOf(m.content))), 'the instructions arrive as a system message')
  assert.ok(!msgs.some((m) => m.role === 'user' && instructions.test(textOf(m.content))), 'no instructions in a user message')
})
