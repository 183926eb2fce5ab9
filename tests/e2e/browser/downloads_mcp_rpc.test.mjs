// The download centre's MCP hook-up in the real program over its web shell (/rpc), with a
// private HOME and APPDATA and no engine running: the connect is busy before any bridge port
// is known; with a remembered port, Claude Code's global file gets exactly one member added,
// the token is kept sealed, rotation turns the tool stale, the journal's undo takes the entry
// out again byte for byte; Gemini CLI's file is created fresh; the apply refuses a file changed
// after its preview, a plan of another intent and a file with a comment; the end-user mode
// still builds a removal that it does not apply. Last, the real Claude Code CLI reads the
// entry the apply wrote (`claude mcp get deck-downloads`).
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test downloads_mcp_rpc.test.mjs
import { chmod, mkdir, readFile, stat, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCLI, runCleanups, shellRPC, startProgram } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const cleanups = []
after(() => runCleanups(cleanups))

const modeOf = async (file) => (await stat(file)).mode & 0o777
const port = 40000 + Math.floor(Math.random() * 20000)
const endpoint = `http://127.0.0.1:${port}/mcp`

const sideEffects = [
  '会把下载中心的本机地址和一个专用令牌写入该工具的配置文件。预览里能看到这个令牌;它只对本机有效,可在 Deck 里随时作废',
  'AI 提交的下载链接会先放进下载中心的「待确认」队列,你确认后才会开始;删除文件、设置保存位置等需要你另外授权',
  '这个工具运行时会自己改写这份配置文件。请先关闭它再点「应用」,否则这次改动可能被覆盖或与它的写入冲突;如果预览之后文件又变了,Deck 会拒绝写入并让你重新预览',
]

// Claude Code's global file, two blanks, one other server.
const claudeBefore = [
  '{',
  '  "numStartups": 7,',
  '  "mcpServers": {',
  '    "notes": {',
  '      "type": "stdio",',
  '      "command": "notes-mcp",',
  '      "args": []',
  '    }',
  '  },',
  '  "tipsHistory": {"x": 1.0, "y": 1e3}',
  '}',
  '',
].join('\n')

