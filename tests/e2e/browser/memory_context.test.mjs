// `kavra-deck --memory-context`, the SessionStart hook the coding agent runs, as the agent sees it:
// one hookSpecificOutput line or nothing, exit code 0. The loopback Recallo test server is found
// through sidecar.json (its key sealed by the program itself) and the port file; projects come from
// real git repositories and worktrees in temporary folders.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test memory_context.test.mjs
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync } from 'node:fs'
import { mkdir, readdir, readFile, realpath, rm, writeFile } from 'node:fs/promises'
import net from 'node:net'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { requireProgram, runCleanups, until } from './harness.mjs'
import { memoryDir, newAPIKey, sealWithProgram, startRecalloServer, writeSidecarState } from './memory_harness.mjs'

const cleanups = []
const userID = 'u-0123456789abcdef0123456789abcdef'
let bin, env, key, sealed, dir, repo, tree, server

// Runs the hook with input on standard input (closed afterwards unless keepOpen).
function hook(input, { keepOpen = false, ms = 30_000 } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(bin, ['--memory-context'], { env, stdio: ['pipe', 'pipe', 'pipe'] })
    let stdout = ''
    let stderr = ''
    proc.stdout.setEncoding('utf8').on('data', (d) => (stdout += d))
    proc.stderr.setEncoding('utf8').on('data', (d) => (stderr += d))
    proc.stdin.on('error', () => {})
    const timer = setTimeout(() => {
      proc.kill('SIGKILL')
      reject(new Error(`--memory-context did not end within ${ms} ms\n${stdout}\n${stderr}`))
    }, ms)
    proc.on('exit', (code, signal) => {
      clearTimeout(timer)
      proc.stdin.destroy()
      resolve({ code, signal, stdout, stderr })
    })
    proc.stdin.write(input)
    if (!keepOpen) proc.stdin.end()
  })
}

const event = (cwd, extra = {}) => JSON.stringify({ session_id: 's1', cwd, hook_event_name: 'SessionStart', ...extra })
const line = (text) => JSON.stringify({ hookSpecificOutput: { hookEventName: 'SessionStart', additionalContext: text } }) + '\n'
const entryFile = (project) =>
  path.join(dir, 'context-cache', createHash('sha256').update(project ? `project:${project}` : 'global:').digest('hex').slice(0, 32) + '.json')
async function setSettings(changes) {
  const file = path.join(env.APPDATA, 'kavra-deck', 'app-settings.json')
  const current = existsSync(file) ? JSON.parse(await readFile(file, 'utf8')) : {}
  await writeFile(file, JSON.stringify({ ...current, ...changes }, null, 2), { mode: 0o600 })
}
const git = (cwd, ...args) => execFileSync('git', ['-c', 'user.email=t@t', '-c', 'user.name=t', ...args], { cwd, stdio: 'ignore' })

before(async () => {
  bin = requireProgram()
  key = newAPIKey()
  ;({ env, sealed: [sealed] } = await sealWithProgram(bin, cleanups, [key]))
  dir = memoryDir(env)
  // No interface language: the context is asked for without one (a test below sets English).
  await setSettings({ language: '' })
  // A repository with a subfolder and a worktree of it outside.
  const src = path.join(env.HOME, 'src', 'app')
  await mkdir(path.join(src, 'sub'), { recursive: true })
  git(src, 'init', '-q', '-b', 'main')
  git(src, 'commit', '-q', '--allow-empty', '-m', 'first')
  tree = path.join(env.HOME, 'trees', 'feature')
  git(src, 'worktree', 'add', '-q', tree)
  await mkdir(path.join(tree, 'pkg'), { recursive: true })
  repo = await realpath(src)
  await writeSidecarState(dir, { sealed_api_key: sealed, user_id: userID })
  server = await startRecalloServer(cleanups, dir, key)
  const made = await server.api('POST', '/api/v1/personal/items', { user_id: userID },
    { section: 'prefs', name: 'tools', description: '', body: 'use <bun> & "pnpm"', project: repo })
  assert.equal(made.status, 200)
})

after(() => runCleanups(cleanups))

const want = () => `# Personal memory\n- [prefs] tools: use <bun> & "pnpm"`

test('a session start in a repository prints its memory in one line and the server saw the proof and the request', async () => {
  // The hook has one second for all of its work and nothing cached yet: on a loaded machine the
  // first run can use it up and print nothing, so such a run is tried again (twice at most) and
  // the requests of the run that answered are looked at.
  let r, from
  for (let i = 0; i < 3; i++) {
    from = (await server.requests()).length
    r = await hook(event(path.join(repo, 'sub')))
    assert.equal(r.code, 0, r.stderr)
    if (r.stdout !== '') break
  }
  assert.equal(r.stdout, line(want()))
  assert.ok(r.stdout.includes('<bun> & '), 'written without HTML escaping')
  const seen = (await server.requests()).slice(from)
  const health = seen.filter((q) => q.path === '/health')
  assert.equal(health.length, 1)
  assert.match(health[0].query, /^nonce=[0-9a-f]{32}$/)
  assert.equal(health[0].headers.authorization, undefined, 'the key never travels in the check')
  const context = seen.filter((q) => q.path === '/api/v1/personal/context')
  assert.deepEqual(context.map((q) => q.query), [`budget_chars=6000&project=${encodeURIComponent(repo)}&user_id=${userID}`])
  assert.equal(context[0].headers.authorization, `Bearer ${key}`)
  const cached = JSON.parse(await readFile(entryFile(repo), 'utf8'))
  assert.equal(cached.text, want())
  assert.equal(cached.user_id, userID)
})

