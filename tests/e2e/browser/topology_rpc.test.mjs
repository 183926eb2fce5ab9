// The topology map of the real program over the web shell's /rpc: a stand-in `claude` on PATH,
// the gateway configured on a free port and stopped, the hub and the four AI providers at
// loopback servers (one answering, one refusing), then the gateway started, the end-user mode
// without a hub and a hub answering 503.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test topology_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { runCleanups } from './harness.mjs'
import { startStatusServer, startTopologyProgram } from './topology_fakes.mjs'

const node = (s, id) => s.nodes.find((n) => n.id === id)
const edge = (s, from, to) => s.edges.find((e) => e.from === from && e.to === to)

test('topology snapshot over /rpc', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const p = await startTopologyProgram(cleanups)
  const { rpc, port } = p

  let s = await rpc('GetTopologySnapshot')
  assert.equal(s.mode, 'personal')
  // Render order: the tools by id, the fixed middle, then the providers by id.
  const ids = s.nodes.map((n) => n.id)
  const tools = ids.filter((id) => id.startsWith('tool:'))
  assert.ok(tools.includes('tool:claude'), JSON.stringify(ids))
  assert.deepEqual(tools, [...tools].sort())
  assert.deepEqual(ids.slice(tools.length), [
    'gateway', 'proxy', 'auth', 'hub',
    'provider:anthropic', 'provider:deepseek', 'provider:gemini', 'provider:openai',
  ])

  const gw = node(s, 'gateway')
  assert.deepEqual([gw.status, gw.detail, gw.hint, gw.fixAction, gw.badge],
    ['down', '已停止', '点击启动网关', 'start-gateway', `:${port}`])
  const hub = node(s, 'hub')
  assert.deepEqual([hub.status, hub.label, hub.detail], ['ok', 'Kavra Hub', p.hub.url])
  assert.ok(p.hub.seen.some((r) => r.method === 'HEAD' && r.agent === 'kavra-deck-topology/1.0'), JSON.stringify(p.hub.seen))
  assert.deepEqual([node(s, 'provider:anthropic').status, node(s, 'provider:anthropic').detail], ['ok', '可直连'])
  assert.deepEqual([node(s, 'provider:openai').status, node(s, 'provider:openai').detail], ['down', '不可达'])
  assert.equal(node(s, 'provider:openai').facts.find((f) => f.key === 'route').value, 'unreachable')
  assert.deepEqual([node(s, 'auth').status, node(s, 'auth').fixAction], ['notconfigured', 'login'])

  const claude = node(s, 'tool:claude')
  assert.equal(claude.label, 'Claude Code')
  assert.equal(claude.status, 'ok', JSON.stringify(claude))
  assert.equal(claude.badge, '2.1.0')
  assert.deepEqual(edge(s, 'tool:claude', 'gateway'),
    { from: 'tool:claude', to: 'gateway', credential: 'config', status: 'down', label: '~/.claude/settings.json' })
  // A tool that is not installed offers its install and has no edge.
  const codex = node(s, 'tool:codex')
  assert.deepEqual([codex.status, codex.fixAction], ['notconfigured', 'install-tool:codex'])
  assert.equal(edge(s, 'tool:codex', 'gateway'), undefined)

  // The headline: the first node that is down, in composition order (tools, then the gateway).
  const firstDown = [...s.nodes.filter((n) => n.kind === 'tool'), gw].find((n) => n.status === 'down')
  assert.equal(firstDown.id, 'gateway')
  assert.equal(s.summary.headline, '本地网关 / Local Gateway 不可用：点击启动网关')
  assert.equal(s.summary.down, s.nodes.filter((n) => n.status === 'down').length)

  // Started, the gateway is green and so is the hop from Claude Code.
  await p.giveUpstream()
  await rpc('StartGateway')
  s = await rpc('GetTopologySnapshot')
  assert.deepEqual([node(s, 'gateway').status, node(s, 'gateway').detail], ['ok', `http://localhost:${port}`])
  assert.equal(edge(s, 'tool:claude', 'gateway').status, 'ok')
  // Personal mode: the hub is the endpoint address, here the same stand-in.
  assert.deepEqual([node(s, 'hub').status, node(s, 'hub').detail], ['ok', `${p.hub.url}/v1`])
  assert.equal(edge(s, 'gateway', 'hub').status, 'ok')

  // The end-user mode: no sign-in, and no hub until one is locked or set.
  const settingsFile = path.join(p.dataDir, 'app-settings.json')
  const settings = JSON.parse(await readFile(settingsFile, 'utf8').catch(() => '{}'))
  await writeFile(settingsFile, JSON.stringify({ ...settings, appMode: 'enduser' }))
  s = await rpc('GetTopologySnapshot')
  assert.equal(s.mode, 'enduser')
  assert.equal(node(s, 'auth'), undefined)
  assert.ok(!s.edges.some((e) => e.to === 'auth' || e.from === 'auth'))
  assert.deepEqual([node(s, 'hub').label, node(s, 'hub').status, node(s, 'hub').detail],
    ['白标 Hub / White-label Hub', 'notconfigured', '未配置 Hub URL'])

  // A locked hub that answers 503 is down with the status line as its hint.
  const failing = await startStatusServer(cleanups, 503)
  await writeFile(settingsFile, JSON.stringify({ ...settings, appMode: 'enduser', lockedHubUrl: failing.url }))
  s = await rpc('GetTopologySnapshot')
  assert.deepEqual([node(s, 'hub').status, node(s, 'hub').detail, node(s, 'hub').hint],
    ['down', failing.url, 'HTTP 503 Service Unavailable'])
  assert.equal(s.summary.headline, '白标 Hub / White-label Hub 不可用：HTTP 503 Service Unavailable')
}
