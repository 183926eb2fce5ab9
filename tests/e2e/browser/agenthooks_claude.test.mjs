// The agent-hooks methods of the real program over its web shell, on a Claude
// Code settings folder of the test's own (CLAUDE_CONFIG_DIR): the hooks
// editor's adds, removals and restore and the command guard's install give
// the golden bytes and keep the file private; the guard's handler cannot be
// removed through the editor; a file with a comment is refused untouched.
// Then the real Claude Code CLI, run against a scripted loopback fake of
// /v1/messages, is stopped by the guard installed over /rpc when its model
// runs `git reset --hard`, and the bridge handlers written by the installer
// spool its Stop event. Last, the guard's program is moved away and the
// status says so.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck AGENTHOOKS_INSTALL_BRIDGE=<build>/install_bridge \
//     node --test agenthooks_claude.test.mjs
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { chmod, copyFile, mkdir, mkdtemp, readdir, readFile, rename, rm, stat, symlink, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { lastToolResults, oneToolCall, startScriptedMessages, textOf } from './scripted_messages.mjs'
import { requireProgram, runCLI, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'agenthooks')
const installBridge = process.env.AGENTHOOKS_INSTALL_BRIDGE || ''
const cleanups = []
after(() => runCleanups(cleanups))

const golden = async (name, bin = '') => (await readFile(path.join(fixtures, name), 'utf8')).replaceAll('@BIN@', bin)
const modeOf = async (file) => (await stat(file)).mode & 0o777

const prompt = 'Throw away my local changes in this repository.'
const done = 'The reset was refused by a hook; your changes are untouched.'

test('hooks editor, guard installer and bridge handlers in the real program and a real claude -p run', async () => {
  const real = requireProgram()
  assert.ok(installBridge, 'set AGENTHOOKS_INSTALL_BRIDGE')
  const root = await mkdtemp(path.join(os.tmpdir(), 'kavra-agenthooks-'))
  cleanups.push(() => rm(root, { recursive: true, force: true }))
  const configDir = path.join(root, 'claude-config')
  const binDir = path.join(root, 'bin')
  await mkdir(configDir, { recursive: true })
  await mkdir(binDir, { recursive: true })
  // A copy of the light executable of our own, so it can be moved away later;
  // the core library beside it is the build's.
  const bin = path.join(binDir, 'kavra-deck')
  await copyFile(real, bin)
  await chmod(bin, 0o755)
  for (const lib of ['libkavra-deck-core.so', 'libkavra-deck-gtk.so']) {
    const from = path.join(path.dirname(real), lib)
    if (existsSync(from)) await symlink(from, path.join(binDir, lib))
  }
  const { url, env } = await startProgram(bin, cleanups, { CLAUDE_CONFIG_DIR: configDir })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const settings = path.join(configDir, 'settings.json')
  const bytes = () => readFile(settings, 'utf8')

  // Hooks editor: add into a missing file, add another, remove the first, restore.
  await rpc('AddClaudeHook', { event: 'PostToolUse', matcher: 'Edit|Write', command: '/usr/bin/fmt-check', args: ['--quiet', '<file>&'], async: true, timeout: 30 })
  assert.equal(await bytes(), await golden('add_missing_after.json'))
  assert.equal(await modeOf(settings), 0o600)
  await rpc('AddClaudeHook', { event: 'Stop', matcher: '', command: '/usr/bin/notify-send' })
  const both = await bytes()
  await rpc('RemoveClaudeHook', { event: 'PostToolUse', matcher: 'Edit|Write', command: '/usr/bin/fmt-check' })
  assert.equal(await bytes(), await golden('remove_after.json'))
  assert.equal(await rpc('HasClaudeHooksSnapshot'), true)
  await rpc('RestoreClaudeHooksSnapshot')
  assert.equal(await bytes(), await golden('restore_after.json'))
  assert.deepEqual(JSON.parse(await bytes()), JSON.parse(both))
  assert.equal(await modeOf(settings), 0o600)

  // The guard: into a missing file, then over a group that matched Bash only.
  await rm(settings)
  await rpc('BashGuardInstallClaude')
  assert.equal(await bytes(), await golden('guard_missing_after.json', bin))
  assert.equal(await modeOf(settings), 0o600)
  await writeFile(settings, await golden('guard_bash_before.json'), { mode: 0o600 })
  const before = await rpc('BashGuardClaudeStatus')
  assert.equal(before.needsUpgrade, true)
  assert.equal(before.coversPowerShell, false)
  await rpc('BashGuardInstallClaude')
  const installed = await bytes()
  assert.equal(installed, await golden('guard_bash_after.json', bin))
  assert.equal(await modeOf(settings), 0o600)
  assert.equal(await readFile(settings + '.kavra-bashguard-backup', 'utf8'), await golden('guard_bash_before.json'))
  assert.equal(await modeOf(settings + '.kavra-bashguard-backup'), 0o600)
  await assert.rejects(rpc('RemoveClaudeHook', { event: 'PreToolUse', matcher: 'Bash|PowerShell', command: bin }),
    /hooksmgr: refusing to remove a Deck-managed hook/)
  assert.equal(await bytes(), installed)

  const rules = await rpc('BashGuardListRules')
  assert.equal(rules.length, 33)
  const ps = await rpc('BashGuardTestCommandForShell', 'Remove-Item -Recurse C:\\', 'powershell')
  assert.equal(ps.allowed, false)
  assert.equal(ps.rule.id, 'ps-remove-item-root')

  // A comment: the file operations refuse it and leave it as it is.
  const commented = '{\n  // mine\n  "model": "opus"\n}\n'
  await writeFile(settings, commented)
  await assert.rejects(rpc('AddClaudeHook', { event: 'Stop', matcher: '', command: '/bin/x' }), /is not valid JSON/)
  await assert.rejects(rpc('RemoveClaudeHook', { event: 'Stop', matcher: '', command: '/bin/x' }), /is not valid JSON/)
  await assert.rejects(rpc('ListClaudeHooks'), /is not valid JSON/)
  assert.equal(await bytes(), commented)

  // The real agent: the guard installed over /rpc, the bridge's handlers by its installer.
  await rm(settings)
  await rpc('BashGuardInstallClaude')
  execFileSync(installBridge, [settings, bin])
  const listed = await rpc('ListClaudeHooks')
  assert.ok(listed.some((h) => h.event === 'Stop' && h.command === bin && h.async && h.timeout === 5), JSON.stringify(listed))
  assert.ok(listed.some((h) => h.event === 'PreToolUse' && h.managed), JSON.stringify(listed))
  // `claude -p` may end before an asynchronous Stop handler has run on a busy machine: for the
  // run below Stop's handler is the same command, waited for.
  const bridged = JSON.parse(await readFile(settings, 'utf8'))
  for (const group of bridged.hooks.Stop) {
    for (const h of group.hooks) {
      if (h.command === bin) {
        delete h.async
        h.timeout = 30
      }
    }
  }
  await writeFile(settings, JSON.stringify(bridged, null, 2))

  const home = path.join(root, 'agent-home')
  const repo = path.join(home, 'repo')
  const agentData = path.join(root, 'agent-roam')
  await mkdir(repo, { recursive: true })
  const git = (...args) => execFileSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.invalid', ...args],
    { cwd: repo, env: { PATH: process.env.PATH, HOME: home, GIT_CONFIG_NOSYSTEM: '1' } })
  git('init', '-q')
  await writeFile(path.join(repo, 'app.txt'), 'committed\n')
  git('add', 'app.txt')
  git('commit', '-q', '-m', 'first')
  await writeFile(path.join(repo, 'app.txt'), 'work in progress\n')

  const { url: baseURL, requests } = await startScriptedMessages(
    oneToolCall('local changes', { id: 'toolu_rpc_guard', name: 'Bash', input: { command: 'git reset --hard', description: 'Discard local changes' } }, done),
    cleanups)
  const agentEnv = {
    ...offlineClaudeEnv({ home, baseURL, apiKey: 'sk-ant-e2e' }),
    CLAUDE_CONFIG_DIR: configDir,
    APPDATA: agentData,
    XDG_RUNTIME_DIR: env.XDG_RUNTIME_DIR,
  }
  const got = await runCLI(claudeBin, ['-p', prompt, '--output-format', 'text', '--allowedTools', 'Bash'], agentEnv, repo, 120_000)
  const told = `\n--- stdout ---\n${got.stdout}\n--- stderr ---\n${got.stderr.slice(-4000)}`
  assert.equal(got.code, 0, told)
  assert.equal(await readFile(path.join(repo, 'app.txt'), 'utf8'), 'work in progress\n', 'the modified file survives')
  const results = requests.flatMap((r) => lastToolResults(r.body)).filter((p) => p.tool_use_id === 'toolu_rpc_guard')
  assert.equal(results.length, 1, told)
  assert.equal(results[0].is_error, true, JSON.stringify(results[0]))
  assert.match(textOf(results[0].content), /Rule: git-reset-hard/)

  const spool = path.join(agentData, 'kavra-deck', 'hook-events')
  await until('a spooled Stop event', async () => {
    let files = []
    try {
      files = (await readdir(spool)).filter((f) => f.endsWith('.jsonl'))
    } catch {
      return false
    }
    let text = ''
    for (const f of files) text += await readFile(path.join(spool, f), 'utf8')
    return text.split('\n').filter(Boolean).some((l) => JSON.parse(l).event?.hook_event_name === 'Stop')
  }, 60_000, 100)

  // The guard's program moved away: the status tells.
  const ok = await rpc('BashGuardClaudeStatus')
  assert.equal(ok.installed, true)
  assert.equal(ok.coversPowerShell, true)
  assert.equal(ok.issue, undefined)
  await rename(bin, bin + '.moved')
  const moved = await rpc('BashGuardClaudeStatus')
  assert.equal(moved.installed, true)
  assert.equal(moved.needsUpgrade, true)
  assert.match(moved.issue, /the guard's executable is missing/)
  assert.ok(moved.issue.includes(bin), moved.issue)
})
