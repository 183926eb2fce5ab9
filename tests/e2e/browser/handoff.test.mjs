// The hand-off of an indexed session to another tool, against the real program over /rpc:
// with the real Claude Code CLI (the pinned npm package) answering through a loopback fake
// Anthropic server, then with the fake agent for a cancelled build, the terminal launch (a
// stub terminal that records what it ran) and the Conversations page in headless Chromium.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck FAKE_AGENT_BIN=<build>/tests/e2e/fakeagent/fakeagent \
//     node --test handoff.test.mjs
import http from 'node:http'
import { existsSync } from 'node:fs'
import { chmod, mkdir, readdir, readFile, rm, symlink, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { createRequire } from 'node:module'
import { randomUUID } from 'node:crypto'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  browserPath, clickWhenReady, listenEvents, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until,
} from './harness.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const fakeAgent = process.env.FAKE_AGENT_BIN || ''
const pageMs = 60_000
const lead = '> 这是从另一助手工具的会话接力过来的上下文'
const secret = 'SECRET-TOOL-OUTPUT-5521'
const disallowed = ['Bash', 'Edit', 'Write', 'MultiEdit', 'NotebookEdit', 'Read', 'Glob', 'Grep', 'WebFetch', 'WebSearch', 'Task', 'TodoWrite']

const textOf = (c) => (typeof c === 'string' ? c : Array.isArray(c) ? c.map((p) => p?.text || '').join('\n') : '')
const line = (o) => JSON.stringify(o) + '\n'

// One Claude Code session in <home>/.claude/projects: two prompts, two replies, a tool call
// whose output (a secret) comes back in a user line.
async function laySession(home, cwd) {
  const id = randomUUID()
  const dir = path.join(home, '.claude', 'projects', cwd.replaceAll('/', '-'))
  await mkdir(dir, { recursive: true })
  const at = (s) => `2025-05-01T10:00:${String(s).padStart(2, '0')}Z`
  const base = { sessionId: id, cwd }
  const file = path.join(dir, `${id}.jsonl`)
  await writeFile(file, [
    line({ ...base, type: 'user', uuid: 'u1', timestamp: at(1), message: { role: 'user', content: '把登录页改成深色主题' } }),
    line({ ...base, type: 'assistant', uuid: 'a1', timestamp: at(2), message: { role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: '好的,我先看 login.vue' }, { type: 'tool_use', id: 't1', name: 'Read', input: { file_path: `${cwd}/login.vue` } }] } }),
    line({ ...base, type: 'user', uuid: 'u2', timestamp: at(3), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 't1', content: `${secret} const theme = 'light'` }] } }),
    line({ ...base, type: 'assistant', uuid: 'a2', timestamp: at(4), message: { role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: '已改成深色,还差按钮颜色' }] } }),
    line({ ...base, type: 'user', uuid: 'u3', timestamp: at(5), message: { role: 'user', content: '按钮用蓝色' } }),
  ].join(''))
  return file
}

// Every *.jsonl under the Claude projects folder of home.
async function transcripts(home) {
  const root = path.join(home, '.claude', 'projects')
  const out = []
  for (const d of existsSync(root) ? await readdir(root) : []) {
    for (const f of await readdir(path.join(root, d)).catch(() => [])) if (f.endsWith('.jsonl')) out.push(path.join(d, f))
  }
  return out
}

const promptFiles = async (dir) => (await readdir(dir)).filter((f) => /^distill-sys-.*\.txt$/.test(f))

