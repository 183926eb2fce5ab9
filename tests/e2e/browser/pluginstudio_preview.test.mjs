// The plugin studio's dry run over the real program's web shell, on a
// private HOME and APPDATA: a form with a skill, a command, an agent, two
// hooks, an MCP server whose env holds a token in clear and two user-config
// fields gives its issues in order and is blocked until the token becomes a
// placeholder; the manifest against a golden file; every planned file with
// its size; the marketplace form; the brand rules; the customer-access
// template raising nothing; and no output folder made by any of it.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test pluginstudio_preview.test.mjs
//   (PLUGINSTUDIO_UPDATE=1 rewrites the golden file)
import { existsSync } from 'node:fs'
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'

const golden = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'pluginstudio', 'plugin.golden.json')
const update = process.env.PLUGINSTUDIO_UPDATE === '1'
const cleanups = []
after(() => runCleanups(cleanups))

async function put(file, text) {
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, text)
}

async function laySources(src) {
  await put(path.join(src, 'skills', 'review', 'SKILL.md'), '---\nname: review\ndescription: Reviews a diff\n---\nRead the diff first.\n')
  await put(path.join(src, 'skills', 'review', 'scripts', 'check.sh'), '#!/bin/sh\ngit diff --stat\n')
  await put(path.join(src, 'commands', 'ship.md'), '# ship\nTag and push the release.\n')
  await put(path.join(src, 'agents', 'critic.md'), '---\nname: critic\n---\nYou criticise designs.\n')
}

function fixtureSpec(src, out) {
  return {
    name: 'review-kit',
    displayName: 'Review kit',
    version: '1.0.0',
    description: 'Reviews <diffs> & ships',
    author: { name: 'Ann', email: 'ann@example.com' },
    keywords: ['review'],
    defaultEnabled: true,
    skills: [path.join(src, 'skills', 'review')],
    commands: [path.join(src, 'commands', 'ship.md')],
    agents: [path.join(src, 'agents', 'critic.md')],
    hooks: [
      { event: 'PreToolUse', matcher: 'Bash', command: '${CLAUDE_PLUGIN_ROOT}/scripts/guard.sh', timeout: 10, managed: false },
      { event: 'Stop', matcher: '', command: 'bash ${CLAUDE_PROJECT_DIR}/notify.sh', managed: false },
    ],
    mcpServers: {
      search: { command: 'npx', args: ['-y', 'search-mcp'], env: { SEARCH_TOKEN: 'tok-1234567890', REGION: '${user_config.region}' } },
    },
    userConfig: {
      region: { type: 'string', title: 'Region', description: 'Where to search', default: 'eu' },
      api_key: { type: 'string', title: 'Key', description: 'Search key', required: true, sensitive: true },
    },
    includeMarketplace: false,
    outDir: out,
  }
}

