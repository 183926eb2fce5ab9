// The memory integrations in the coding tools' files, through the real program over /rpc with the
// loopback test server as the memory server: the SessionStart hook entry that follows the server's
// "generate" switch (consent first), the kavra-recallo entry of Gemini CLI and Codex attached and
// detached (the real CLIs read back what was written, offline), and at start the entries a moved
// executable left behind re-pointed with backups.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test memory_integrations.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createRequire } from 'node:module'
import { mkdir, readdir, readFile, realpath, writeFile, access } from 'node:fs/promises'
import path from 'node:path'
import { spawn } from 'node:child_process'
import { Child, requireProgram, runCLI, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { notesDir, readJSONLines, writeTestServerProgram } from './memory_harness.mjs'

const require = createRequire(import.meta.url)
const geminiJS = path.join(path.dirname(require.resolve('@google/gemini-cli/package.json')), 'bundle', 'gemini.js')
const codexJS = path.join(path.dirname(require.resolve('@openai/codex/package.json')), 'bin', 'codex.js')
const ms = 60_000
const exists = (p) => access(p).then(() => true, () => false)
const offline = { HTTPS_PROXY: 'http://127.0.0.1:1', HTTP_PROXY: 'http://127.0.0.1:1', ALL_PROXY: 'http://127.0.0.1:1', NO_PROXY: '127.0.0.1,localhost' }

async function withCleanups(fn) {
  const cleanups = []
  try {
    await fn(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
}

// The program with the test server as its memory server (auto-started), a Claude configuration
// folder of its own, and prepare(home) run before it starts.
async function launch(cleanups, prepare = async () => {}, prefs = '{"auto_start": true}') {
  const notes = await notesDir(cleanups)
  const server = await writeTestServerProgram(path.join(notes.dir, 'bin', 'recallo-server'), notes)
  let claudeDir = ''
  const prog = await startProgram(requireProgram(), cleanups, { KAVRA_RECALLO_BIN: server }, 30_000, async ({ tmp, env, dataDir }) => {
    claudeDir = path.join(tmp, 'claude-config')
    env.CLAUDE_CONFIG_DIR = claudeDir
    await mkdir(claudeDir, { recursive: true })
    await mkdir(dataDir, { recursive: true })
    await writeFile(path.join(dataDir, 'memory-prefs.json'), prefs, { mode: 0o600 })
    await prepare(env.HOME, claudeDir)
  })
  const requests = () => readJSONLines(notes.requestLog)
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const exe = await realpath(requireProgram())
  const out = { ...prog, rpc, exe, notes, requests, claudeDir, settings: path.join(claudeDir, 'settings.json'),
    dataDir: path.join(prog.env.APPDATA, 'kavra-deck') }
  cleanups.push(() => out.child.stop(20_000))
  return out
}

const running = (p) => until('the memory server running' + p.child.describe(),
  async () => (await p.rpc('MemoryStatus')).sidecar.state === 'running', ms, 200)
const errorOf = (promise) => promise.then(() => null, (e) => e.message)
const sessionStart = (doc) => (doc.hooks?.SessionStart ?? []).flatMap((g) => (g.hooks ?? []).map((h) => ({ ...h, matcher: g.matcher })))

test('the SessionStart hook follows generate, after consent, as exactly one entry', { timeout: 300_000 }, () => withCleanups(async (cleanups) => {
  const p = await launch(cleanups, async (home, claudeDir) => {
    await writeFile(path.join(claudeDir, 'settings.json'), JSON.stringify({ model: 'opus', permissions: { allow: ['Bash(ls)'] } }, null, 2))
  })
  await running(p)

  const consent = await errorOf(p.rpc('MemoryUpdateSettings', { generate: true }))
  assert.equal(consent, 'MemoryUpdateSettings: consent_required: 打开「从对话生成记忆」之前需要先确认：整理时的对话摘录会经你自己的网关发给你选的模型并计费')
  assert.equal((await p.requests()).filter((r) => r.path.endsWith('/settings') && r.method === 'PUT').length, 0, 'the server sees no change')

  const prefs = await p.rpc('MemoryGetPrefs')
  await p.rpc('MemorySetPrefs', { ...prefs, consented_at: '2026-12-17T08:00:00Z' })
  const on = await p.rpc('MemoryUpdateSettings', { generate: true })
  assert.equal(on.generate, true)
  const check = async () => {
    const doc = JSON.parse(await readFile(p.settings, 'utf8'))
    assert.equal(doc.model, 'opus', 'other keys kept')
    assert.deepEqual(doc.permissions, { allow: ['Bash(ls)'] })
    const hooks = sessionStart(doc)
    assert.equal(hooks.length, 1, JSON.stringify(doc))
    assert.equal(hooks[0].command, p.exe)
    assert.deepEqual(hooks[0].args, ['--memory-context'])
    assert.equal(hooks[0].timeout, 3)
    assert.ok(!hooks[0].matcher, 'no matcher')
  }
  await check()
  assert.ok(await exists(p.settings + '.deck-hooks-backup'), 'a backup copy first')

  // The server again: the reconciliation on "running" adds no second entry.
  await p.rpc('MemoryStop')
  await p.rpc('MemoryStart')
  await running(p)
  await until('the reconciliation after the restart', async () =>
    (await p.requests()).filter((r) => r.method === 'GET' && r.path.endsWith('/personal/settings')).length >= 2, ms, 100)
  await check()

  // The program again, in the same folders: its start and the server's add nothing.
  assert.ok(await p.child.stop(20_000), 'the program quits')
  const again = new Child(spawn(requireProgram(), [], { cwd: p.tmp, env: p.env, stdio: ['ignore', 'pipe', 'pipe'] }))
  cleanups.push(async () => {
    if (!again.status) {
      again.proc.kill('SIGKILL')
      await again.exited
    }
  })
  const [, url] = await again.waitForLine(/^kavra-deck web shell: (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/, 30_000)
  const seen = (await p.requests()).length
  p.rpc = shellRPC(url, p.env.KAVRA_SHELL_TOKEN)
  p.child = again
  await running(p)
  await until('the reconciliation after the program restart', async () =>
    (await p.requests()).slice(seen).some((r) => r.method === 'GET' && r.path.endsWith('/personal/settings')), ms, 100)
  await check()

  await p.rpc('MemoryUpdateSettings', { generate: false })
  const puts = (await p.requests()).filter((r) => r.path.endsWith('/settings') && r.method === 'PUT')
  assert.deepEqual(JSON.parse(puts.at(-1).body), { generate: false }, 'only generate is sent')
  assert.equal(sessionStart(JSON.parse(await readFile(p.settings, 'utf8'))).length, 0, 'the entry is gone')
}))

test('Gemini CLI and Codex: attach and detach the memory bridge, refusals before any write', { timeout: 300_000 }, () => withCleanups(async (cleanups) => {
  const bom = '\uFEFF'
  const geminiBefore = bom + '{\r\n  "telemetry": {"enabled": false},\r\n  "privacy": {"usageStatisticsEnabled": false}\r\n}\r\n'
  const codexBefore = '# my Codex settings\nmodel = "o3" # pinned\n\n[mcp_servers.docs]\ncommand = "docs-mcp"\n'
  const p = await launch(cleanups, async (home) => {
    await mkdir(path.join(home, '.gemini'), { recursive: true })
    await writeFile(path.join(home, '.gemini', 'settings.json'), geminiBefore)
    await mkdir(path.join(home, '.codex'), { recursive: true })
    await writeFile(path.join(home, '.codex', 'config.toml'), codexBefore)
  })
  const home = p.env.HOME
  const geminiFile = path.join(home, '.gemini', 'settings.json')
  const codexFile = path.join(home, '.codex', 'config.toml')

  const attached = await p.rpc('MemoryMcpAttach', 'gemini')
  assert.equal(attached.changed, true)
  assert.match(attached.backup_path, new RegExp(`^${p.dataDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/deck-migration-backups/\\d{8}T\\d{6}\\.\\d{3}-memory-mcp-attach-gemini/gemini-settings\\.json$`))
  assert.equal(await readFile(attached.backup_path, 'utf8'), geminiBefore)
  const geminiAfter = await readFile(geminiFile, 'utf8')
  assert.equal(geminiAfter, bom + '{\r\n  "telemetry": {"enabled": false},\r\n  "privacy": {"usageStatisticsEnabled": false},\r\n' +
    '  "mcpServers": {\r\n    "kavra-recallo": {\r\n      "command": ' + JSON.stringify(p.exe) + ',\r\n      "args": [\r\n' +
    '        "--memory-mcp"\r\n      ]\r\n    }\r\n  }\r\n}\r\n', 'every other byte kept')
  const again = await p.rpc('MemoryMcpAttach', 'gemini')
  assert.deepEqual([again.changed, again.backup_path], [false, ''])
  const status = await p.rpc('MemoryMcpStatus')
  assert.deepEqual(status.map((t) => [t.id, t.tool_found, t.attached, t.stale, t.foreign, t.unreadable]),
    [['gemini', true, true, false, false, false], ['codex', true, false, false, false, false]])

  const detached = await p.rpc('MemoryMcpDetach', 'gemini')
  assert.equal(detached.changed, true)
  assert.match(detached.backup_path, /-memory-mcp-detach-gemini\/gemini-settings\.json$/)

  // The real Gemini CLI (which itself refuses a byte-order mark) starts the bridge from what was written.
  await writeFile(geminiFile, JSON.stringify({ telemetry: { enabled: false }, privacy: { usageStatisticsEnabled: false } }, null, 2) + '\n')
  assert.equal((await p.rpc('MemoryMcpAttach', 'gemini')).changed, true)
  const work = path.join(home, 'work', 'app')
  await mkdir(work, { recursive: true })
  await writeFile(path.join(home, '.gemini', 'trustedFolders.json'), JSON.stringify({ [work]: 'TRUST_FOLDER' }))
  const listed = await runCLI(process.execPath, [geminiJS, 'mcp', 'list'], {
    PATH: process.env.PATH, HOME: home, APPDATA: p.env.APPDATA, XDG_CONFIG_HOME: p.env.XDG_CONFIG_HOME,
    XDG_DATA_HOME: p.env.XDG_DATA_HOME, NO_COLOR: '1', GEMINI_CLI_NO_RELAUNCH: 'true', ...offline,
  }, work, 120_000)
  const out = listed.stdout + listed.stderr
  assert.equal(listed.code, 0, out)
  assert.match(out, new RegExp(`kavra-recallo: ${p.exe.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} --memory-mcp \\(stdio\\) - Connected`), out)


  // Refusals: nothing is written.
  const refusals = [
    ['{\n  // mine\n  "theme": "dark"\n}\n', 'MemoryMcpAttach: mcp_unreadable: 这个工具的配置文件不是标准格式(可能含注释或已损坏),Deck 不会擅自改写它:' + geminiFile],
    ['{"mcpServers": {"kavra-recallo": {"url": "http://127.0.0.1:9/mcp"}}}\n', 'MemoryMcpAttach: mcp_foreign: 配置里已有同名条目「kavra-recallo」,但不是 Deck 的记忆桥接,为避免覆盖或误删没有改动'],
  ]
  for (const [text, want] of refusals) {
    await writeFile(geminiFile, text)
    assert.equal(await errorOf(p.rpc('MemoryMcpAttach', 'gemini')), want)
    assert.equal(await readFile(geminiFile, 'utf8'), text)
  }
  const backupsBefore = (await readdir(path.join(p.dataDir, 'deck-migration-backups'))).length
  await runCLI('rm', ['-rf', path.join(home, '.gemini')], process.env, home, 30_000)
  assert.equal(await errorOf(p.rpc('MemoryMcpAttach', 'gemini')),
    `MemoryMcpAttach: mcp_tool_missing: 没有找到这个工具的配置目录(${path.join(home, '.gemini')}),请先安装并运行一次`)
  assert.ok(!(await exists(path.join(home, '.gemini'))), 'nothing created')
  assert.equal((await readdir(path.join(p.dataDir, 'deck-migration-backups'))).length, backupsBefore, 'no backup taken for a refusal')
  assert.equal(await errorOf(p.rpc('MemoryMcpAttach', 'claude')), 'MemoryMcpAttach: 不支持的工具 "claude":只能是 gemini 或 codex')

  // Codex: the comments stay and the real CLI reads the table back.
  const codexOn = await p.rpc('MemoryMcpAttach', 'codex')
  assert.equal(codexOn.changed, true)
  assert.match(codexOn.backup_path, /-memory-mcp-attach-codex\/codex-config\.toml$/)
  const codexText = await readFile(codexFile, 'utf8')
  assert.ok(codexText.startsWith(codexBefore), codexText)
  const codexEnv = { PATH: process.env.PATH, HOME: home, CODEX_HOME: path.join(home, '.codex'), NO_COLOR: '1', ...offline }
  const got = await runCLI(process.execPath, [codexJS, 'mcp', 'get', 'kavra-recallo'], codexEnv, home, 90_000)
  assert.equal(got.code, 0, got.stdout + got.stderr)
  assert.ok(got.stdout.includes(p.exe), got.stdout)
  assert.ok(got.stdout.includes('--memory-mcp'), got.stdout)
  const codexOff = await p.rpc('MemoryMcpDetach', 'codex')
  assert.equal(codexOff.changed, true)
  assert.equal(await readFile(codexFile, 'utf8'), codexBefore, 'the table removed, the rest kept')
}))

test('at start, entries naming this program in another folder are re-pointed with backups', { timeout: 300_000 }, () => withCleanups(async (cleanups) => {
  const moved = '/opt/old-place/kavra-deck'
  let claudeJSON = ''
  const p = await launch(cleanups, async (home, claudeDir) => {
    claudeJSON = JSON.stringify({
      numStartups: 3,
      mcpServers: {
        mine: { command: moved, args: ['--memory-mcp'], type: 'stdio' },
        other: { command: '/opt/old-place/other-tool', args: ['--memory-mcp'] },
      },
    }, null, 2) + '\n'
    await writeFile(path.join(home, '.claude.json'), claudeJSON)
    await mkdir(path.join(home, '.codex'), { recursive: true })
    await writeFile(path.join(home, '.codex', 'config.toml'),
      `# keep me\n[mcp_servers.kavra-recallo]\ncommand = "${moved}"\nargs = ["--memory-mcp"]\n`)
    await writeFile(path.join(claudeDir, 'settings.json'), JSON.stringify({
      theme: 'dark',
      hooks: { SessionStart: [{ hooks: [{ type: 'command', command: moved, args: ['--memory-context'], timeout: 3 }] }] },
    }, null, 2))
  }, '{"auto_start": false}')
  const home = p.env.HOME

  const doc = await until('the bridge entry re-pointed' + p.child.describe(), async () => {
    const d = JSON.parse(await readFile(path.join(home, '.claude.json'), 'utf8'))
    return d.mcpServers.mine.command === p.exe ? d : null
  }, ms, 100)
  assert.equal(doc.mcpServers.other.command, '/opt/old-place/other-tool', 'another file name is left alone')
  assert.equal(doc.numStartups, 3)
  const backups = path.join(p.dataDir, 'deck-migration-backups')
  const heal = (await readdir(backups)).find((n) => n.endsWith('-memory-mcp-heal'))
  assert.ok(heal, 'a heal backup folder')
  assert.equal(await readFile(path.join(backups, heal, 'claude-json.json'), 'utf8'), claudeJSON)

  await until('the Codex entry re-pointed', async () =>
    (await readFile(path.join(home, '.codex', 'config.toml'), 'utf8')).includes(`command = "${p.exe}"`), ms, 100)
  assert.ok((await readFile(path.join(home, '.codex', 'config.toml'), 'utf8')).startsWith('# keep me\n'))
  const attach = (await readdir(backups)).find((n) => n.endsWith('-memory-mcp-attach-codex'))
  assert.ok(attach, 'the Codex copy under the attach label')
  assert.ok(await exists(path.join(backups, attach, 'codex-config.toml')))

  const hooks = await until('the stale hook re-pointed', async () => {
    const h = sessionStart(JSON.parse(await readFile(p.settings, 'utf8')))
    return h.length === 1 && h[0].command === p.exe ? h : null
  }, ms, 100)
  assert.deepEqual(hooks[0].args, ['--memory-context'])
  assert.equal(JSON.parse(await readFile(p.settings, 'utf8')).theme, 'dark')
}))
