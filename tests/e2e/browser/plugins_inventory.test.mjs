// The plugin inventory of the real program over its web shell, on a private
// HOME and APPDATA. First a laid-out plugin root (two downloaded
// marketplaces, an official one whose copy is gone, an inline "settings"
// marketplace, a plugin whose cached copy is gone, a version that does not
// match its cache folder, a plugin disabled for the user but enabled by the
// project) against a golden report; the refusals of unusable project
// folders; the 30-second cache and its refresh. Then the real Claude Code
// CLI adds a local directory marketplace and installs a plugin from it, and
// the inventory shows both.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test plugins_inventory.test.mjs
//   (PLUGINS_UPDATE=1 rewrites the golden file)
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCLI, runCleanups, shellRPC, startProgram } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const golden = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'plugins', 'inventory.golden.json')
const update = process.env.PLUGINS_UPDATE === '1'
const cleanups = []
after(() => runCleanups(cleanups))

// Claude Code's folder stays the default one (~/.claude) whatever the outer environment says.
const noAgentOverrides = { CLAUDE_CONFIG_DIR: '', CLAUDE_CODE_PLUGIN_CACHE_DIR: '' }

async function put(file, value) {
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, typeof value === 'string' ? value : JSON.stringify(value, null, 2) + '\n')
}

async function layFixture(tmp, home) {
  const root = path.join(home, '.claude', 'plugins')
  const alpha = path.join(tmp, 'markets', 'alpha')
  const beta = path.join(root, 'marketplaces', 'beta')
  const project = path.join(tmp, 'project')
  await put(path.join(alpha, '.claude-plugin', 'marketplace.json'), {
    name: 'alpha',
    owner: { name: 'Alpha Team' },
    metadata: { description: 'Tools of the alpha team' },
    plugins: [
      { name: 'tool', source: './plugins/tool', version: '1.0.0', category: 'dev' },
      { name: 'gone', source: './plugins/gone', version: '0.1.0' },
    ],
  })
  await put(path.join(alpha, 'plugins', 'tool', '.claude-plugin', 'plugin.json'), { name: 'tool', version: '1.1.0' })
  await put(path.join(beta, '.claude-plugin', 'marketplace.json'), {
    name: 'beta',
    plugins: [
      { name: 'mismatch', source: { source: 'github', repo: 'someone/mismatch', ref: 'v1' }, version: '1.3.0' },
      { name: 'toggle', source: './toggle', description: 'Switches per scope' },
    ],
  })
  await put(path.join(root, 'known_marketplaces.json'), {
    alpha: { source: { source: 'directory', path: alpha }, installLocation: alpha, lastUpdated: '2026-01-02T03:04:05.000Z' },
    beta: { source: { source: 'github', repo: 'someone/beta' }, installLocation: beta, lastUpdated: '2026-01-02T03:04:05.000Z' },
    'claude-plugins-official': {
      source: { source: 'github', repo: 'anthropics/claude-plugins-official' },
      installLocation: path.join(root, 'marketplaces', 'claude-plugins-official'),
      lastUpdated: '2026-01-02T03:04:05.000Z',
    },
  })
  const cache = (...p) => path.join(root, 'cache', ...p)
  await put(cache('alpha', 'tool', '1.0.0', '.claude-plugin', 'plugin.json'), {
    name: 'tool',
    version: '1.0.0',
    description: 'A tool with a little of everything',
    author: { name: 'Ann', email: 'ann@example.com' },
    dependencies: ['toggle@beta'],
    userConfig: { apiToken: { type: 'string', title: 'Token', sensitive: true, default: 'never shown' } },
  })
  await put(cache('alpha', 'tool', '1.0.0', 'commands', 'hello.md'), '# hello\n')
  await put(cache('alpha', 'tool', '1.0.0', 'skills', 'greet', 'SKILL.md'), '---\nname: greet\n---\n')
  await put(cache('alpha', 'tool', '1.0.0', 'hooks', 'hooks.json'), {
    hooks: { PostToolUse: [{ matcher: 'Edit', hooks: [{ type: 'command', command: 'true' }] }] },
  })
  await put(cache('beta', 'mismatch', '1.2.0', '.claude-plugin', 'plugin.json'), { name: 'mismatch', version: '1.2.0' })
  await put(cache('beta', 'toggle', '2.0.0', '.claude-plugin', 'plugin.json'), { name: 'toggle', version: '2.0.0' })
  await mkdir(path.join(root, 'data', 'tool-alpha'), { recursive: true })
  const record = (dir, version) => [{ scope: 'user', installPath: cache(...dir), version, installedAt: '2026-01-02T03:04:05.000Z', lastUpdated: '2026-01-02T03:04:05.000Z' }]
  await put(path.join(root, 'installed_plugins.json'), {
    version: 2,
    plugins: {
      'tool@alpha': record(['alpha', 'tool', '1.0.0'], '1.0.0'),
      'gone@alpha': record(['alpha', 'gone', '0.1.0'], '0.1.0'),
      'mismatch@beta': record(['beta', 'mismatch', '1.2.0'], '1.3.0'),
      'toggle@beta': record(['beta', 'toggle', '2.0.0'], '2.0.0'),
    },
  })
  await put(path.join(home, '.claude', 'settings.json'), {
    enabledPlugins: { 'tool@alpha': true, 'toggle@beta': false, 'helper@team': true, 'mine@inline': true },
    extraKnownMarketplaces: {
      team: { source: { source: 'settings', name: 'team', owner: { name: 'Ops' }, plugins: [{ name: 'helper', source: './helper', description: 'Shared helper' }] } },
    },
    pluginConfigs: { 'tool@alpha': { options: { apiToken: 'set' } } },
  })
  await put(path.join(project, '.claude', 'settings.json'), { enabledPlugins: { 'toggle@beta': true, 'helper@team': true } })
  await put(path.join(tmp, 'a-file.txt'), 'not a folder\n')
  return { root, project }
}

