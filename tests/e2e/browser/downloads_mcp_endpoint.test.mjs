// The download MCP endpoint of the real program with the carried engine, spoken to in plain
// HTTP and by the real Claude Code CLI: the refusals before the guard (method, Origin, token,
// content type, size), the guard's own answers, a suggested link that waits among the engine's
// captures, the argument refusals and the burst window, a forwarded task list whose link comes
// back masked, the engine's MCP switched off, the status with running and the recent
// decisions, the old token refused at once after a rotation, and `claude mcp list` connected.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test downloads_mcp_endpoint.test.mjs
import { mkdir } from 'node:fs/promises'
import net from 'node:net'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import WebSocket from 'ws'
import { requireProgram, runCLI, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const cleanups = []
after(() => runCleanups(cleanups))
const tokenItem = (token) => 'ravozizu.token.' + Buffer.from(token).toString('base64url')

// One request written byte for byte; the status, the head and the body.
function raw(port, head, body = '') {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1')
    const chunks = []
    const timer = setTimeout(() => {
      sock.destroy()
      reject(new Error(`no answer on ${port} within 60 s`))
    }, 60_000)
    sock.on('error', reject)
    sock.on('connect', () => {
      sock.write(`${head}Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n`)
      // No half-close: the server takes a closed side for a client gone away.
      sock.write(body)
    })
    sock.on('data', (d) => chunks.push(d))
    sock.on('end', () => {
      clearTimeout(timer)
      const text = Buffer.concat(chunks).toString('utf8')
      const end = text.indexOf('\r\n\r\n')
      const headText = text.slice(0, end)
      const header = (name) => new RegExp(`\\r\\n${name}: *([^\\r]*)`, 'i').exec(headText)?.[1] ?? ''
      resolve({ status: Number(text.slice(9, 12)), head: headText, header, body: text.slice(end + 4) })
    })
  })
}

// The engine agent through the bridge's /rpc, as the page reaches it.
async function engineCall(info, method, params) {
  const ws = new WebSocket(info.wsUrl, ['ravozizu.rpc.v1', tokenItem(info.token)])
  await new Promise((resolve, reject) => {
    ws.once('open', resolve)
    ws.once('error', reject)
  })
  const id = 900 + Math.floor(Math.random() * 1000)
  const answer = new Promise((resolve) => ws.on('message', (d) => {
    const m = JSON.parse(d.toString())
    if (m.id === id) resolve(m)
  }))
  ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }))
  const m = await answer
  ws.close()
  if (m.error) throw new Error(`${method}: ${m.error.message}`)
  return m.result
}