function fakeAnthropic(cleanups) {
  const requests = []
  const reply = `好的,简报如下:\n\`\`\`markdown\n> 接力上下文(来自 Claude Code)\n\n## 目标\n登录页深色主题\n\n## 未完成与下一步\n- 按钮改蓝色\n\`\`\`\n希望对你有帮助!`
  const server = http.createServer((req, res) => {
    let raw = ''
    req.setEncoding('utf8').on('data', (d) => (raw += d))
    req.on('end', () => {
      let body = null
      try { body = raw ? JSON.parse(raw) : null } catch { body = null }
      requests.push({ url: req.url, body })
      if (req.method === 'POST' && req.url.startsWith('/v1/messages/count_tokens')) {
        res.writeHead(200, { 'Content-Type': 'application/json' })
        return res.end(JSON.stringify({ input_tokens: 12 }))
      }
      if (req.method !== 'POST' || !req.url.startsWith('/v1/messages')) {
        res.writeHead(404, { 'Content-Type': 'application/json' })
        return res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not here' } }))
      }
      const model = body?.model || 'claude-e2e'
      const msg = { id: 'msg_h', type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 12, output_tokens: 1 } }
      if (body?.stream) {
        const ev = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`
        res.writeHead(200, { 'Content-Type': 'text/event-stream' })
        return res.end([
          ev('message_start', { message: msg }),
          ev('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
          ev('content_block_delta', { index: 0, delta: { type: 'text_delta', text: reply } }),
          ev('content_block_stop', { index: 0 }),
          ev('message_delta', { delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 40 } }),
          ev('message_stop', {}),
        ].join(''))
      }
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ ...msg, content: [{ type: 'text', text: reply }], stop_reason: 'end_turn', usage: { input_tokens: 12, output_tokens: 40 } }))
    })
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    cleanups.push(() => new Promise((done) => server.close(done)))
    resolve({ url: `http://127.0.0.1:${server.address().port}`, requests })
  }))
}

test('a brief from the real claude through a loopback fake model', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const fake = await fakeAnthropic(cleanups)
    let file = ''
    let tmpdir = ''
    const { url, env } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env }) => {
      const fakebin = path.join(tmp, 'fakebin')
      await mkdir(fakebin, { recursive: true })
      await symlink(claudeBin, path.join(fakebin, 'claude'))
      tmpdir = path.join(tmp, 'tmpdir')
      await mkdir(tmpdir, { recursive: true })
      const proj = path.join(tmp, 'proj')
      await mkdir(proj, { recursive: true })
      file = await laySession(env.HOME, proj)
      Object.assign(env, {
        PATH: `${fakebin}:${env.PATH}`,
        TMPDIR: tmpdir,
        ANTHROPIC_BASE_URL: fake.url,
        ANTHROPIC_API_KEY: 'sk-ant-e2e-handoff',
        ANTHROPIC_MODEL: 'claude-e2e',
        ANTHROPIC_SMALL_FAST_MODEL: 'claude-e2e-small',
        DISABLE_AUTOUPDATER: '1',
        DISABLE_TELEMETRY: '1',
        DISABLE_ERROR_REPORTING: '1',
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
        HTTPS_PROXY: 'http://127.0.0.1:1',
        HTTP_PROXY: 'http://127.0.0.1:1',
        NO_PROXY: '127.0.0.1,localhost',
      })
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    await rpc('ReindexConversations')
    const before = await transcripts(env.HOME)
    const brief = await rpc('HandoffBuild', file, '')
    const told = `\n--- requests ---\n${fake.requests.map((r) => r.url).join('\n')}\n--- brief ---\n${JSON.stringify(brief)}`
    assert.ok(brief.markdown.startsWith(lead + '\n\n## 目标\n登录页深色主题'), 'the cleaned brief' + told)
    assert.doesNotMatch(brief.markdown, /希望/)
    assert.equal(brief.sourceTool, 'claude')
    assert.ok(brief.chars > 0)
    assert.equal(brief.truncated, false)
    assert.ok(brief.filePath.startsWith(path.join(env.APPDATA, 'kavra-deck', 'handoff') + '/'), brief.filePath)
    assert.equal(await readFile(brief.filePath, 'utf8'), brief.markdown)

    const main = fake.requests.filter((r) => textOf(r.body?.system).includes('跨工具接力'))
    assert.ok(main.length >= 1, 'the fixed system prompt reached the model' + told)
    const sent = main[0].body.messages.filter((m) => m.role === 'user').map((m) => textOf(m.content)).join('\n')
    assert.match(sent, /工作目录:/)
    assert.match(sent, /\[用户\] 把登录页改成深色主题/)
    assert.match(sent, /\[用户\] 按钮用蓝色/)
    assert.ok(!sent.includes(secret), 'no tool output in the excerpt')
    const tools = (main[0].body.tools || []).map((t) => t.name)
    for (const name of disallowed) assert.ok(!tools.includes(name), `${name} is not offered to the model (${tools.join(',')})`)

    assert.deepEqual(await transcripts(env.HOME), before, 'the run left no transcript of its own')
    assert.deepEqual(await promptFiles(tmpdir), [], 'no system prompt file is left')
  } finally {
    await runCleanups(cleanups)
  }
})

