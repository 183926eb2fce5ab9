// What the real coding CLIs read of a delivered team pack, on the temporary HOME the program
// wrote into with the network closed: `codex mcp list --json` lists the delivered server with
// its environment, `claude mcp list` lists it from ~/.claude.json, and a `claude -p` run against a
// scripted loopback model runs the delivered hook script, which leaves its marker file.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test teampack_cli.test.mjs
import { existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { createRequire } from 'node:module'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { startScriptedMessages } from './scripted_messages.mjs'
import { requireProgram, runCLI, runCleanups, shellRPC } from './harness.mjs'
import { offlineClaudeEnv } from './claude_env.mjs'
import { secretValue, startWithPack } from './teampack_fixture.mjs'

const require = createRequire(import.meta.url)
const claudeBin = path.join(path.dirname(require.resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const codexJS = path.join(path.dirname(require.resolve('@openai/codex/package.json')), 'bin', 'codex.js')
const cleanups = []
after(() => runCleanups(cleanups))

let home = ''
let script = ''

before(async () => {
  const { url, env, packDir, dataDir } = await startWithPack(requireProgram(), cleanups)
  home = env.HOME
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const src = await rpc('TeamPackAddSource', 'local', packDir, '', '', '')
  await rpc('TeamPackSetSourceRoles', src.id, ['dev'])
  await rpc('TeamPackSetSecret', src.id, 'DOCS_TOKEN', secretValue)
  const view = await rpc('TeamPackPreview', src.id, 'en')
  const applied = await rpc('TeamPackApply', view.token, 'en')
  assert.equal(applied.success, true, JSON.stringify(applied))
  script = path.join(dataDir, 'teampack', 'cache', src.id, 'hooks', 'mark.sh')
})

test('codex mcp list --json shows the delivered server with its environment', async () => {
  const env = { PATH: process.env.PATH, HOME: home, CODEX_HOME: path.join(home, '.codex'), NO_COLOR: '1', HTTPS_PROXY: 'http://127.0.0.1:1', HTTP_PROXY: 'http://127.0.0.1:1' }
  const got = await runCLI(process.execPath, [codexJS, 'mcp', 'list', '--json'], env, home, 90_000)
  assert.equal(got.code, 0, `${got.stdout}\n${got.stderr}`)
  const servers = JSON.parse(got.stdout)
  const docs = servers.find((s) => s.name === 'docs')
  assert.ok(docs, got.stdout)
  const transport = docs.transport ?? docs
  assert.equal(transport.command, 'kavra-docs-mcp', got.stdout)
  assert.deepEqual(transport.args, ['--stdio'])
  assert.equal(transport.env.DOCS_TOKEN, secretValue, got.stdout)
  assert.equal(transport.env.DOCS_REGION, 'eu')
})

test('claude mcp list shows the delivered server', async () => {
  const env = offlineClaudeEnv({ home, baseURL: 'http://127.0.0.1:1', apiKey: 'sk-ant-e2e' })
  const got = await runCLI(claudeBin, ['mcp', 'list'], env, home, 90_000)
  assert.equal(got.code, 0, `${got.stdout}\n${got.stderr}`)
  assert.match(got.stdout, /^docs: kavra-docs-mcp --stdio/m, got.stdout)
})

test('claude -p runs the delivered hook script', async () => {
  const marker = path.join(home, 'team-hook-ran')
  assert.ok(!existsSync(marker))
  const { url: baseURL, requests } = await startScriptedMessages(() => ({ blocks: [{ type: 'text', text: 'Done.' }], stop: 'end_turn' }), cleanups)
  const env = offlineClaudeEnv({ home, baseURL, apiKey: 'sk-ant-e2e' })
  const got = await runCLI(claudeBin, ['-p', 'Say done.', '--output-format', 'text'], env, home, 120_000)
  const told = `\n--- stdout ---\n${got.stdout}\n--- stderr ---\n${got.stderr.slice(-4000)}\n--- requests ---\n${requests.map((r) => r.url).join('\n')}`
  assert.equal(got.code, 0, told)
  assert.match(got.stdout, /Done\./, told)
  assert.ok(existsSync(marker), `the hook ${script} did not run${told}`)
  assert.match(await readFile(marker, 'utf8'), /^\d+\n$/)
})
