// The plugin actions of the real program over its web shell, on a private HOME and APPDATA.
// First a scripted `claude` first on PATH: an install whose help has no --scope runs nothing,
// an agent that wants a terminal gets the command to paste without --json, and an enable
// switch on an agent without --scope writes the user's settings file itself, keeping its
// layout, with a backup that restores once and refuses to overwrite a later edit; on the
// Plugins page in Chromium a finding's remedy runs the update it names and the page gives
// the command to paste into a terminal. Then the real Claude Code CLI on local directory
// marketplaces: add, install, the Plugins page in Chromium (the user switch and its undo),
// disable, enable, validate, uninstall and remove, the inventory read after each step.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test plugins_actions.test.mjs
import { existsSync } from 'node:fs'
import { chmod, mkdir, readFile, readdir, stat, symlink, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const pageMs = 60_000
const cleanups = []
after(() => runCleanups(cleanups))

async function put(file, text, mode) {
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, text)
  if (mode) await chmod(file, mode)
}

// Claude Code's folder stays the default one (~/.claude): the variables that move it are
// removed from the program's environment, which its children inherit.
function withoutAgentOverrides({ env }) {
  delete env.CLAUDE_CONFIG_DIR
  delete env.CLAUDE_CODE_PLUGIN_CACHE_DIR
}

// An agent with an install that has no --scope, an update that wants a terminal, and enable
// and disable without --scope; every run is logged as "<folder>|<arguments>".
function fakeClaude(log) {
  return `#!/bin/sh
printf '%s|%s\\n' "$(pwd)" "$*" >> '${log}'
case "$*" in
  "plugin install --help") printf 'Usage: claude plugin install|i [options] <plugin>\\n\\nOptions:\\n  --json  one result line\\n'; exit 0;;
  "plugin update --help") printf 'Usage: claude plugin update [options] <plugin>\\n  -s, --scope <scope>\\n  --json\\n'; exit 0;;
  "plugin enable --help"|"plugin disable --help") printf 'Usage: claude plugin %s [options] <plugin>\\n  --json\\n' "$2"; exit 0;;
  "plugin update "*)
    echo 'Checking marketplace command...'
    echo '{"command":"update","outcome":"failed","message":"Not a TTY: confirm the marketplace command in a terminal","failureCode":"needs_confirmation"}'
    exit 1;;
esac
echo "error: unknown command '$*'" >&2
exit 1
`
}

