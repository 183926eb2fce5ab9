// MCP servers on the real program, on a private HOME and APPDATA, with the MCP registry a loopback
// fake that can also answer 503, a bad createdAt and an oversized body. Over /rpc: presets saved,
// listed and deleted, the eight built-in ones, a preset applied to Gemini CLI's settings, the
// market's list, its refreshes and their failures, installs into three tools with their statuses
// and transactions, a team pack's slot left alone, and the real Claude Code CLI finding the server
// the market installed for it. Then the MCP page in headless Chromium: search and refresh,
// install into two tools, save as a preset, apply a built-in preset and the hub's check.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test mcp_page.test.mjs
import http from 'node:http'
import { existsSync } from 'node:fs'
import { chmod, mkdir, readFile, readdir, realpath, writeFile } from 'node:fs/promises'
import { createRequire } from 'node:module'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCLI, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const pageMs = 60_000
const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const slug = 'modelcontextprotocol-server-github'

const page = {
  servers: [
    {
      id: 'smithery-ai/github', qualifiedName: '@smithery-ai/github', displayName: 'GitHub (registry)',
      description: 'from the registry', namespace: 'mcp', verified: true, useCount: 42, createdAt: '2025-03-01T10:00:00Z',
    },
    { id: 'evil', qualifiedName: '--eval=process.exit()', displayName: 'Evil', verified: true, createdAt: null },
  ],
  pagination: { currentPage: 1, pageSize: 40, totalPages: 1, totalCount: 2 },
}

// The registry: `mode` picks the answer; every request is recorded.
async function fakeRegistry(cleanups) {
  const reg = { mode: 'page', requests: [] }
  const server = http.createServer((req, res) => {
    reg.requests.push({ url: req.url, accept: req.headers.accept })
    if (reg.mode === '503') {
      res.writeHead(503)
      res.end()
    } else if (reg.mode === 'bad-created') {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ servers: [{ id: 'x', qualifiedName: 'x', createdAt: 'last week' }] }))
    } else if (reg.mode === 'huge') {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(' '.repeat(16 * 1024 * 1024 + 1))
    } else {
      res.writeHead(200, { 'Content-Type': 'application/json', ETag: '"p1"' })
      res.end(JSON.stringify(page))
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  reg.url = `http://127.0.0.1:${server.address().port}`
  return reg
}

async function start(cleanups) {
  const reg = await fakeRegistry(cleanups)
  const prog = await startProgram(requireProgram(), cleanups, { KAVRA_MCP_REGISTRY_URL: reg.url, CLAUDE_CONFIG_DIR: '' })
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  return { ...prog, reg, rpc, home: prog.env.HOME, data: path.join(prog.env.APPDATA, 'kavra-deck') }
}

const journalRecords = async (data) => {
  const dir = path.join(data, 'configapply')
  if (!existsSync(dir)) return []
  const out = []
  for (const f of (await readdir(dir)).filter((n) => n.endsWith('.json')).sort()) out.push(JSON.parse(await readFile(path.join(dir, f), 'utf8')))
  return out
}

