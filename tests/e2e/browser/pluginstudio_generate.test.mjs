// The plugin studio's generation over the real program's web shell, on a private HOME and
// APPDATA: the sources (a scanned skill, the agent's hook, the eight built-in presets); a
// plugin written, refused a second time without a yes, replaced with a yes after a backup that
// the restore brings back, a record outside the store refused; a plugin added to an existing
// local marketplace changing only its own entry; validation by a scripted `claude` (exit 1,
// exit 2, an old version) and by the real Claude Code CLI, which then adds the generated
// marketplace and installs the plugin with the next-step commands, the inventory listing it;
// opening the folder; the output folder picker without and with a dialog answers file.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test pluginstudio_generate.test.mjs
import { existsSync } from 'node:fs'
import { chmod, mkdir, readFile, readdir, stat, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCLI, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const cliMs = 120_000
const cleanups = []
after(() => runCleanups(cleanups))

async function put(file, text, mode) {
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, text)
  if (mode) await chmod(file, mode)
}

// Every file below root with its text, for "nothing changed" checks.
async function tree(root) {
  const out = {}
  async function walk(dir, rel) {
    for (const e of await readdir(dir, { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name
      if (e.isDirectory()) await walk(path.join(dir, e.name), r)
      else out[r] = await readFile(path.join(dir, e.name), 'utf8')
    }
  }
  if (existsSync(root)) await walk(root, '')
  return out
}

// A `claude` whose answer to validate is chosen by the mode file; "real" hands over to the
// real CLI.
function scriptedClaude(modeFile) {
  return `#!/bin/sh
case "$(cat '${modeFile}')" in
  real) exec '${claudeBin}' "$@";;
  fail1) echo '{"success":false,"manifest":{"errors":[{"path":"name","message":"Invalid name"}],"warnings":[]},"contents":[{"errors":[],"warnings":[{"path":"","message":"No skills"}]}]}'; echo 'Validation failed' >&2; exit 1;;
  fail2) echo 'EACCES: cannot read the folder' >&2; exit 2;;
  old) echo "error: unknown option '--json'" >&2; exit 1;;
esac
exit 9
`
}

test('the plugin studio generates, backs up, restores, merges, and the agent validates and installs', async () => {
  const bin = requireProgram()
  let home, modeFile, opened
  const { url, env, tmp } = await startProgram(bin, cleanups, {}, 30_000, async (ctx) => {
    home = ctx.env.HOME
    delete ctx.env.CLAUDE_CODE_PLUGIN_CACHE_DIR
    const stubs = path.join(ctx.tmp, 'stubs')
    modeFile = path.join(ctx.tmp, 'claude-mode')
    opened = path.join(ctx.tmp, 'opened')
    await put(modeFile, 'real')
    await put(path.join(stubs, 'claude'), scriptedClaude(modeFile), 0o755)
    await put(path.join(stubs, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, 0o755)
    // What the real CLI inherits from the program: no way out of this machine.
    Object.assign(ctx.env, offlineClaudeEnv({ home, baseURL: 'http://127.0.0.1:1', apiKey: 'unused' }), {
      PATH: `${stubs}:${process.env.PATH}`,
      CLAUDE_CONFIG_DIR: path.join(home, '.claude'),
    })
    await put(path.join(home, '.claude', 'skills', 'review', 'SKILL.md'), '---\nname: review\ndescription: Reviews a diff before it ships\n---\nRead the whole diff first, then comment.\n')
    await put(path.join(home, '.claude', 'skills', 'review', 'scripts', 'stat.sh'), '#!/bin/sh\ngit diff --stat\n', 0o755)
    await put(path.join(home, '.claude', 'settings.json'), JSON.stringify({
      hooks: { PostToolUse: [{ matcher: 'Edit', hooks: [{ type: 'command', command: '${CLAUDE_PLUGIN_ROOT}/scripts/fmt.sh', timeout: 20 }] }] },
    }, null, 2))
  })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const refused = async (promise) => {
    try {
      await promise
    } catch (err) {
      return err.message
    }
    assert.fail('the call was not refused')
  }
  const store = path.join(env.APPDATA, 'kavra-deck', 'pluginstudio-backup')
  const out = path.join(tmp, 'out')

  // What the wizard offers.
  const sources = await rpc('PluginStudioSources', [])
  const review = (sources.skills ?? []).find((s) => s.dir === path.join(home, '.claude', 'skills', 'review'))
  assert.ok(review, JSON.stringify(sources.skills))
  assert.equal(review.broken, false)
  assert.equal(sources.mcpPresets.length, 8, JSON.stringify(sources.mcpPresets))
  assert.deepEqual(sources.hooks, [{ event: 'PostToolUse', matcher: 'Edit', command: '${CLAUDE_PLUGIN_ROOT}/scripts/fmt.sh', timeout: 20, managed: false }])
  assert.equal(sources.hooksExtraFields, null)

  const spec = {
    name: 'review-kit', displayName: 'Review kit', version: '1.0.0', description: 'Reviews diffs before they ship',
    author: { name: 'Ann' }, license: 'MIT', defaultEnabled: true,
    skills: [review.dir], hooks: sources.hooks, includeMarketplace: false, outDir: out,
  }
  const planned = await rpc('PluginStudioPreview', spec)
  assert.equal(planned.blocked, false, JSON.stringify(planned.issues))

  // A first generation writes the planned tree.
  const first = await rpc('PluginStudioGenerate', spec, false)
  const pluginDir = path.join(out, 'review-kit')
  assert.equal(first.pluginDir, pluginDir)
  assert.equal(first.backupManifest, undefined)
  assert.equal(first.filesWritten, 4)
  const written = await tree(pluginDir)
  assert.deepEqual(Object.keys(written).sort(), planned.files.filter((f) => !f.dir).map((f) => f.path).sort())
  assert.equal(written['.claude-plugin/plugin.json'], planned.pluginJson)
  assert.equal((await stat(path.join(pluginDir, 'skills', 'review', 'scripts', 'stat.sh'))).mode & 0o777, 0o755)
  assert.equal((await stat(path.join(pluginDir, 'README.md'))).mode & 0o777, 0o644)

  // Without a yes the existing folder stays as it is.
  const conflict = await refused(rpc('PluginStudioGenerate', { ...spec, version: '2.0.0' }, false))
  assert.equal(conflict, `PluginStudioGenerate: conflict: 目标已存在,需要显式确认覆盖: ${pluginDir}`)
  assert.deepEqual(await tree(pluginDir), written)
  assert.equal(existsSync(store), false)

  // With one, it is backed up and replaced; the restore brings it back.
  const second = await rpc('PluginStudioGenerate', { ...spec, version: '2.0.0' }, true)
  assert.match(second.backupManifest, new RegExp(`^${store}/\\d{8}-\\d{6}\\.\\d{9}/manifest\\.json$`))
  const record = JSON.parse(await readFile(second.backupManifest, 'utf8'))
  assert.equal(record.originalPath, pluginDir)
  assert.deepEqual(await tree(record.contentPath), written)
  assert.match(await readFile(path.join(pluginDir, '.claude-plugin', 'plugin.json'), 'utf8'), /"version": "2\.0\.0"/)
  const restored = await rpc('PluginStudioRestore', second.backupManifest)
  assert.equal(restored.restoredPath, pluginDir)
  assert.ok(restored.freshBackupManifest.startsWith(store + '/'), JSON.stringify(restored))
  assert.deepEqual(await tree(pluginDir), written)
  const outside = await refused(rpc('PluginStudioRestore', path.join(tmp, 'manifest.json')))
  assert.match(outside, /^PluginStudioRestore: invalid: 备份清单路径不合法,已拒绝: /)

  // An existing local marketplace takes the plugin: its other entry and folder stay.
  const market = path.join(out, 'team')
  const otherEntry = { name: 'other', source: './plugins/other', description: 'Another plugin', version: '0.1.0' }
  await put(path.join(market, '.claude-plugin', 'marketplace.json'), JSON.stringify({ name: 'team', owner: { name: 'Ops' }, plugins: [otherEntry] }, null, 2))
  await put(path.join(market, 'plugins', 'other', '.claude-plugin', 'plugin.json'), JSON.stringify({ name: 'other', version: '0.1.0', description: 'Another plugin' }))
  const otherTree = await tree(path.join(market, 'plugins', 'other'))
  const marketSpec = { ...spec, includeMarketplace: true, marketplaceName: 'team' }
  const merged = await rpc('PluginStudioGenerate', marketSpec, false)
  assert.equal(merged.marketplaceDir, market)
  assert.equal(merged.pluginDir, path.join(market, 'plugins', 'review-kit'))
  const catalog = JSON.parse(await readFile(path.join(market, '.claude-plugin', 'marketplace.json'), 'utf8'))
  assert.deepEqual(catalog.plugins, [otherEntry, { name: 'review-kit', source: './plugins/review-kit', description: spec.description, version: '1.0.0' }])
  assert.deepEqual(catalog.owner, { name: 'Ops' })
  assert.deepEqual(await tree(path.join(market, 'plugins', 'other')), otherTree)
  const remerged = await rpc('PluginStudioGenerate', { ...marketSpec, version: '1.1.0' }, true)
  assert.ok(remerged.backupManifest)
  const recatalog = JSON.parse(await readFile(path.join(market, '.claude-plugin', 'marketplace.json'), 'utf8'))
  assert.deepEqual(recatalog.plugins.map((p) => [p.name, p.version]), [['other', '0.1.0'], ['review-kit', '1.1.0']])

  // The scripted agent's verdicts.
  const verdicts = []
  for (const [mode, check] of [
    ['fail1', (v) => assert.deepEqual([v.passed, v.skipped, v.toolError, v.message, v.summary], [false, false, undefined, '校验没有通过,详情见输出', 'name: Invalid name; No skills'])],
    ['fail2', (v) => assert.deepEqual([v.passed, v.toolError, v.summary, v.output.trim()], [false, true, undefined, 'EACCES: cannot read the folder'])],
    ['old', (v) => assert.deepEqual([v.passed, v.skipped, v.message], [false, true, '本机这个工具版本过旧,无法做 JSON 格式的校验,已跳过'])],
  ]) {
    await writeFile(modeFile, mode)
    const v = await rpc('PluginStudioValidate', merged.pluginDir)
    check(v)
    verdicts.push(mode)
  }
  assert.deepEqual(verdicts, ['fail1', 'fail2', 'old'])

  // The real CLI accepts the generated plugin.
  await writeFile(modeFile, 'real')
  const real = await rpc('PluginStudioValidate', merged.pluginDir)
  assert.equal(real.passed, true, JSON.stringify(real))
  assert.equal(real.message, '校验通过')
  assert.equal(JSON.parse(real.output).success, true)

  // The next steps, typed as offered, add the marketplace and install the plugin.
  const next = await rpc('PluginStudioNextSteps', remerged, ' review-kit ', ' team ')
  assert.equal(next.localAddMarketplace, `claude plugin marketplace add ${market}`)
  assert.equal(next.localInstall, 'claude plugin install review-kit@team')
  assert.equal(next.teamAddMarketplace, 'claude plugin marketplace add <owner>/<repo>')
  assert.equal(next.sourceUrls.length, 5)
  const cliEnv = { ...offlineClaudeEnv({ home, baseURL: 'http://127.0.0.1:1', apiKey: 'unused' }), CLAUDE_CONFIG_DIR: path.join(home, '.claude') }
  for (const command of [next.localAddMarketplace, next.localInstall]) {
    const args = command.split(' ').slice(1)
    const ran = await runCLI(claudeBin, args, cliEnv, home, cliMs)
    assert.equal(ran.code, 0, `${command}\n${ran.stdout}\n${ran.stderr}`)
  }
  const inventory = await rpc('PluginsInventory', '', true)
  const installed = inventory.installed.find((p) => p.id === 'review-kit@team')
  assert.ok(installed, JSON.stringify(inventory.installed))
  assert.equal(installed.version, '1.1.0')
  assert.equal(installed.components.skills, 1)

  // Opening the folder hands it to the file manager.
  await rpc('PluginStudioOpen', market)
  await until('the file manager to be asked', async () => existsSync(opened) && (await readFile(opened, 'utf8')).includes(market), 30_000)

  // Without a window and without an answers file the picker refuses.
  const picked = await refused(rpc('PluginStudioPickOutDir'))
  assert.equal(picked, 'PluginStudioPickOutDir: no application window is available')
})

test('the output folder picker answers from a dialog answers file', async () => {
  const bin = requireProgram()
  let chosen
  const { url, env } = await startProgram(bin, cleanups, {}, 30_000, async (ctx) => {
    chosen = path.join(ctx.tmp, 'chosen out')
    await mkdir(chosen, { recursive: true })
    const answers = path.join(ctx.tmp, 'dialogs.json')
    await writeFile(answers, JSON.stringify([chosen]))
    ctx.env.KAVRA_SHELL_DIALOGS = answers
  })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  assert.equal(await rpc('PluginStudioPickOutDir'), chosen)
})