test('cancel, launch and the Conversations page with the fake agent', async (t) => {
  if (!fakeAgent) {
    t.skip('FAKE_AGENT_BIN is not set')
    return
  }
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    let file = ''
    let proj = ''
    let scenario = ''
    let agentLog = ''
    let record = ''
    const { url, env, tmp, child } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env }) => {
      const fakebin = path.join(tmp, 'fakebin')
      await mkdir(fakebin, { recursive: true })
      scenario = path.join(tmp, 'scenario')
      agentLog = path.join(tmp, 'agent.log')
      record = path.join(tmp, 'term')
      // The scenario is read per run, so one program serves every step.
      await writeFile(path.join(fakebin, 'claude'), `#!/bin/sh\nFAKE_AGENT_SCENARIO=$(cat '${scenario}' 2>/dev/null) exec '${fakeAgent}' "$@"\n`)
      await writeFile(path.join(fakebin, 'codex'), '#!/bin/sh\necho codex\n')
      await writeFile(path.join(fakebin, 'stub-term'), `#!/bin/sh\nprintf '%s\\n' "$@" >'${record}.argv'\npwd >'${record}.cwd'\n`)
      for (const f of ['claude', 'codex', 'stub-term']) await chmod(path.join(fakebin, f), 0o755)
      proj = path.join(tmp, 'proj')
      await mkdir(proj, { recursive: true })
      file = await laySession(env.HOME, proj)
      Object.assign(env, { PATH: `${fakebin}:${env.PATH}`, TERMINAL: 'stub-term', FAKE_AGENT_LOG: agentLog })
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const events = await listenEvents(url, env.KAVRA_SHELL_TOKEN, cleanups)
    // Events wait for a page that says it is ready.
    await fetch(`${new URL(url).origin}/emit`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${env.KAVRA_SHELL_TOKEN}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ event: 'frontend:ready' }),
    })
    await rpc('ReindexConversations')

    // A build that never gets an answer, cancelled from a second call.
    await writeFile(scenario, 'hang')
    const building = rpc('HandoffBuild', file, '').then(() => 'answered', (err) => err.message)
    const pids = await until('the agent to start', async () => {
      const text = existsSync(agentLog) ? await readFile(agentLog, 'utf8') : ''
      const lines = text.split('\n').filter(Boolean).map((l) => JSON.parse(l))
      const pid = lines.find((l) => l.pid)?.pid
      const grand = lines.find((l) => l.grandchild)?.grandchild
      return pid && grand && lines.some((l) => l.stdin) ? [pid, grand] : null
    }, pageMs)
    await rpc('HandoffCancel', file.toUpperCase())
    assert.equal(await building, 'HandoffBuild: cancelled: 已取消生成')
    const alive = (pid) => { try { process.kill(pid, 0); return true } catch { return false } }
    await until('the agent and its child to end', () => pids.every((p) => !alive(p)), pageMs)
    assert.deepEqual((await transcripts(env.HOME)).filter((f) => f.includes('-work')), [], 'the cancelled run left no transcript')

    // The launch of another tool in the session's folder, and an unknown target.
    await rpc('HandoffLaunch', ' CODEX ', proj)
    await until('the stub terminal to run', () => existsSync(`${record}.cwd`), pageMs)
    assert.equal((await readFile(`${record}.cwd`, 'utf8')).trim(), proj)
    assert.match(await readFile(`${record}.argv`, 'utf8'), /codex/)
    await until('the handoff:launched event', () => /handoff:launched[\s\S]*"codex"/.test(events.text), pageMs)
    await assert.rejects(rpc('HandoffLaunch', 'vim', proj), { message: 'HandoffLaunch: not-found: 未知的接力目标 "vim"' })

    // The page: pick the session, build with the echoing agent, launch codex.
    await writeFile(scenario, '')
    await rm(`${record}.cwd`)
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('会话', { exact: true }).click({ timeout: pageMs })
    const row = page.locator('[data-testid^="conversation-row-claude-"]').first()
    await row.click({ timeout: pageMs })
    await clickWhenReady(page.locator('[data-testid="conversation-handoff"]'))
    await page.locator('[data-testid="handoff-target-codex"] input:checked').waitFor({ state: 'attached', timeout: pageMs })
    assert.match((await page.locator('[data-testid="handoff-target-claude"]').textContent()) ?? '', /来源/)
    await clickWhenReady(page.locator('[data-testid="handoff-build"]'))
    const editor = page.locator('[data-testid="handoff-editor"] textarea')
    try {
      await until('the brief in the editor', async () => (await editor.inputValue({ timeout: 5_000 })).startsWith(lead), pageMs)
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    assert.match(await editor.inputValue(), /echo: 工作目录:/)
    await page.locator('[data-testid="handoff-chars"]').waitFor({ timeout: pageMs })
    await clickWhenReady(page.locator('[data-testid="handoff-launch"]'))
    await until('the stub terminal to run again', () => existsSync(`${record}.cwd`), pageMs)
    assert.equal((await readFile(`${record}.cwd`, 'utf8')).trim(), proj)
    await page.locator('[data-testid="handoff-notice"]').waitFor({ timeout: pageMs })
  } finally {
    await runCleanups(cleanups)
  }
})
