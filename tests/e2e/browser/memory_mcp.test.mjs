// `kavra-deck --memory-mcp`, the memory bridge the coding tools start from their MCP settings,
// as its real clients see it: the protocol over standard input and output, the remember and
// forget suggestions queued in memory-pending, the read-only tools forwarded to the loopback
// Recallo test server found through sidecar.json and the port file (after its health proof),
// and the real Gemini CLI listing the bridge as a connected MCP server.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test memory_mcp.test.mjs
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCLI, runCleanups } from './harness.mjs'
import { memoryDir, newAPIKey, pendingDir, sealWithProgram, startBridge, startRecalloServer, writeSidecarState } from './memory_harness.mjs'

const require = createRequire(import.meta.url)
const geminiJS = path.join(path.dirname(require.resolve('@google/gemini-cli/package.json')), 'bundle', 'gemini.js')

const notRunning = '记忆服务未运行：请在 Deck 的「设置 → 个人记忆」里启动它。(The memory service is not running; start it from Deck, Settings, Personal memory.)'
const submitted = '已提交，等待用户在 Deck 里确认。(Submitted. It only takes effect after the user confirms it in Deck.)'
const toolNames = ['conversation_search', 'recent_chats', 'memory_view', 'memory_remember', 'memory_forget']

const cleanups = []
let bin
let env
let key
let sealed

before(async () => {
  bin = requireProgram()
  key = newAPIKey()
  ;({ env, sealed: [sealed] } = await sealWithProgram(bin, cleanups, [key]))
})

after(() => runCleanups(cleanups))

const textOf = (answer) => answer.result?.content?.[0]?.text