const start = async (prepare) => {
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
  cleanups.push(() => prog.child.stop(30_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  return { prog, rpc, home: prog.env.HOME, dataDir: path.join(prog.env.APPDATA, 'kavra-deck') }
}

test('before the engine ever ran: the connect is busy and the status lists the three tools', async () => {
  const { rpc, home } = await start()
  await assert.rejects(rpc('DlMcpPlan', 'claude', false), { message: 'DlMcpPlan: dl-busy: 下载引擎还没有运行过，MCP 地址尚未确定' })
  const st = await rpc('DlMcpStatus')
  assert.equal(st.endpoint, '')
  assert.deepEqual(
    st.tools.map((t) => [t.id, t.name, t.connected, t.stale, t.configPath]),
    [
      ['quarn', 'Quarn', false, false, path.join(home, '.quarn.json')],
      ['claude', 'Claude Code', false, false, path.join(home, '.claude.json')],
      ['gemini', 'Gemini CLI', false, false, path.join(home, '.gemini', 'settings.json')],
    ],
  )
  assert.deepEqual(st.recent, [])
})

test('with a remembered bridge port: connect, seal, refuse, rotate, undo, lock, and the real CLI reads it', async () => {
  const { rpc, home, dataDir } = await start(async ({ env, dataDir }) => {
    await mkdir(path.join(dataDir, 'download-engine'), { recursive: true })
    await writeFile(path.join(dataDir, 'download-engine', 'state.json'), JSON.stringify({ bridgePort: port }))
    await writeFile(path.join(env.HOME, '.claude.json'), claudeBefore, { mode: 0o640 })
    await chmod(path.join(env.HOME, '.claude.json'), 0o640)
  })
  const claudeFile = path.join(home, '.claude.json')
  const tokenFile = path.join(dataDir, 'download-engine', 'mcp.json')

  // The plan: one update, the input plus exactly one member after the other server.
  const plan = await rpc('DlMcpPlan', 'claude', false)
  assert.equal(plan.intent, 'dl-mcp-connect')
  assert.equal(plan.changes.length, 1)
  const [change] = plan.changes
  assert.equal(change.kind, 'update')
  assert.equal(change.path, claudeFile)
  assert.equal(change.before, claudeBefore)
  const token = /"Bearer (dkmcp_[A-Za-z0-9_-]{43})"/.exec(change.after)?.[1]
  assert.ok(token, change.after)
  const entry = `{\n      "type": "http",\n      "url": "${endpoint}",\n      "headers": {\n        "Authorization": "Bearer ${token}"\n      }\n    }`
  const cut = claudeBefore.indexOf('    }\n  },') + 5
  assert.equal(change.after, claudeBefore.slice(0, cut) + `,\n    "deck-downloads": ${entry}` + claudeBefore.slice(cut))
  assert.deepEqual(plan.sideEffects, sideEffects)

  const applied = await rpc('DlMcpApply', plan)
  assert.equal(applied.success, true, JSON.stringify(applied))
  assert.equal(await readFile(claudeFile, 'utf8'), change.after)
  assert.equal(await modeOf(claudeFile), 0o640)
  assert.equal(await modeOf(tokenFile), 0o600)
  const sealed = JSON.parse(await readFile(tokenFile, 'utf8')).sealedToken
  assert.match(sealed, /^sbx1:/)
  assert.ok(!(await readFile(tokenFile, 'utf8')).includes(token), 'the token is never on disk in the clear')
  let st = await rpc('DlMcpStatus')
  assert.equal(st.endpoint, endpoint)
  assert.deepEqual([st.tokenSet, st.running], [true, false])
  assert.deepEqual(st.tools.map((t) => [t.id, t.connected, t.stale]), [['quarn', false, false], ['claude', true, false], ['gemini', false, false]])

  // Gemini CLI without a settings file: a fresh object, no type member.
  const gemini = await rpc('DlMcpPlan', 'gemini', false)
  assert.equal(gemini.changes[0].kind, 'create')
  assert.equal(
    gemini.changes[0].after,
    `{\n  "mcpServers": {\n    "deck-downloads": {\n      "httpUrl": "${endpoint}",\n      "headers": {\n        "Authorization": "Bearer ${token}"\n      }\n    }\n  }\n}\n`,
  )
  assert.equal(gemini.sideEffects.length, 2)

  // Refusals write nothing.
  const quarnFile = path.join(home, '.quarn.json')
  await writeFile(quarnFile, '{\n  "theme": "dark"\n}\n')
  const quarn = await rpc('DlMcpPlan', 'quarn', false)
  await writeFile(quarnFile, '{\n  "theme": "light"\n}\n')
  let r = await rpc('DlMcpApply', quarn)
  assert.deepEqual([r.success, r.phase, r.planID], [false, 'validate', quarn.id])
  assert.equal(r.whatHappened, '这个工具的配置文件在预览之后又被改动了(它可能正在运行并保存了设置),为了不丢失它刚保存的内容,Deck 没有写入。')
  assert.deepEqual(r.nextSteps.map((n) => [n.label, n.action]), [['重新生成预览', 'retry']])
  assert.equal(await readFile(quarnFile, 'utf8'), '{\n  "theme": "light"\n}\n')
  r = await rpc('DlMcpApply', { ...gemini, intent: 'save-single-file' })
  assert.equal(r.whatHappened, '这不是下载中心的接入预览,没有写入任何文件。')
  r = await rpc('DlMcpApply', { ...gemini, changes: [{ ...gemini.changes[0], path: path.join(home, 'elsewhere.json') }] })
  assert.equal(r.whatHappened, '预览里包含了不属于 AI 工具 MCP 配置的文件,没有写入任何文件。')
  await mkdir(path.join(home, '.gemini'), { recursive: true })
  await writeFile(path.join(home, '.gemini', 'settings.json'), '{\n  // mine\n  "theme": "x"\n}\n')
  await assert.rejects(rpc('DlMcpPlan', 'gemini', false), {
    message: 'DlMcpPlan: 这个工具的配置文件不是标准 JSON(可能含注释或已损坏),Deck 不会擅自改写它。请先修好或备份该文件再试',
  })

  // A new token: the connected tool is stale until it connects again.
  assert.equal(await rpc('DlMcpRotateToken'), null)
  st = await rpc('DlMcpStatus')
  assert.deepEqual(st.tools.find((t) => t.id === 'claude'), { id: 'claude', name: 'Claude Code', connected: false, stale: true, configPath: claudeFile })
  const entries = await rpc('ListAuditEntries', 50, { operation: 'dl.mcp.' })
  const ops = entries.map((e) => e.operation)
  assert.ok(ops.includes('dl.mcp.rotate_token'), JSON.stringify(ops))
  const connect = entries.find((e) => e.operation === 'dl.mcp.connect')
  assert.ok(connect, JSON.stringify(entries))
  assert.equal(connect.target, 'claude')
  // Its undo takes the entry out again: the file is what it was before the connect.
  assert.equal(await rpc('UndoAuditEntry', connect.id), null)
  assert.equal(await readFile(claudeFile, 'utf8'), claudeBefore)

  // Connected again with the new token; the real CLI reads the entry the apply wrote.
  const again = await rpc('DlMcpPlan', 'claude', false)
  assert.equal((await rpc('DlMcpApply', again)).success, true)
  assert.equal((await rpc('DlMcpStatus')).tools.find((t) => t.id === 'claude').connected, true)
  const cli = await runCLI(claudeBin, ['mcp', 'get', 'deck-downloads'], offlineClaudeEnv({ home, baseURL: 'http://127.0.0.1:1', apiKey: 'sk-e2e' }), home, 90_000)
  assert.equal(cli.code, 0, cli.stdout + cli.stderr)
  assert.match(cli.stdout, /Scope: User config/)
  assert.match(cli.stdout, /Type: http/)
  assert.ok(cli.stdout.includes(`URL: ${endpoint}`), cli.stdout)

  // The end-user mode: a removal is still planned, but nothing is applied.
  await writeFile(path.join(dataDir, 'app-settings.json'), '{"appMode":"enduser"}\n')
  await assert.rejects(rpc('DlMcpPlan', 'claude', false), { message: 'DlMcpPlan: dl-locked: 下载中心在该模式下不可用' })
  const removal = await rpc('DlMcpPlan', 'claude', true)
  assert.equal(removal.changes.length, 1)
  assert.ok(!removal.changes[0].after.includes('deck-downloads'))
  const onDisk = await readFile(claudeFile, 'utf8')
  r = await rpc('DlMcpApply', removal)
  assert.deepEqual([r.success, r.whatHappened, r.whatExpected ?? ''], [false, 'dl-locked: 下载中心在该模式下不可用', ''])
  assert.equal(await readFile(claudeFile, 'utf8'), onDisk)
  await assert.rejects(rpc('DlMcpStatus'), { message: 'DlMcpStatus: dl-locked: 下载中心在该模式下不可用' })
})