// Chromium on the program's Plugins page; `why` tells what the page and the program said.
async function openPluginsPage(child, url, tmp) {
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const why = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (t) => page.locator(`[data-testid="${t}"]`)
  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link${why()}`)
  const item = testid('nav').getByText('插件', { exact: true })
  await item.waitFor({ state: 'attached', timeout: pageMs })
  await item.dispatchEvent('click')
  return { context, testid, why }
}

const layout = '{\n    "model": "opus",\n    "enabledPlugins": {\n        "demo@m": true\n    },\n    "theme": "dark"\n}\n'

test('a scripted agent: a missing option, a terminal wanted, the direct enable write and its restore', async () => {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  let fake, log, settings
  const { child, url, env, tmp } = await startProgram(bin, cleanups, {}, 30_000, async (ctx) => {
    withoutAgentOverrides(ctx)
    fake = path.join(ctx.tmp, 'fake-bin')
    log = path.join(ctx.tmp, 'runs.log')
    await put(path.join(fake, 'claude'), fakeClaude(log), 0o755)
    await writeFile(log, '')
    ctx.env.PATH = `${fake}:${process.env.PATH}`
    settings = path.join(ctx.env.HOME, '.claude', 'settings.json')
    await put(settings, layout)
  })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  // The program asks other tools' versions on its own; only the plugin runs count here.
  const runs = async () => (await readFile(log, 'utf8')).split('\n').map((l) => l.split('|')[1] ?? '').filter((a) => a.startsWith('plugin '))
  await rpc('PluginsInventory', '', false)

  const install = await rpc('PluginsInstall', 'demo@m', 'user')
  assert.equal(install.code, 'unsupported', JSON.stringify(install))
  assert.equal(install.reason, 'no-flag')
  assert.deepEqual(install.reasonParams, { flag: '--scope' })
  assert.equal(install.nextStep, 'upgrade-tool')
  assert.equal(install.args, undefined)
  assert.equal(install.command, undefined)
  assert.deepEqual(await runs(), ['plugin install --help'], 'only the help may run')

  const update = await rpc('PluginsUpdate', 'demo@m')
  assert.equal(update.code, 'needs-terminal', JSON.stringify(update))
  assert.equal(update.nextStep, 'open-terminal')
  assert.deepEqual(update.args, ['plugin', 'update', 'demo@m', '--json'])
  assert.equal(update.command, 'claude plugin update demo@m --json')
  assert.equal(update.terminalCommand, 'claude plugin update demo@m')
  assert.equal(update.outcome.outcome, 'failed')
  assert.equal(update.reasonParams.detail, 'Not a TTY: confirm the marketplace command in a terminal')
  assert.equal(update.exitCode, 1)
  assert.equal(update.dir, env.HOME)

  // Off for the user scope: the agent has no --scope, so the file is written here.
  const before = await runs()
  const off = await rpc('PluginsSetEnabled', 'demo@m', 'user', false)
  assert.equal(off.success, true, JSON.stringify(off))
  assert.equal(off.code, 'ok')
  assert.equal(off.op, 'disable')
  assert.equal(off.method, 'settings')
  assert.equal(off.fallback, 'no-scope-flag')
  assert.equal(off.message, '命令行工具不支持按作用域启停,已直接改写设置文件(改前已备份,可撤销)')
  assert.deepEqual(off.change, { scope: 'user', path: settings, key: 'enabledPlugins', pluginId: 'demo@m', before: true, after: false, created: false })
  assert.match(off.backupId, /^\d{8}T\d{6}-[0-9a-f]{8}$/)
  assert.deepEqual((await runs()).slice(before.length), ['plugin disable --help'])
  assert.equal(await readFile(settings, 'utf8'), layout.replace('"demo@m": true', '"demo@m": false'))
  const backup = path.join(env.APPDATA, 'kavra-deck', 'plugins-backup', off.backupId)
  assert.deepEqual((await readdir(backup)).sort(), ['file-0.json', 'manifest.json'])
  assert.equal((await stat(path.join(backup, 'file-0.json'))).mode & 0o777, 0o600)
  assert.equal(await readFile(path.join(backup, 'file-0.json'), 'utf8'), layout)
  const inv = await rpc('PluginsInventory', '', false)
  assert.deepEqual(inv.settings.find((s) => s.scope === 'user').enabledPlugins, { 'demo@m': false })

  const restored = await rpc('PluginsRestore', off.backupId)
  assert.deepEqual([restored.success, restored.code, restored.op, restored.method, restored.message], [true, 'ok', 'restore', 'settings', '已还原到改动前'])
  assert.equal(await readFile(settings, 'utf8'), layout)
  const again = await rpc('PluginsRestore', off.backupId)
  assert.deepEqual([again.code, again.message], ['already', '这次改动已经还原过了'])
  assert.deepEqual(await readdir(backup), ['manifest.json'])

  // Changed again by hand after the action: the restore leaves the user's edit alone.
  const off2 = await rpc('PluginsSetEnabled', 'demo@m', 'user', false)
  assert.ok(off2.backupId && off2.backupId !== off.backupId, JSON.stringify(off2))
  const edited = (await readFile(settings, 'utf8')).replace('"theme": "dark"', '"theme": "light"')
  await writeFile(settings, edited)
  const conflict = await rpc('PluginsRestore', off2.backupId)
  assert.deepEqual([conflict.success, conflict.code, conflict.nextStep, conflict.stderr], [false, 'conflict', 'open-file', settings])
  assert.equal(await readFile(settings, 'utf8'), edited)

  // Project scopes need a project folder; nothing is run for them.
  const local = await rpc('PluginsSetEnabled', 'demo@m', 'local', true)
  assert.deepEqual([local.code, local.nextStep], ['invalid', 'choose-project'])
  const bad = await rpc('PluginsRestore', '../escape')
  assert.deepEqual([bad.code, bad.message], ['invalid', '备份编号不合法'])

  // On the page a finding offers its remedy: a version that does not match its cache folder
  // is updated, and as this agent wants a terminal for that, the page gives the command to paste.
  const root = path.join(env.HOME, '.claude', 'plugins')
  const cached = path.join(root, 'cache', 'm', 'old', '1.0.0')
  await mkdir(cached, { recursive: true })
  await put(path.join(root, 'installed_plugins.json'), JSON.stringify({ version: 2, plugins: { 'old@m': [{ scope: 'user', installPath: cached, version: '1.1.0' }] } }))
  const found = await rpc('PluginsInventory', '', true)
  assert.deepEqual(found.installed[0].health.map((h) => [h.code, h.fix, h.target]), [['version-mismatch', 'update', 'old@m'], ['marketplace-missing', 'add-marketplace', 'm']])
  const { context, testid, why } = await openPluginsPage(child, url, tmp)
  const fix = testid('fix-old@m-version-mismatch')
  await fix.waitFor({ timeout: pageMs }).catch((err) => assert.fail(`no remedy for the finding: ${err.message}${why()}`))
  // A marketplace known only by name cannot be added from here.
  assert.equal(await testid('fix-old@m-marketplace-missing').count(), 0)
  const beforeFix = await runs()
  await clickWhenReady(fix, pageMs)
  await until('the command to paste', async () => ((await testid('plugins-terminal-command').textContent().catch(() => '')) ?? '') === 'claude plugin update old@m --scope user', pageMs)
  assert.deepEqual((await runs()).slice(beforeFix.length), ['plugin update old@m --scope user --json'])
  assert.match((await testid('plugins-result-code').textContent()) ?? '', /需要在终端里确认/)
  await context.close()
})

test('the real Claude Code CLI: marketplace, install, the Plugins page switch and its undo, and back', async () => {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  let market, plugin, settings
  const { child, url, env, tmp } = await startProgram(bin, cleanups, {}, 30_000, async (ctx) => {
    withoutAgentOverrides(ctx)
    const link = path.join(ctx.tmp, 'agent-bin')
    await mkdir(link, { recursive: true })
    await symlink(claudeBin, path.join(link, 'claude'))
    // What the CLI inherits from the program: no way out of this machine, no model asked.
    const offline = offlineClaudeEnv({ home: ctx.env.HOME, baseURL: 'http://127.0.0.1:1', apiKey: 'unused' })
    Object.assign(ctx.env, offline, { PATH: `${link}:${process.env.PATH}` })
    market = path.join(ctx.tmp, 'local-market')
    plugin = path.join(market, 'plugins', 'demo')
    await put(path.join(market, '.claude-plugin', 'marketplace.json'), JSON.stringify({
      name: 'local', owner: { name: 'Tester' },
      plugins: [{ name: 'demo', source: './plugins/demo', description: 'Demo plugin', version: '1.0.0' }],
    }))
    await put(path.join(plugin, '.claude-plugin', 'plugin.json'), JSON.stringify({ name: 'demo', version: '1.0.0', description: 'Demo plugin' }))
    await put(path.join(plugin, 'commands', 'hi.md'), '# hi\n')
    settings = path.join(ctx.env.HOME, '.claude', 'settings.json')
  })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const inventory = () => rpc('PluginsInventory', '', false)
  const ok = (r, what) => assert.equal(r.success, true, `${what}: ${JSON.stringify(r)}`)
  const userFlag = async () => JSON.parse(await readFile(settings, 'utf8')).enabledPlugins?.['demo@local']

  assert.deepEqual((await inventory()).marketplaces, [])
  const add = await rpc('PluginsMarketplaceAdd', market)
  ok(add, 'marketplace add')
  assert.deepEqual(add.args, ['plugin', 'marketplace', 'add', market])
  assert.match(add.message, /local/)
  const added = await inventory()
  assert.deepEqual(added.marketplaces.map((m) => [m.name, m.onDisk, m.source.type]), [['local', true, 'directory']])
  assert.deepEqual(added.installed, [])

  const install = await rpc('PluginsInstall', 'demo@local', 'user')
  ok(install, 'install')
  assert.deepEqual(install.args, ['plugin', 'install', 'demo@local', '--scope', 'user', '--json'])
  assert.equal(install.outcome.outcome, 'ok')
  assert.equal(install.message, install.outcome.message)
  const installed = await inventory()
  assert.deepEqual(installed.installed.map((p) => [p.id, p.scope, p.enabledBy.user, p.enabledBy.effective]), [['demo@local', 'user', true, true]])

  // The page: the plugin listed, its user switch turned off through PluginsSetEnabled, and
  // the undo button putting the settings file back.
  const beforePage = await readFile(settings, 'utf8')
  const { context, testid, why } = await openPluginsPage(child, url, tmp)
  try {
    await testid('plugin-demo@local').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the installed plugin is not listed: ${err.message}${why()}`)
  }
  assert.match((await testid('plugin-demo@local').textContent()) ?? '', /Demo plugin/)
  assert.equal(await testid('plugin-components-demo@local').textContent(), '命令 1')
  assert.match((await testid('catalog-demo@local').textContent()) ?? '', /已安装/)
  const userSwitch = testid('plugin-enable-user-demo@local')
  assert.match((await userSwitch.getAttribute('class')) ?? '', /n-switch--active/)
  await userSwitch.click({ timeout: pageMs })
  await testid('plugins-restore').waitFor({ timeout: pageMs }).catch((err) => assert.fail(`no undo button: ${err.message}${why()}`))
  assert.match((await testid('plugins-result').textContent()) ?? '', /停用/)
  assert.match((await testid('plugins-result-command').textContent()) ?? '', /claude plugin disable demo@local --scope user --json/)
  assert.equal(await userFlag(), false)
  await until('the switch to show off', async () => !/n-switch--active/.test((await userSwitch.getAttribute('class')) ?? ''), pageMs)
  await clickWhenReady(testid('plugins-restore'), pageMs)
  await until('the undo answer', async () => /已还原到改动前/.test((await testid('plugins-restore-result').textContent().catch(() => '')) ?? ''), pageMs)
  assert.equal(await readFile(settings, 'utf8'), beforePage)
  await until('the switch to show on again', async () => /n-switch--active/.test((await userSwitch.getAttribute('class')) ?? ''), pageMs)
  await context.close()

  // The same through the methods, the inventory following each step.
  const off = await rpc('PluginsSetEnabled', 'demo@local', 'user', false)
  ok(off, 'disable')
  assert.deepEqual([off.method, off.fallback, off.code], ['cli', undefined, 'ok'])
  assert.match(off.backupId, /^\d{8}T\d{6}-[0-9a-f]{8}$/)
  assert.equal((await inventory()).installed[0].enabledBy.user, false)
  const offAgain = await rpc('PluginsSetEnabled', 'demo@local', 'user', false)
  assert.deepEqual([offAgain.success, offAgain.code, offAgain.backupId], [true, 'already', undefined], JSON.stringify(offAgain))
  const on = await rpc('PluginsSetEnabled', 'demo@local', 'user', true)
  ok(on, 'enable')
  assert.equal((await inventory()).installed[0].enabledBy.user, true)

  const valid = await rpc('PluginsValidate', plugin)
  ok(valid, 'validate')
  assert.deepEqual(valid.args, ['plugin', 'validate', plugin])
  assert.match(valid.stdout, /Validation passed/)
  const missing = await rpc('PluginsValidate', path.join(tmp, 'no-such-folder'))
  assert.deepEqual([missing.code, missing.message], ['invalid', '这个路径不存在'])

  const uninstall = await rpc('PluginsUninstall', 'demo@local', false)
  ok(uninstall, 'uninstall')
  assert.deepEqual(uninstall.args, ['plugin', 'uninstall', 'demo@local', '--scope', 'user', '--json'])
  assert.deepEqual((await inventory()).installed, [])
  const remove = await rpc('PluginsMarketplaceRemove', 'local')
  ok(remove, 'marketplace remove')
  assert.deepEqual((await inventory()).marketplaces, [])
})