test('initialize, ping, tools/list and notifications; the end of input ends it with 0', async () => {
  const b = startBridge(bin, env, cleanups)
  b.send({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2099-01-01', capabilities: {}, clientInfo: { name: 't', version: '1' } } })
  const init = await b.answer(0)
  assert.deepEqual(init.result, {
    capabilities: { tools: { listChanged: false } },
    protocolVersion: '2025-06-18',
    serverInfo: { name: 'kavra-memory', version: '1' },
  })
  b.send({ jsonrpc: '2.0', method: 'notifications/initialized' })
  b.send({ jsonrpc: '2.0', id: 'p1', method: 'ping' })
  await b.answer('p1')
  assert.ok(b.lines.includes('{"jsonrpc":"2.0","id":"p1","result":{}}'), b.lines.join('\n'))
  b.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' })
  const list = await b.answer(2)
  assert.deepEqual(list.result.tools.map((t) => t.name), toolNames)
  assert.deepEqual(Object.keys(list.result.tools[0]), ['name', 'description', 'inputSchema', 'annotations'])
  assert.deepEqual(list.result.tools[0].inputSchema.required, ['query'])
  assert.equal(list.result.tools[3].annotations.readOnlyHint, false)
  const status = await b.end()
  assert.deepEqual(status, { code: 0, signal: null })
  // One line per request with an id; the notification got none.
  assert.deepEqual(b.messages().map((m) => m.id), [0, 'p1', 2])
})

test('remember queues one trimmed suggestion, the same again nothing more, and the 51st drops the oldest', async () => {
  const b = startBridge(bin, env, cleanups)
  const first = await b.call('r0', 'memory_remember', { text: '   Prefers bun over npm for frontend work.  \n' })
  assert.equal(textOf(first), submitted)
  assert.equal(first.result.isError, false)
  const files = await readdir(pendingDir(env))
  assert.equal(files.length, 1)
  const stored = JSON.parse(await readFile(path.join(pendingDir(env), files[0]), 'utf8'))
  assert.equal(stored.text, 'Prefers bun over npm for frontend work.')
  assert.equal(stored.kind, 'remember')
  assert.equal(`${stored.id}.json`, files[0])

  const again = await b.call('r1', 'memory_remember', { text: 'Prefers bun over npm for frontend work.' })
  assert.equal(textOf(again), submitted)
  assert.deepEqual(await readdir(pendingDir(env)), files)

  // Fifty more, one at a time so that their times are in order: the first one goes.
  for (let i = 0; i < 50; i++) {
    const a = await b.call(`n${i}`, i % 2 ? 'memory_forget' : 'memory_remember', { text: `note ${i}` })
    assert.equal(a.result.isError, false, JSON.stringify(a))
  }
  const left = await readdir(pendingDir(env))
  assert.equal(left.length, 50)
  assert.ok(!left.includes(files[0]), 'the oldest proposal was dropped')
  const texts = await Promise.all(left.map(async (f) => JSON.parse(await readFile(path.join(pendingDir(env), f), 'utf8')).text))
  assert.deepEqual(texts.sort(), Array.from({ length: 50 }, (_, i) => `note ${i}`).sort())
  assert.equal((await b.end()).code, 0)
})

test('refusals of malformed messages, and the line limit', async () => {
  const limit = 8 * 1024 * 1024
  const padded = (id, size) => {
    const head = `{"jsonrpc":"2.0","id":"${id}","method":"ping","pad":"`
    return head + 'x'.repeat(size - head.length - 2) + '"}'
  }
  const b = startBridge(bin, env, cleanups)
  const cases = [
    ['{"jsonrpc":"2.0","id":1,"ID":1,"method":"ping"}', '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: the message has the ambiguous key \\"ID\\" (only \\"id\\" is accepted)"}}'],
    ['{"jsonrpc":"2.0","id":1,"id":2,"method":"ping"}', '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: duplicate key \\"id\\""}}'],
    ['{"jsonrpc":"1.0","id":1,"method":"ping"}', '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: \\"jsonrpc\\" must be \\"2.0\\""}}'],
    ['{"jsonrpc":"2.0","id":true,"method":"ping"}', '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: id must be a string or a number"}}'],
    ['[{"jsonrpc":"2.0","id":1,"method":"ping"}]', '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"JSON-RPC batch requests are not supported"}}'],
    [`{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"${'t'.repeat(70)}"}}`,
      `{"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"tool \\"${'t'.repeat(64)}…\\" is not available through the Deck memory bridge (three read-only tools and two local proposal tools only)"}}`],
    // Its line feed makes it exactly the limit: answered.
    [padded('at-limit', limit - 1), '{"jsonrpc":"2.0","id":"at-limit","result":{}}'],
    // One byte more is refused, and the next line is read as usual.
    [padded('over', limit), `{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message exceeds ${limit} bytes"}}`],
    ['{"jsonrpc":"2.0","id":"after","method":"ping"}', '{"jsonrpc":"2.0","id":"after","result":{}}'],
  ]
  for (const [line] of cases) b.send(line)
  assert.equal((await b.end(60_000)).code, 0)
  // Answers may leave in another order than the lines came.
  assert.deepEqual([...b.lines].sort(), cases.map(([, want]) => want).sort())
})

test('read-only tools go to the memory server after its proof, and fail as tool results when it cannot be trusted', async () => {
  const dir = memoryDir(env)
  const server = await startRecalloServer(cleanups, dir, key, { RECALLO_TEST_MCP_SSE: '1' })
  await writeSidecarState(dir, { sealed_api_key: sealed })
  const item = await server.api('POST', '/api/v1/personal/items', {}, { section: 'preferences', name: 'package manager', description: '', body: 'bun over npm' })
  assert.equal(item.status, 200)

  const b = startBridge(bin, env, cleanups)
  b.send({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-03-26' } })
  await b.answer(0)
  b.send('{"jsonrpc":"2.0","id":"v1","method":"tools/call","params":{"name":"memory_view","arguments": { "project" : "/w/app" }}}')
  const viewed = await b.answer('v1')
  assert.match(textOf(viewed), /bun over npm/)
  // The server's two events, a notification and the answer, came out as two lines.
  const relayed = b.messages().slice(1)
  assert.equal(relayed.length, 2, b.lines.join('\n'))
  assert.equal(relayed[0].method, 'notifications/message')
  assert.equal(relayed[1].id, 'v1')

  const seen = (await server.requests()).filter((r) => r.path === '/health' || r.path === '/mcp')
  assert.deepEqual(seen.map((r) => `${r.method} ${r.path}`), ['GET /health', 'POST /mcp'])
  assert.match(seen[0].query, /^nonce=[0-9a-f]{32}$/)
  assert.equal(seen[0].headers.authorization, undefined)
  const post = seen[1]
  assert.equal(post.headers.authorization, `Bearer ${key}`)
  assert.equal(post.headers['mcp-protocol-version'], '2025-03-26')
  assert.equal(post.headers.accept, 'application/json, text/event-stream')
  assert.equal(post.body, '{"jsonrpc":"2.0","id":"v1","method":"tools/call","params":{"name":"memory_view","arguments":{"project":"/w/app"}}}')

  // A server that proves another key is not ours: nothing is sent to it.
  await server.switches({ wrong_proof: true, mcp_sse: false })
  const refused = await b.call('v2', 'recent_chats', {})
  assert.equal(textOf(refused), notRunning)
  assert.equal(refused.result.isError, true)
  assert.equal(refused.error, undefined)
  assert.equal((await server.requests()).filter((r) => r.path === '/mcp').length, 1)

  // With the proof right again a JSON answer is one line.
  await server.switches({ wrong_proof: false })
  const listed = await b.call('v3', 'recent_chats', { limit: 5 })
  assert.equal(listed.result.isError, false)

  // No server running behind the port file.
  await server.stop()
  const gone = await b.call('v4', 'conversation_search', { query: 'bun' })
  assert.equal(textOf(gone), notRunning)
  assert.equal(gone.result.isError, true)
  assert.equal((await b.end()).code, 0)
  assert.match(b.child.stderr, /\[kavra-memory-mcp\] sidecar health check failed: recallo: the health response proof does not match/)
  assert.ok(!b.child.stderr.includes(key), 'the key stays out of the log')
})

test('the real Gemini CLI lists kavra-recallo as connected', async () => {
  const home = path.join(env.HOME, 'gemini-home')
  const work = path.join(home, 'work', 'app')
  await mkdir(work, { recursive: true })
  await mkdir(path.join(home, '.gemini'), { recursive: true })
  await writeFile(path.join(home, '.gemini', 'settings.json'), JSON.stringify({
    mcpServers: { 'kavra-recallo': { command: bin, args: ['--memory-mcp'] } },
    telemetry: { enabled: false },
    privacy: { usageStatisticsEnabled: false },
  }, null, 2))
  await writeFile(path.join(home, '.gemini', 'trustedFolders.json'), JSON.stringify({ [work]: 'TRUST_FOLDER' }))
  const run = await runCLI(process.execPath, [geminiJS, 'mcp', 'list'], {
    PATH: process.env.PATH,
    HOME: home,
    APPDATA: env.APPDATA,
    XDG_CONFIG_HOME: env.XDG_CONFIG_HOME,
    XDG_DATA_HOME: env.XDG_DATA_HOME,
    NO_COLOR: '1',
    GEMINI_CLI_NO_RELAUNCH: 'true',
    // Nothing leaves the machine.
    HTTPS_PROXY: 'http://127.0.0.1:1',
    HTTP_PROXY: 'http://127.0.0.1:1',
    ALL_PROXY: 'http://127.0.0.1:1',
    NO_PROXY: '127.0.0.1,localhost',
  }, work, 120_000)
  const out = run.stdout + run.stderr
  assert.equal(run.code, 0, out)
  assert.match(out, new RegExp(`kavra-recallo: ${bin.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} --memory-mcp \\(stdio\\) - Connected`), out)
})