test('inventory of a laid-out plugin root, refusals and the 30-second cache', async () => {
  const bin = requireProgram()
  let fixture
  const { url, env, tmp } = await startProgram(bin, cleanups, noAgentOverrides, 30_000, async ({ tmp, env }) => {
    fixture = await layFixture(tmp, env.HOME)
  })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)

  const report = await rpc('PluginsInventory', fixture.project, false)
  assert.match(report.scannedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/)
  const text = JSON.stringify({ ...report, scannedAt: '@SCANNED@' }, null, 2).replaceAll(tmp, '@TMP@') + '\n'
  if (update) await writeFile(golden, text)
  assert.equal(text, await readFile(golden, 'utf8'))

  // What the golden file holds, said once more where a reader looks first.
  const byId = Object.fromEntries(report.installed.map((p) => [p.id, p]))
  const codes = (p) => p.health.map((h) => h.code)
  assert.deepEqual(codes(byId['gone@alpha']), ['not-cached'])
  assert.deepEqual(codes(byId['mismatch@beta']), ['version-mismatch'])
  assert.deepEqual(codes(byId['toggle@beta']), ['disabled-but-loads'])
  assert.equal(byId['tool@alpha'].updateAvailable, true)
  assert.deepEqual(report.declaredOnly, [{ id: 'helper@team', scopes: ['user', 'project'] }])
  assert.deepEqual(report.marketplaces.map((m) => [m.name, m.official, m.inline]), [
    ['alpha', false, false], ['beta', false, false], ['claude-plugins-official', true, false], ['team', false, true],
  ])
  assert.deepEqual(report.official.map((o) => o.added), [true, false, false, false, false])
  assert.deepEqual(report.stats, { marketplaces: 4, installed: 4, enabled: 4, problems: 3, updatable: 1 })

  await assert.rejects(rpc('PluginsInventory', 'project', false), /PluginsInventory: 项目目录必须是完整路径$/)
  await assert.rejects(rpc('PluginsInventory', path.join(tmp, 'a-file.txt'), false), /PluginsInventory: 项目目录不存在$/)

  // A marketplace added behind the cache's back shows only after a refresh.
  const known = path.join(fixture.root, 'known_marketplaces.json')
  const records = JSON.parse(await readFile(known, 'utf8'))
  records.gamma = { source: { source: 'directory', path: path.join(tmp, 'gamma') }, installLocation: path.join(tmp, 'gamma') }
  await put(known, records)
  const cached = await rpc('PluginsInventory', fixture.project, false)
  assert.deepEqual(cached, report)
  const fresh = await rpc('PluginsInventory', fixture.project, true)
  assert.deepEqual(fresh.marketplaces.map((m) => m.name), ['alpha', 'beta', 'claude-plugins-official', 'gamma', 'team'])
  assert.equal(fresh.marketplaces[3].health[0].code, 'catalog-missing')

  const catalog = await rpc('PluginsCatalog', 'alpha')
  assert.deepEqual(catalog.catalog.map((e) => [e.id, e.installed, e.version]), [['tool@alpha', true, '1.1.0'], ['gone@alpha', true, '0.1.0']])
  await assert.rejects(rpc('PluginsCatalog', 'Alpha'), /本机没有名为 Alpha 的市场/)
})

