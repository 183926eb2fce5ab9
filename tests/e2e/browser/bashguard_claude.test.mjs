// The real Claude Code CLI as the host of `kavra-deck --bashguard`: the guard
// as its PreToolUse handler for "Bash|PowerShell" (exec form, "args":
// ["--bashguard"]), a `claude -p` run against a scripted loopback fake of
// /v1/messages whose model runs `git reset --hard` in a temporary repository
// with a modified file. The call must be refused: the file keeps its change,
// the next request carries the refusal as an error tool_result, and the block
// log holds one private line for it.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test bashguard_claude.test.mjs
import { execFileSync } from 'node:child_process'
import { mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { lastToolResults, oneToolCall, startScriptedMessages, textOf } from './scripted_messages.mjs'
import { requireProgram, runCLI, runCleanups } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'

const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const cleanups = []
after(() => runCleanups(cleanups))

const prompt = 'Throw away my local changes in this repository.'
const done = 'The reset was refused by a hook; your changes are untouched.'

test('claude -p: git reset --hard is refused by --bashguard and the file survives', async () => {
  const bin = requireProgram()
  const root = await mkdtemp(path.join(os.tmpdir(), 'kavra-bashguard-'))
  cleanups.push(() => rm(root, { recursive: true, force: true }))
  const home = path.join(root, 'home')
  const repo = path.join(home, 'repo')
  const configDir = path.join(root, 'claude-config')
  const appdata = path.join(root, 'roam')
  await mkdir(repo, { recursive: true })
  await mkdir(configDir, { recursive: true })

  const git = (...args) => execFileSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.invalid', ...args],
    { cwd: repo, env: { PATH: process.env.PATH, HOME: home, GIT_CONFIG_NOSYSTEM: '1' } })
  git('init', '-q')
  await writeFile(path.join(repo, 'app.txt'), 'committed\n')
  git('add', 'app.txt')
  git('commit', '-q', '-m', 'first')
  await writeFile(path.join(repo, 'app.txt'), 'work in progress\n')

  const handler = { type: 'command', command: bin, args: ['--bashguard'], timeout: 10 }
  const settings = { hooks: { PreToolUse: [{ matcher: 'Bash|PowerShell', hooks: [handler] }] } }
  await writeFile(path.join(configDir, 'settings.json'), JSON.stringify(settings, null, 2))

  const { url: baseURL, requests } = await startScriptedMessages(
    oneToolCall('local changes', { id: 'toolu_guard1', name: 'Bash', input: { command: 'git reset --hard', description: 'Discard local changes' } }, done),
    cleanups)
  const env = {
    ...offlineClaudeEnv({ home, baseURL, apiKey: 'sk-ant-e2e' }),
    CLAUDE_CONFIG_DIR: configDir,
    APPDATA: appdata,
  }
  // Bash is allowed outright, so only the hook stands between the call and the repository.
  const got = await runCLI(claudeBin, ['-p', prompt, '--output-format', 'text', '--allowedTools', 'Bash'], env, repo, 120_000)
  const told = `\n--- stdout ---\n${got.stdout}\n--- stderr ---\n${got.stderr.slice(-4000)}\n--- requests ---\n${requests.map((r) => r.url).join('\n')}`
  assert.equal(got.code, 0, told)
  assert.match(got.stdout, /refused by a hook/, told)

  assert.equal(await readFile(path.join(repo, 'app.txt'), 'utf8'), 'work in progress\n', 'the modified file survives')

  const results = requests.flatMap((r) => lastToolResults(r.body)).filter((p) => p.tool_use_id === 'toolu_guard1')
  assert.equal(results.length, 1, told)
  assert.equal(results[0].is_error, true, JSON.stringify(results[0]))
  assert.match(textOf(results[0].content), /Kavra Bash-Guard blocked: git reset --hard irreversibly discards uncommitted work/)
  assert.match(textOf(results[0].content), /Rule: git-reset-hard \(high\)/)

  const log = path.join(appdata, 'kavra-deck', 'bashguard-blocks.jsonl')
  const lines = (await readFile(log, 'utf8')).split('\n').filter(Boolean)
  assert.equal(lines.length, 1, lines.join('\n'))
  const entry = JSON.parse(lines[0])
  assert.deepEqual(Object.keys(entry), ['time', 'tool', 'command', 'ruleId', 'reason', 'severity', 'cwd'])
  assert.equal(entry.tool, 'Bash')
  assert.equal(entry.command, 'git reset --hard')
  assert.equal(entry.ruleId, 'git-reset-hard')
  assert.equal(entry.cwd, repo)
  assert.equal((await stat(log)).mode & 0o777, 0o600)
})