test('the endpoint on the running engine, from plain HTTP and the real CLI', async () => {
  const prepare = async ({ tmp, env }) => {
    env.LOCALAPPDATA = path.join(tmp, 'local')
    await mkdir(env.LOCALAPPDATA, { recursive: true })
  }
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
  cleanups.push(() => prog.child.stop(30_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const home = prog.env.HOME
  assert.equal((await rpc('DlEnsureEngine')).state, 'running', prog.child.describe())
  const info = await rpc('DlConnectInfo')

  const plan = await rpc('DlMcpPlan', 'claude', false)
  const token = /"Bearer (dkmcp_[A-Za-z0-9_-]{43})"/.exec(plan.changes[0].after)?.[1]
  assert.ok(token, plan.changes[0].after)
  const endpoint = /"url": "([^"]+)"/.exec(plan.changes[0].after)[1]
  const port = Number(new URL(endpoint).port)
  assert.equal(endpoint, `http://127.0.0.1:${port}/mcp`)
  assert.equal((await rpc('DlMcpApply', plan)).success, true)

  const head = (extra = '', method = 'POST') => `${method} /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${extra}`
  const bearer = `Authorization: Bearer ${token}\r\n`
  const json = 'Content-Type: application/json\r\n'
  const post = (body, tok = token) => raw(port, head(`Authorization: Bearer ${tok}\r\n${json}`), body)
  const ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
  const unauthorized = '{"error":{"code":-32001,"message":"unauthorized"},"id":null,"jsonrpc":"2.0"}'

  // Refusals before the guard; every answer says no-store.
  const cases = [
    { name: 'GET', head: head('', 'GET'), status: 405, body: 'method not allowed\n' },
    { name: 'null Origin', head: head(`Origin: null\r\n${bearer}${json}`), status: 403, body: 'forbidden\n' },
    { name: 'page Origin', head: head(`Origin: http://127.0.0.1:${port}\r\n${bearer}${json}`), status: 403, body: 'forbidden\n' },
    { name: 'no token', head: head(json), status: 401, body: unauthorized },
    { name: 'two headers', head: head(bearer + bearer + json), status: 401, body: unauthorized },
    { name: 'Basic', head: head(`Authorization: Basic ${token}\r\n${json}`), status: 401, body: unauthorized },
    { name: 'two blanks', head: head(`Authorization: Bearer  ${token}\r\n${json}`), status: 401, body: unauthorized },
    { name: 'lower-case bearer', head: head(`Authorization: bearer ${token}\r\n${json}`), status: 200, body: '{"id":1,"jsonrpc":"2.0","result":{}}' },
    { name: 'text/plain', head: head(`${bearer}Content-Type: text/plain\r\n`), status: 415, body: 'content type must be application/json\n' },
  ]
  for (const c of cases) {
    const r = await raw(port, c.head, ping)
    assert.equal(r.status, c.status, c.name)
    assert.equal(r.body, c.body, c.name)
    assert.equal(r.header('Cache-Control'), 'no-store', c.name)
    if (c.status === 405) assert.equal(r.header('Allow'), 'POST')
    if (c.status === 401) assert.equal(r.header('WWW-Authenticate'), 'Bearer realm="deck-downloads"')
  }
  const big = await post(' '.repeat(1048577))
  assert.equal(big.status, 413)
  assert.equal(big.header('Cache-Control'), 'no-store')

  // The guard's own answers.
  const note = await post('{"jsonrpc":"2.0","method":"notifications/initialized"}')
  assert.deepEqual([note.status, note.body], [202, ''])
  assert.equal((await post('{"jsonrpc":"2.0","id":1,"id":2,"method":"ping"}')).body,
    '{"error":{"code":-32600,"message":"invalid request: duplicate key in object"},"id":null,"jsonrpc":"2.0"}')
  const initReply = await post('{"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"e2e"}}}')
  const init = JSON.parse(initReply.body)
  assert.ok(init.result, `${initReply.status} ${initReply.body}`)
  assert.equal(init.result.protocolVersion, '2025-06-18')
  const tools = JSON.parse((await post('{"jsonrpc":"2.0","id":3,"method":"tools/list"}')).body).result.tools
  const names = tools.map((t) => t.name)
  assert.ok(!names.includes('rss_add') && !names.includes('rss_remove') && names.includes('rss_list'), names.join())
  const add = tools.find((t) => t.name === 'download_add')
  assert.deepEqual(Object.keys(add.inputSchema.properties).sort(), ['fileName', 'referrer', 'url'])
  assert.match(add.description, /^Suggest a download to the user\./)
  for (const t of tools) assert.equal(t.inputSchema.additionalProperties, false, t.name)

  // A suggestion waits among the captures, never as a task.
  const call = (name, args, id = 10) => post(JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } }))
  const text = async (r) => JSON.parse((await r).body).result.content.map((c) => c.text)
  assert.match((await text(call('download_add', { url: 'https://example.com/a.iso' })))[0], /^Submitted\. The link is now waiting in the Deck download center/)
  const captures = await engineCall(info, 'agent.capture.list', {})
  assert.ok(captures.some((c) => c.url === 'https://example.com/a.iso'), JSON.stringify(captures))
  const tasks = await engineCall(info, 'daemon.task.list', {})
  assert.ok(!tasks.some((t) => t.url === 'https://example.com/a.iso'))
  assert.deepEqual(await text(call('download_add', { url: 'http://127.1/x' })),
    ['Blocked by Deck: url points at this computer or a link-local address.'])
  assert.deepEqual(await text(call('download_add', { url: 'https://example.com/b.iso', segments: 4 })),
    ['Blocked by Deck: segments: download options cannot be set over MCP; the user confirms each new download in Deck. Leave it out.'])
  // Twenty within ten seconds, the first included; the next one waits.
  for (let i = 1; i < 20; i++) {
    assert.match((await text(call('download_add', { url: `https://example.com/burst-${i}.iso` })))[0], /^Submitted\./, `burst ${i}`)
  }
  assert.match((await text(call('download_add', { url: 'https://example.com/burst-20.iso' })))[0],
    /^Blocked by Deck: too many downloads at once \(limit 20 per 10 seconds\); wait about \d+ seconds\.$/)

  // A task with credentials in its link: the forwarded list masks them.
  const secretURL = `http://user:pass@127.0.0.1:9/f.bin?access_token=secret123&x=1`
  await engineCall(info, 'daemon.task.create', { request: { url: secretURL, saveDir: path.join(home, 'dl'), startPaused: true } })
  const listed = await text(call('download_list', {}))
  assert.ok(listed[0].includes('http://***@127.0.0.1:9/f.bin?access_token=***&x=1'), listed[0])
  assert.ok(!listed[0].includes('secret123'))
  assert.match(listed.at(-1), /^Note from Deck: /)

  // The real CLI connects with the entry the apply wrote.
  const cli = await runCLI(claudeBin, ['mcp', 'list'], offlineClaudeEnv({ home, baseURL: 'http://127.0.0.1:1', apiKey: 'sk-e2e' }), home, 120_000)
  assert.equal(cli.code, 0, cli.stdout + cli.stderr)
  assert.match(cli.stdout, /deck-downloads: .*Connected/, cli.stdout)

  // The engine's MCP switched off.
  await engineCall(info, 'agent.preferences.patch', { values: { mcpEnabled: false } })
  const off = await call('download_list', {})
  assert.equal(off.status, 404)
  assert.equal(off.body, '{"error":{"code":-32000,"message":"the download engine has its MCP interface switched off"},"id":null,"jsonrpc":"2.0"}')
  await engineCall(info, 'agent.preferences.patch', { values: { mcpEnabled: true } })

  // The status: running, the newest decisions with their labels.
  const st = await rpc('DlMcpStatus')
  assert.equal(st.running, true)
  assert.ok(st.recent.length > 0 && st.recent.length <= 30, String(st.recent.length))
  const last = st.recent.at(-1)
  assert.deepEqual([last.method, last.tool, last.outcome, last.reason], ['tools/call', 'download_list', 'error', 'upstream answered HTTP 404'])
  assert.ok(st.recent.some((e) => e.reason === 'rate limited'), JSON.stringify(st.recent))

  // A new token: the old one is refused from the next request on.
  assert.equal(await rpc('DlMcpRotateToken'), null)
  assert.equal((await post(ping)).status, 401)
  const fresh = /"Bearer (dkmcp_[A-Za-z0-9_-]{43})"/.exec((await rpc('DlMcpPlan', 'claude', false)).changes[0].after)[1]
  assert.equal((await post(ping, fresh)).status, 200)
})