test('a marketplace and a plugin the real Claude Code CLI added are in the inventory', async () => {
  const bin = requireProgram()
  const { url, env, tmp } = await startProgram(bin, cleanups, noAgentOverrides)
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const market = path.join(tmp, 'local-market')
  await put(path.join(market, '.claude-plugin', 'marketplace.json'), {
    name: 'local',
    owner: { name: 'Tester' },
    plugins: [{ name: 'demo', source: './plugins/demo', description: 'Demo plugin', version: '1.0.0' }],
  })
  await put(path.join(market, 'plugins', 'demo', '.claude-plugin', 'plugin.json'), { name: 'demo', version: '1.0.0', description: 'Demo plugin' })
  await put(path.join(market, 'plugins', 'demo', 'commands', 'hi.md'), '# hi\n')

  // The CLI on the same private home, with no configuration variable and no way out; it
  // never asks a model here.
  const agentEnv = offlineClaudeEnv({ home: env.HOME, baseURL: 'http://127.0.0.1:1', apiKey: 'unused' })
  for (const args of [['plugin', 'marketplace', 'add', market], ['plugin', 'install', 'demo@local']]) {
    const got = await runCLI(claudeBin, args, agentEnv, tmp, 90_000)
    assert.equal(got.code, 0, `claude ${args.join(' ')}\n${got.stdout}\n${got.stderr}`)
  }

  const report = await rpc('PluginsInventory', '', true)
  assert.equal(report.pluginRoot, path.join(env.HOME, '.claude', 'plugins'))
  assert.equal(report.pluginRootExists, true)
  const local = report.marketplaces.find((m) => m.name === 'local')
  assert.ok(local, JSON.stringify(report.marketplaces))
  assert.equal(local.onDisk, true)
  assert.equal(local.source.type, 'directory')
  assert.deepEqual(local.declaredIn, ['user'])
  assert.deepEqual(local.catalog.map((e) => [e.id, e.installed, e.installedVersion]), [['demo@local', true, '1.0.0']])
  assert.equal(local.health, undefined)
  const demo = report.installed.find((p) => p.id === 'demo@local')
  assert.ok(demo, JSON.stringify(report.installed))
  assert.equal(demo.scope, 'user')
  assert.equal(demo.version, '1.0.0')
  assert.equal(demo.manifest.found, true)
  assert.equal(demo.components.commands, 1)
  assert.deepEqual(demo.health, [])
  assert.deepEqual(demo.enabledBy, { user: true, project: null, local: null, effective: true, effectiveSource: 'user', defaultEnabled: true, overridden: false })
  assert.deepEqual(report.stats, { marketplaces: 1, installed: 1, enabled: 1, problems: 0, updatable: 0 })
})