test('presets, the market and its installs over /rpc, and the real claude reading the install', async () => {
  const cleanups = []
  try {
    const { rpc, reg, home, data, child } = await start(cleanups)

    // Presets.
    await rpc('SaveMCPPreset', { id: '', name: 'Mine', description: '', server: { name: 'mine', command: 'node', args: ['x.js'], env: { TOKEN: 'tok-1' }, type: 'stdio' }, tags: null })
    const listed = await rpc('ListMCPPresets')
    assert.equal(listed.length, 1)
    assert.match(listed[0].id, /^user-[0-9a-f]{16}$/)
    assert.equal(listed[0].server.env.TOKEN, 'tok-1')
    const file = await readFile(path.join(data, 'mcp-presets', `${listed[0].id}.json`), 'utf8')
    assert.match(file, /"TOKEN": "sbx1:/)
    assert.doesNotMatch(file, /tok-1/)
    await rpc('DeleteMCPPreset', listed[0].id)
    assert.deepEqual(await rpc('ListMCPPresets'), [])
    await assert.rejects(rpc('DeleteMCPPreset', 'missing'), /DeleteMCPPreset: preset not found: missing/)
    const builtins = await rpc('GetBuiltinMCPPresets')
    assert.deepEqual(builtins.map((p) => p.id), [
      'builtin-filesystem', 'builtin-github', 'builtin-memory', 'builtin-sequential-thinking',
      'builtin-postgres', 'builtin-kavra-recallo', 'builtin-kavra-brenn', 'builtin-kavra-orvek',
    ])
    assert.equal(builtins[5].server.command, await realpath(requireProgram()))
    assert.deepEqual(builtins[5].server.args, ['--memory-mcp'])

    // A preset applied to Gemini CLI: only the new entry is added to the file.
    const gemini = path.join(home, '.gemini', 'settings.json')
    const before = '{\n    // chosen in the CLI\n    "theme": "Dracula",\n    "mcpServers": {\n        "old": { "command": "x" }\n    }\n}\n'
    await mkdir(path.dirname(gemini), { recursive: true })
    await writeFile(gemini, before)
    await rpc('ApplyMCPServerToTool', 'gemini', builtins[2].server)
    assert.equal(await readFile(gemini, 'utf8'),
      '{\n    // chosen in the CLI\n    "theme": "Dracula",\n    "mcpServers": {\n        "old": { "command": "x" },\n' +
      '        "memory": {\n            "name": "memory",\n            "command": "npx",\n            "args": [\n' +
      '                "-y",\n                "@modelcontextprotocol/server-memory"\n            ],\n' +
      '            "type": "stdio"\n        }\n    }\n}\n')

    // The market: the twelve carried entries, then the registry's page.
    const first = await rpc('McpMarketList')
    assert.equal(first.length, 12)
    assert.ok(first.every((s) => s.builtin && s.fetchedAt === '0001-01-01T00:00:00Z'))
    const cache = path.join(data, 'mcpmarket', 'cache.json')
    reg.mode = '503'
    assert.deepEqual(await rpc('McpMarketRefresh', 'git hub'), { success: false, message: 'mcpmarket: registry answered 503' })
    assert.equal(existsSync(cache), false)
    reg.mode = 'page'
    assert.deepEqual(await rpc('McpMarketRefresh', 'git hub'), { success: true, message: 'ok' })
    assert.equal(reg.requests.at(-1).url, '/servers?pageSize=40&q=git+hub')
    assert.equal(reg.requests.at(-1).accept, 'application/json')
    const cached = await readFile(cache, 'utf8')
    assert.equal(JSON.parse(cached).query, 'git hub')
    const merged = await rpc('McpMarketList')
    assert.equal(merged.length, 14)
    assert.deepEqual(merged[12], {
      id: 'smithery-ai/github', qualifiedName: '@smithery-ai/github', name: 'GitHub (registry)', description: 'from the registry',
      category: '', author: 'mcp', installCommand: 'npx -y @smithery-ai/github', stars: 42, verified: true, builtin: false,
      fetchedAt: merged[12].fetchedAt,
    })
    assert.match(merged[12].fetchedAt, /^\d{4}-\d\d-\d\dT/)
    const evil = merged.find((s) => s.id === 'evil')
    assert.equal(evil.verified, false)
    assert.equal(evil.installCommand, undefined)
    // The same text again is served from the cache; failures of a new text keep it.
    const asked = reg.requests.length
    assert.deepEqual(await rpc('McpMarketRefresh', 'git hub'), { success: true, message: 'ok' })
    assert.equal(reg.requests.length, asked)
    for (const mode of ['503', 'bad-created', 'huge']) {
      reg.mode = mode
      assert.deepEqual(await rpc('McpMarketRefresh', `other ${mode}`), { success: false, message: 'offline, cached' }, mode)
      assert.equal(await readFile(cache, 'utf8'), cached, mode)
    }
    assert.equal(reg.requests.length, asked + 3)
    const refused = await rpc('McpMarketInstall', 'evil', {}, ['cursor'])
    assert.equal(refused.success, false)
    assert.match(refused.message, /cannot be installed/)

    // Installs: two tools written, each through its own transaction; codex is no target.
    const env = { GITHUB_PERSONAL_ACCESS_TOKEN: 'ghp_e2e' }
    const installed = await rpc('McpMarketInstall', 'github', env, ['claude_code', 'cursor', 'codex'])
    const claudeFile = path.join(home, '.claude.json')
    const cursorFile = path.join(home, '.cursor', 'mcp.json')
    assert.deepEqual(installed, {
      success: false,
      message: 'partial install — see statuses',
      statuses: [
        { tool: 'claude_code', ok: true, path: claudeFile },
        { tool: 'cursor', ok: true, path: cursorFile },
        { tool: 'codex', ok: false, error: 'mcpmarket: unsupported target tool: codex' },
      ],
    }, child.describe())
    const records = await journalRecords(data)
    const written = records.filter((r) => r.state === 'applied').flatMap((r) => Object.keys(r.preContents ?? {}))
    assert.equal(records.length, 2, JSON.stringify(records))
    assert.deepEqual(written.sort(), [claudeFile, cursorFile].sort())
    assert.deepEqual(JSON.parse(await readFile(cursorFile, 'utf8')).mcpServers[slug], {
      args: ['-y', '@modelcontextprotocol/server-github'], command: 'npx', env, type: 'stdio',
    })

    // A slot a team pack delivered is not overwritten.
    await mkdir(path.join(data, 'teampack'), { recursive: true })
    await writeFile(path.join(data, 'teampack', 'ledger.json'), JSON.stringify({
      version: 1,
      entries: [{ path: cursorFile, kind: 'mcp', name: slug, mode: 'json-key', locator: `mcpServers/${slug}`, hash: 'h', sourceId: 's1', packName: 'Platform' }],
    }))
    const cursorBefore = await readFile(cursorFile, 'utf8')
    const blocked = await rpc('McpMarketInstall', 'github', { GITHUB_PERSONAL_ACCESS_TOKEN: 'ghp_other' }, ['cursor'])
    assert.equal(blocked.success, false)
    assert.equal(blocked.statuses[0].error,
      `mcpmarket: "${slug}" in ${cursorFile} is managed by team pack "Platform" and was not overwritten; ` +
      'update or remove it from the team pack page / 该条目由团队资料包「Platform」管理,未覆盖;请在团队资料包页更新或移除')
    assert.equal(await readFile(cursorFile, 'utf8'), cursorBefore)
    assert.equal((await journalRecords(data)).length, 2)

    // The real Claude Code CLI finds the server among its user servers. A stand-in npx that
    // exits at once keeps the CLI's connection check short and offline.
    const bin = path.join(home, 'stub-bin')
    await mkdir(bin, { recursive: true })
    await writeFile(path.join(bin, 'npx'), '#!/bin/sh\nexit 0\n')
    await chmod(path.join(bin, 'npx'), 0o755)
    const claudeEnv = { ...offlineClaudeEnv({ home, baseURL: 'http://127.0.0.1:1', apiKey: 'sk-unused' }), PATH: `${bin}:${process.env.PATH}` }
    const got = await runCLI(claudeBin, ['mcp', 'get', slug], claudeEnv, home, 90_000)
    assert.equal(got.code, 0, got.stdout + got.stderr)
    assert.match(got.stdout, /Scope: User config/)
    assert.match(got.stdout, /Args: -y @modelcontextprotocol\/server-github/)

    // A preset applied to Claude Code lands where the CLI looks too, not in its settings file.
    const settings = path.join(home, '.claude', 'settings.json')
    await mkdir(path.dirname(settings), { recursive: true })
    await writeFile(settings, '{\n  "model": "opus"\n}\n')
    await rpc('ApplyMCPServerToTool', 'claude', builtins[3].server)
    assert.equal(await readFile(settings, 'utf8'), '{\n  "model": "opus"\n}\n')
    assert.deepEqual(JSON.parse(await readFile(claudeFile, 'utf8')).mcpServers['sequential-thinking'].args,
      ['-y', '@modelcontextprotocol/server-sequential-thinking'])
    const applied = await runCLI(claudeBin, ['mcp', 'get', 'sequential-thinking'], claudeEnv, home, 90_000)
    assert.equal(applied.code, 0, applied.stdout + applied.stderr)
    assert.match(applied.stdout, /Scope: User config/)

    // And the CLI's own `mcp add` for the user scope writes that same file.
    const added = await runCLI(claudeBin, ['mcp', 'add', '-s', 'user', 'by-cli', '--', 'npx', 'by-cli'], claudeEnv, home, 90_000)
    assert.equal(added.code, 0, added.stdout + added.stderr)
    const servers = JSON.parse(await readFile(claudeFile, 'utf8')).mcpServers
    assert.deepEqual(Object.keys(servers).sort(), ['by-cli', slug, 'sequential-thinking'].sort())
    assert.equal(await readFile(settings, 'utf8'), '{\n  "model": "opus"\n}\n')
  } finally {
    await runCleanups(cleanups)
  }
})

test('the MCP page in headless Chromium', async () => {
  const cleanups = []
  try {
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const { reg, home, data, url, tmp, child } = await start(cleanups)
    const context = await openBrowser(tmp, cleanups, pageMs)
    const tab = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    tab.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
    tab.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const id = (t) => tab.locator(`[data-testid="${t}"]`)

    const nav = await tab.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(nav?.status(), 200, explain())
    await tab.locator('[data-testid="nav"]').getByText('MCP 服务', { exact: true }).click({ timeout: pageMs })
    try {
      await id('mcp-market-choose-github').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`the market never listed GitHub: ${err.message}${explain()}`)
    }

    // Search and refresh: the registry's page joins the list, its unfit entry marked.
    await id('mcp-market-search').locator('input').fill('git hub')
    await clickWhenReady(id('mcp-market-refresh'))
    await id('mcp-market-refresh-ok').waitFor({ timeout: pageMs })
    assert.equal(reg.requests.at(-1).url, '/servers?pageSize=40&q=git+hub')
    await until('the registry entry in the list', async () => ((await id('mcp-market-list').textContent()) ?? '').includes('GitHub (registry)'))
    await id('mcp-market-search').locator('input').fill('evil')
    await id('mcp-market-unverified-evil').waitFor({ timeout: pageMs })
    assert.equal(await id('mcp-market-choose-evil').isDisabled(), true)
    assert.equal(await id('mcp-market-save-evil').isDisabled(), true)
    reg.mode = '503'
    await clickWhenReady(id('mcp-market-refresh'))
    await id('mcp-market-refresh-offline').waitFor({ timeout: pageMs })
    reg.mode = 'page'

    // Install into Claude Code and Cursor with the token the entry needs.
    await id('mcp-market-search').locator('input').fill('')
    await clickWhenReady(id('mcp-market-choose-memory'))
    await id('mcp-install').waitFor({ timeout: pageMs })
    await id('mcp-install-target-cursor').click()
    await clickWhenReady(id('mcp-install-run'))
    await id('mcp-install-statuses').waitFor({ timeout: pageMs })
    assert.match((await id('mcp-install-status-claude_code').textContent()) ?? '', /已安装/)
    assert.match((await id('mcp-install-status-cursor').textContent()) ?? '', /已安装/)
    const claude = JSON.parse(await readFile(path.join(home, '.claude.json'), 'utf8'))
    assert.deepEqual(claude.mcpServers['modelcontextprotocol-server-memory'].args, ['-y', '@modelcontextprotocol/server-memory'])
    assert.ok(existsSync(path.join(home, '.cursor', 'mcp.json')))

    // The carried GitHub entry needs its token before it installs; saved as a preset with it.
    await clickWhenReady(id('mcp-market-choose-github'))
    await until('the install button waiting for the token', async () => (await id('mcp-install-run').getAttribute('disabled')) !== null)
    await id('mcp-install-env-GITHUB_PERSONAL_ACCESS_TOKEN').locator('input').fill('ghp_page')
    await clickWhenReady(id('mcp-install-save'))
    await id('mcp-notice').waitFor({ timeout: pageMs })
    await id('mcp-own-presets').waitFor({ timeout: pageMs })
    const presets = (await readdir(path.join(data, 'mcp-presets'))).filter((f) => f.endsWith('.json'))
    assert.equal(presets.length, 1)
    const saved = await readFile(path.join(data, 'mcp-presets', presets[0]), 'utf8')
    assert.match(saved, /"GITHUB_PERSONAL_ACCESS_TOKEN": "sbx1:/)
    assert.doesNotMatch(saved, /ghp_page/)
    assert.deepEqual(JSON.parse(saved).tags, ['vcs', 'market'])

    // A built-in preset written into Gemini CLI's settings.
    await id('mcp-preset-tool-builtin-sequential-thinking').click()
    await tab.locator('.n-base-select-option').getByText('gemini', { exact: true }).click()
    await clickWhenReady(id('mcp-preset-apply-builtin-sequential-thinking'))
    await until('the Gemini settings file', async () => {
      const text = await readFile(path.join(home, '.gemini', 'settings.json'), 'utf8').catch(() => '')
      return text.includes('"sequential-thinking"')
    })

    // The hub: registered, then checked against an allowlist without contacting anything.
    await id('mcp-hub-name').locator('input').fill('local-docs')
    await id('mcp-hub-command').locator('input').fill('docs-server')
    await clickWhenReady(id('mcp-hub-register'))
    await id('mcp-hub-probe-local-docs').waitFor({ timeout: pageMs })
    await clickWhenReady(id('mcp-hub-probe-local-docs'))
    assert.match((await id('mcp-hub-probe-result-local-docs').textContent({ timeout: pageMs })) ?? '', /not on allowlist|允许列表/)
    await id('mcp-hub-allowlist').locator('input').fill('local-docs')
    await clickWhenReady(id('mcp-hub-probe-local-docs'))
    await until('the allowed check', async () => /允许（未连接服务器）/.test((await id('mcp-hub-probe-result-local-docs').textContent()) ?? ''))

    // The English twin of the page.
    await tab.evaluate(() => localStorage.setItem('kavra-deck.lang', 'en'))
    await tab.reload({ waitUntil: 'domcontentloaded' })
    await tab.locator('[data-testid="nav"]').getByText('MCP servers', { exact: true }).click({ timeout: pageMs })
    await tab.getByText('MCP market', { exact: true }).waitFor({ timeout: pageMs })
  } finally {
    await runCleanups(cleanups)
  }
})