test('the plugin studio previews a form without writing anything', async () => {
  const bin = requireProgram()
  const { url, env, tmp } = await startProgram(bin, cleanups)
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const src = path.join(tmp, 'src')
  const out = path.join(tmp, 'out')
  await laySources(src)
  const spec = fixtureSpec(src, out)

  // The issues in the planning order; the token in clear blocks.
  const blocked = await rpc('PluginStudioPreview', spec)
  assert.deepEqual(blocked.issues, [
    {
      code: 'hook-local-path',
      severity: 'warn',
      message: '这个 hook 命令引用了本机专属路径,分发给别人后很可能找不到,建议把脚本放进插件目录并改用 ${CLAUDE_PLUGIN_ROOT} 相对路径: bash ${CLAUDE_PROJECT_DIR}/notify.sh',
    },
    {
      code: 'mcp-literal-secret',
      severity: 'error',
      message: 'MCP 服务 search 的 env.SEARCH_TOKEN 看起来是一个密钥,但写的是明文值——打包后会随插件原样分发出去,请改成 ${user_config.<字段>} 占位,启用时再由用户填写',
    },
  ])
  assert.equal(blocked.blocked, true)

  const fixed = await rpc('PluginStudioPreview', {
    ...spec,
    mcpServers: { search: { ...spec.mcpServers.search, env: { SEARCH_TOKEN: '${user_config.api_key}', REGION: '${user_config.region}' } } },
  })
  assert.deepEqual(fixed.issues.map((i) => i.code), ['hook-local-path'])
  assert.equal(fixed.blocked, false)

  // The manifest byte for byte.
  if (update) await writeFile(golden, blocked.pluginJson)
  assert.equal(blocked.pluginJson, await readFile(golden, 'utf8'))

  // Every planned file with its size, and the sum.
  assert.equal(blocked.pluginDir, path.join(out, 'review-kit'))
  assert.equal(blocked.marketplaceDir, undefined)
  assert.equal(blocked.marketplaceJson, undefined)
  assert.deepEqual(blocked.files.map((f) => f.path), [
    '.claude-plugin/plugin.json',
    'README.md',
    'hooks/hooks.json',
    '.mcp.json',
    'skills/review',
    'skills/review/SKILL.md',
    'skills/review/scripts/check.sh',
    'commands/ship.md',
    'agents/critic.md',
  ])
  assert.equal(blocked.files[0].size, Buffer.byteLength(blocked.pluginJson))
  for (const f of blocked.files.filter((f) => f.source && !f.dir)) {
    assert.equal(f.size, (await stat(f.source)).size, f.path)
  }
  assert.deepEqual(blocked.files[4], { path: 'skills/review', source: path.join(src, 'skills', 'review'), size: 0, dir: true })
  assert.equal(blocked.totalBytes, blocked.files.reduce((n, f) => n + f.size, 0))

  // With a marketplace: its text first, the plugin's files under plugins/NAME/.
  const market = await rpc('PluginStudioPreview', { ...spec, includeMarketplace: true, marketplaceName: 'team-tools' })
  assert.equal(market.marketplaceDir, path.join(out, 'team-tools'))
  assert.equal(market.pluginDir, path.join(out, 'team-tools', 'plugins', 'review-kit'))
  const catalog = JSON.parse(market.marketplaceJson)
  assert.deepEqual(catalog, {
    name: 'team-tools',
    description: 'Reviews <diffs> & ships',
    owner: { name: 'Ann', email: 'ann@example.com' },
    plugins: [{ name: 'review-kit', source: './plugins/review-kit', description: 'Reviews <diffs> & ships', version: '1.0.0' }],
  })
  assert.match(market.marketplaceJson, /\\u003cdiffs\\u003e \\u0026 ships/)
  assert.deepEqual(market.files[0], { path: '.claude-plugin/marketplace.json', size: Buffer.byteLength(market.marketplaceJson), dir: false })
  assert.ok(market.files.slice(1).every((f) => f.path.startsWith('plugins/review-kit/')), JSON.stringify(market.files))
  assert.equal(market.totalBytes, market.files.reduce((n, f) => n + f.size, 0))

  // The brand in front of the display name and standing in for a blank author.
  const branded = await rpc('PluginStudioPreview', { ...spec, displayName: 'Reviewer', author: { name: '  ', url: 'https://acme.example' }, brand: { name: 'Acme' } })
  const manifest = JSON.parse(branded.pluginJson)
  assert.equal(manifest.displayName, 'Acme Reviewer')
  assert.deepEqual(manifest.author, { name: 'Acme', url: 'https://acme.example' })
  assert.ok(!branded.issues.some((i) => i.code === 'author-missing'), JSON.stringify(branded.issues))

  // The customer-access template, put into a form, raises nothing.
  const tpl = await rpc('PluginStudioCustomerAccessTemplate', '')
  assert.equal(tpl.serverName, 'customer-api')
  assert.deepEqual(tpl.server, { type: 'http', url: '${user_config.api_endpoint}', headers: { Authorization: 'Bearer ${user_config.api_token}' } })
  assert.deepEqual(Object.keys(tpl.userConfig), ['api_endpoint', 'api_token'])
  const access = await rpc('PluginStudioPreview', {
    name: 'customer-access',
    version: '1.0.0',
    description: 'Access to the customer API',
    author: { name: 'Acme' },
    mcpServers: { [tpl.serverName]: tpl.server },
    userConfig: tpl.userConfig,
    includeMarketplace: true,
    marketplaceName: 'acme',
    outDir: out,
  })
  assert.deepEqual(access.issues, [])
  assert.equal(access.blocked, false)

  // None of the previews made the output folder.
  assert.equal(existsSync(out), false)
})