test('a worktree of the same repository is the same project', async () => {
  const before = (await server.requests()).length
  const r = await hook(event(path.join(tree, 'pkg')))
  assert.equal(r.stdout, line(want()))
  const context = (await server.requests()).slice(before).filter((q) => q.path === '/api/v1/personal/context')
  assert.deepEqual(context.map((q) => q.query), [`budget_chars=6000&project=${encodeURIComponent(repo)}&user_id=${userID}`])
})

test('the interface language is asked for when it is English or Chinese', async () => {
  await setSettings({ language: 'en' })
  try {
    const before = (await server.requests()).length
    const r = await hook(event(repo, { session_id: 'lang' }))
    assert.equal(r.stdout, line(want()))
    const context = (await server.requests()).slice(before).filter((q) => q.path === '/api/v1/personal/context')
    assert.deepEqual(context.map((q) => q.query), [`budget_chars=6000&lang=en&project=${encodeURIComponent(repo)}&user_id=${userID}`])
  } finally {
    await setSettings({ language: '' })
  }
})

test('events that are not a session start, lists and oversized input get nothing', async () => {
  const before = (await server.requests()).length
  for (const input of [
    event(repo, { hook_event_name: 'sessionstart' }),
    JSON.stringify([{ session_id: 's1', cwd: repo }]),
    JSON.stringify({ session_id: 's1', cwd: repo, pad: 'x'.repeat(1 << 20) }),
    '{}',
  ]) {
    const r = await hook(input)
    assert.deepEqual([r.code, r.stdout], [0, ''], input.slice(0, 60))
  }
  assert.equal((await server.requests()).length, before, 'nothing was asked of the server')
})

test('own sessions, in any letter case, and a damaged registry get nothing', async () => {
  const registry = path.join(dir, 'self-sessions.json')
  await writeFile(registry, JSON.stringify({ sessions: { S1: 1700000000 } }), { mode: 0o600 })
  let r = await hook(event(repo))
  assert.deepEqual([r.code, r.stdout], [0, ''])
  r = await hook(event(repo, { session_id: 'other' }))
  assert.equal(r.stdout, line(want()), 'a session that is not ours is served')
  await writeFile(registry, '{"sessions":', { mode: 0o600 })
  r = await hook(event(repo, { session_id: 'other' }))
  assert.deepEqual([r.code, r.stdout], [0, ''])
  assert.ok((await readdir(dir)).some((n) => n.startsWith('self-sessions.json.corrupt-')), 'the damaged file was kept aside')
  for (const n of await readdir(dir)) if (n.startsWith('self-sessions.json')) await rm(path.join(dir, n))
})

test('the end-user mode prints nothing and does not read the input', async () => {
  await setSettings({ appMode: 'enduser' })
  try {
    // Standard input stays open: a mode that read it would wait for its end.
    const r = await hook(event(repo), { keepOpen: true })
    assert.deepEqual([r.code, r.stdout], [0, ''])
  } finally {
    await setSettings({ appMode: 'personal' })
  }
})

test('both switches off: no context request, nothing printed, the entry removed', async () => {
  assert.ok(existsSync(entryFile(repo)))
  const off = await server.api('PUT', '/api/v1/personal/settings', { user_id: userID }, { search_chats: false, generate: false })
  assert.equal(off.status, 200)
  const before = (await server.requests()).length
  const r = await hook(event(repo))
  assert.deepEqual([r.code, r.stdout], [0, ''])
  const asked = (await server.requests()).slice(before).map((q) => q.path)
  assert.deepEqual(asked, ['/health', '/api/v1/personal/settings'])
  assert.ok(!existsSync(entryFile(repo)))
  await server.api('PUT', '/api/v1/personal/settings', { user_id: userID }, { search_chats: true, generate: true })
  assert.equal((await hook(event(repo))).stdout, line(want()), 'switched on again it is served and cached')
})

test('with the server stopped the cached text of the same user is printed, never another user\'s', async () => {
  await server.stop()
  let r = await hook(event(path.join(repo, 'sub')))
  assert.deepEqual([r.code, r.stdout], [0, line(want())])
  await writeSidecarState(dir, { sealed_api_key: sealed, user_id: 'u-ffffffffffffffffffffffffffffffff' })
  r = await hook(event(repo))
  assert.deepEqual([r.code, r.stdout], [0, ''])
  await writeSidecarState(dir, { sealed_api_key: sealed, user_id: userID })
})

test('a server that takes the connection and never answers still gives the cached text within the budget', async () => {
  const held = []
  const silent = net.createServer((socket) => held.push(socket))
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => {
    for (const s of held) s.destroy()
    return new Promise((resolve) => silent.close(resolve))
  })
  await writeFile(path.join(dir, 'port'), `${silent.address().port}\n`)
  const r = await hook(event(repo))
  assert.deepEqual([r.code, r.stdout], [0, line(want())])
  await until('the hook to have connected', () => held.length > 0, 5_000)
})
