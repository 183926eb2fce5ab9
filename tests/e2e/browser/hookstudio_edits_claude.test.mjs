// The hook studio's edits in the real program over its web shell, with
// Claude Code's settings folder of the test's own (CLAUDE_CONFIG_DIR): every
// change kind plans and applies on a file with a byte-order mark, CR LF line
// ends, tab indent, a "//" note outside hooks and mode 0600, giving the
// golden plan and bytes while every byte outside the hooks value and the
// mode stay; the bridge's and the guard's handlers are refused; stale,
// expired (the studio's clock moved ahead) and pushed-out plans; backups
// pruned to 20, revert with and without force and of a change that created
// the file. Last, a SessionStart hook added through
// plan and apply runs in a real `claude -p` session against a loopback fake
// of /v1/messages.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hookstudio_edits_claude.test.mjs
//   (HOOKSTUDIO_UPDATE=1 rewrites the golden files)
import { createHash } from 'node:crypto'
import { existsSync, realpathSync } from 'node:fs'
import { chmod, mkdir, mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { startScriptedMessages } from './scripted_messages.mjs'
import { requireProgram, runCLI, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const goldenDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'hookstudio', 'edits')
const update = process.env.HOOKSTUDIO_UPDATE === '1'
const cleanups = []
after(() => runCleanups(cleanups))

const sha = (buf) => createHash('sha256').update(buf).digest('hex')
const modeOf = async (file) => (await stat(file)).mode & 0o777

// Compares with a golden file ("@BIN@" stands for the program's path).
async function golden(name, got, bin) {
  const file = path.join(goldenDir, name)
  const text = got.replaceAll(bin, '@BIN@')
  if (update) await writeFile(file, text)
  assert.equal(text, await readFile(file, 'utf8'), name)
}

// The fixture: the bridge's Stop handler and the guard's PreToolUse handler
// among the user's own.
const fixture = (bin) => '\uFEFF' + [
  '{',
  '\t"//": "a note the studio must keep",',
  '\t"model":   "opus",',
  '\t"hooks": {',
  '\t\t"PreToolUse": [',
  '\t\t\t{',
  '\t\t\t\t"matcher": "Bash",',
  '\t\t\t\t"hooks": [',
  '\t\t\t\t\t{"type": "command", "command": "echo one"},',
  '\t\t\t\t\t{"type": "command", "command": "echo two", "x-own": 1}',
  '\t\t\t\t]',
  '\t\t\t},',
  '\t\t\t{"matcher": "Edit", "hooks": [{"type": "command", "command": "echo three"}]},',
  `\t\t\t{"matcher": "Bash|PowerShell", "hooks": [{"type": "command", "command": "${bin}", "args": ["--bashguard"], "_kavra": "kavra-bashguard"}]}`,
  '\t\t],',
  `\t\t"Stop": [{"hooks": [{"type": "command", "command": "${bin}", "args": ["--hook"], "async": true, "timeout": 5}]}]`,
  '\t},',
  '\t"env": {"A":  "1"}',
  '}',
  '',
].join('\r\n')

const kinds = [
  ['add-handler', { event: 'SessionStart', matcher: 'startup', handler: { type: 'command', command: 'echo start', timeout: 10 } }],
  ['update-handler', { event: 'PreToolUse', matcherIndex: 0, handlerIndex: 1, handler: { type: 'command', command: 'echo TWO', statusMessage: 'two' } }],
  ['remove-handler', { event: 'PreToolUse', matcherIndex: 1, handlerIndex: 0 }],
  ['move-handler', { event: 'PreToolUse', matcherIndex: 0, handlerIndex: 0, toMatcherIndex: 1, toHandlerIndex: 5 }],
  ['set-matcher', { event: 'PreToolUse', matcherIndex: 1, matcher: 'Edit|Write' }],
  ['remove-matcher-group', { event: 'PreToolUse', matcherIndex: 0 }],
]

// The bytes before and after the hooks value of a fixture-shaped file.
const outside = (text) => {
  const start = text.indexOf('\t"hooks": ')
  const end = text.indexOf(',\r\n\t"env"')
  return [text.slice(0, start), text.slice(end)]
}

test('hook studio plans, applies, backs up and reverts in the real program; a real claude -p runs the added hook', async () => {
  const bin = realpathSync(requireProgram())
  const root = await mkdtemp(path.join(os.tmpdir(), 'kavra-hookstudio-edits-'))
  cleanups.push(() => rm(root, { recursive: true, force: true }))
  const configDir = path.join(root, 'claude-config')
  await mkdir(configDir, { recursive: true })
  // The studio's clock runs this much ahead of the system's.
  const clockShift = path.join(root, 'clock-shift')
  await writeFile(clockShift, '0s')
  const { url, env } = await startProgram(bin, cleanups, {
    CLAUDE_CONFIG_DIR: configDir,
    KAVRA_HOOKS_MANAGED_SETTINGS: path.join(root, 'managed.json'),
    KAVRA_HOOKSTUDIO_CLOCK_SHIFT_FILE: clockShift,
  })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const settings = path.join(configDir, 'settings.json')
  const backupDir = path.join(env.APPDATA, 'kavra-deck', 'hooks-backup')
  const bytes = () => readFile(settings, 'utf8')
  const put = async (text) => {
    await writeFile(settings, text)
    await chmod(settings, 0o600)
  }

  // Every change kind against the fixture, each from the same bytes.
  const before = fixture(bin)
  for (const [kind, fields] of kinds) {
    await put(before)
    const snap = await rpc('HookStudioLoad', '')
    const hash = snap.sets.find((s) => s.scope === 'user').hash
    assert.equal(hash, sha(before))
    const planned = await rpc('HookStudioPlan', { kind, scope: 'user', expectedHash: hash, ...fields })
    assert.equal(planned.success, true, `${kind}: ${JSON.stringify(planned)}`)
    const p = planned.plan
    assert.equal(p.beforeHash, hash)
    const shown = { summary: p.summary, summaryEn: p.summaryEn, added: p.added, removed: p.removed, diff: p.diff }
    await golden(`${kind}.plan.json`, JSON.stringify(shown, null, 2) + '\n', bin)
    const applied = await rpc('HookStudioApply', p.id)
    assert.equal(applied.success, true, `${kind}: ${JSON.stringify(applied)}`)
    const now = await bytes()
    assert.equal(sha(now), p.afterHash)
    await golden(`${kind}.after.json`, now, bin)
    assert.deepEqual(outside(now), outside(before), `${kind}: bytes outside hooks`)
    assert.equal(await modeOf(settings), 0o600, kind)
  }
  await golden('before.json', before, bin)

  // This program's own handlers are refused, and nothing is written.
  await put(before)
  for (const [change, managed] of [
    [{ kind: 'update-handler', event: 'PreToolUse', matcherIndex: 2, handlerIndex: 0, handler: { type: 'command', command: 'echo x' } }, 'bashguard'],
    [{ kind: 'remove-handler', event: 'Stop', matcherIndex: 0, handlerIndex: 0 }, 'bridge'],
    [{ kind: 'remove-matcher-group', event: 'Stop', matcherIndex: 0 }, 'bridge'],
  ]) {
    const r = await rpc('HookStudioPlan', { scope: 'user', ...change })
    assert.equal(r.code, 'managed-by-deck', JSON.stringify(r))
    assert.equal(r.params.kind, managed)
  }
  assert.equal(await bytes(), before)

  // An outside edit between plan and apply: stale, nothing written.
  const add = (n) => ({ kind: 'add-handler', scope: 'user', event: 'Stop', handler: { type: 'command', command: `echo ${n}` } })
  const pending = await rpc('HookStudioPlan', add('stale'))
  const edited = before.replace('"opus"', '"sonnet"')
  await put(edited)
  const stale = await rpc('HookStudioApply', pending.plan.id)
  assert.equal(stale.code, 'stale')
  assert.equal(await bytes(), edited)

  // A plan older than 30 minutes by the studio's clock is refused, and gone.
  const old = await rpc('HookStudioPlan', add('old'))
  await writeFile(clockShift, '30m1s')
  const expired = await rpc('HookStudioApply', old.plan.id)
  assert.equal(expired.code, 'plan-expired', JSON.stringify(expired))
  assert.equal((await rpc('HookStudioApply', old.plan.id)).code, 'plan-missing')
  assert.equal(await bytes(), edited)

  // The 17th plan pushes out the first.
  const ids = []
  for (let i = 0; i < 17; i++) ids.push((await rpc('HookStudioPlan', add(i))).plan.id)
  assert.equal((await rpc('HookStudioApply', ids[0])).code, 'plan-missing')
  assert.equal((await rpc('HookStudioApply', ids[16])).success, true)

  // 21 applies leave 20 backups, newest first.
  await rm(backupDir, { recursive: true, force: true })
  let last = null
  let lastBefore = ''
  for (let i = 0; i < 21; i++) {
    lastBefore = await bytes()
    const p = await rpc('HookStudioPlan', add(`n${i}`))
    last = await rpc('HookStudioApply', p.plan.id)
    assert.equal(last.success, true, JSON.stringify(last))
  }
  const list = await rpc('HookStudioBackups')
  assert.equal(list.length, 20)
  assert.equal((await readdir(backupDir)).length, 20)
  assert.equal(list[0].id, last.backupId)
  assert.equal(list[0].drifted, false)
  for (const f of ['manifest.json', 'original.json']) assert.equal(await modeOf(path.join(backupDir, last.backupId, f)), 0o600)

  // An outside edit: the revert refuses unless forced, then brings back the exact bytes.
  const later = (await bytes()).replace('"sonnet"', '"haiku"')
  await put(later)
  assert.equal((await rpc('HookStudioBackups'))[0].drifted, true)
  const refused = await rpc('HookStudioRevert', last.backupId, false)
  assert.equal(refused.code, 'drifted')
  assert.equal(await bytes(), later)
  const forced = await rpc('HookStudioRevert', last.backupId, true)
  assert.equal(forced.success, true, JSON.stringify(forced))
  assert.equal(await bytes(), lastBefore)
  assert.equal(await modeOf(settings), 0o600)
  assert.equal(await readFile(path.join(backupDir, forced.backupId, 'original.json'), 'utf8'), later)
  assert.equal((await rpc('HookStudioRevert', last.backupId, false)).code, 'already-reverted')

  // A change that created the file: its revert moves the file into the new backup.
  await rm(settings)
  const created = await rpc('HookStudioPlan', add('created'))
  assert.equal(created.plan.fileExists, false)
  assert.equal(created.plan.removed, 0)
  const made = await rpc('HookStudioApply', created.plan.id)
  assert.equal(made.success, true)
  assert.equal(await modeOf(settings), 0o644)
  const madeBytes = await bytes()
  const undone = await rpc('HookStudioRevert', made.backupId, false)
  assert.equal(undone.success, true, JSON.stringify(undone))
  assert.equal(existsSync(settings), false)
  const removed = path.join(backupDir, undone.backupId, 'removed.json')
  assert.equal(await readFile(removed, 'utf8'), madeBytes)
  assert.equal(await modeOf(removed), 0o600)

  // The real agent runs a SessionStart hook added through the studio.
  const home = path.join(root, 'agent-home')
  const work = path.join(home, 'work')
  await mkdir(work, { recursive: true })
  const marker = path.join(root, 'session-started')
  const hook = await rpc('HookStudioPlan', {
    kind: 'add-handler', scope: 'user', event: 'SessionStart',
    handler: { type: 'command', command: `touch '${marker}'`, timeout: 10 },
  })
  assert.equal(hook.success, true, JSON.stringify(hook))
  assert.equal((await rpc('HookStudioApply', hook.plan.id)).success, true)
  const { url: baseURL } = await startScriptedMessages(() => ({ blocks: [{ type: 'text', text: 'hello' }], stop: 'end_turn' }), cleanups)
  const agentEnv = {
    ...offlineClaudeEnv({ home, baseURL, apiKey: 'sk-ant-e2e' }),
    CLAUDE_CONFIG_DIR: configDir,
    APPDATA: path.join(root, 'agent-roam'),
    XDG_RUNTIME_DIR: env.XDG_RUNTIME_DIR,
  }
  const got = await runCLI(claudeBin, ['-p', 'Say hello.', '--output-format', 'text'], agentEnv, work, 120_000)
  const told = `\n--- stdout ---\n${got.stdout}\n--- stderr ---\n${got.stderr.slice(-4000)}`
  assert.equal(got.code, 0, told)
  await until('the SessionStart marker', async () => existsSync(marker), 60_000, 100)
})
