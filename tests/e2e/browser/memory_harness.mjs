// What the memory tests share: the loopback Recallo test server (../memory/recallo_server.py)
// started the way the desktop program starts the real one, the memory data folder's
// sidecar.json and port file laid down as the desktop process writes them, a key sealed by the
// program itself, a client of `kavra-deck --memory-mcp` over its standard input and output, and,
// for the program's own memory service, the test server as an installable program with a
// loopback release host that signs it and the program started with a transcript in its home.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import http from 'node:http'
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { Child, requireProgram, shellRPC, startProgram, until } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
export const recalloServerScript = path.join(here, '..', 'memory', 'recallo_server.py')

// A fresh server key: 64 lower-case hex digits, as every start gets.
export const newAPIKey = () => randomBytes(32).toString('hex')

// The memory data folder of an environment: local data kavra-deck/memory.
export function memoryDir(env) {
  const base = env.LOCALAPPDATA || env.XDG_DATA_HOME || path.join(env.HOME, '.local', 'share')
  return path.join(base, 'kavra-deck', 'memory')
}

// Starts the program on a fresh folder, has it seal each key (the reseller admin token of
// app-settings.json is stored sealed) and stops it again. Resolves with { env, sealed } where
// sealed[i] is keys[i] sealed for that folder's user, openable by any later process run with env.
export async function sealWithProgram(bin, cleanups, keys) {
  const { child, url, env } = await startProgram(bin, cleanups)
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const settingsFile = path.join(env.APPDATA, 'kavra-deck', 'app-settings.json')
  const sealed = []
  for (const key of keys) {
    await rpc('SaveHubEndpoint', 'http://127.0.0.1:1', key, '', '')
    const token = JSON.parse(await readFile(settingsFile, 'utf8')).reseller?.adminToken
    assert.match(token ?? '', /^sbx1:/, 'the admin token is stored sealed')
    sealed.push(token)
  }
  await rpc('ClearHubEndpoint')
  await child.stop(20_000)
  // The memory data folder then follows the temporary XDG_DATA_HOME, never the caller's own.
  delete env.LOCALAPPDATA
  return { env, sealed }
}

// Writes sidecar.json as the desktop process does (two-space JSON, mode 0600).
export async function writeSidecarState(dir, state) {
  await mkdir(dir, { recursive: true, mode: 0o700 })
  await writeFile(path.join(dir, 'sidecar.json'), JSON.stringify({ version: 1, ...state }, null, 2), { mode: 0o600 })
}

// Starts the test server for the data folder dir with the eleven launch arguments and
// RECALLO_API_KEY=key; extraEnv carries its RECALLO_TEST_* switches. Resolves once the port file
// is there (unless the no-port-file switch is on, then once it printed its address).
export async function startRecalloServer(cleanups, dir, key, extraEnv = {}, ms = 30_000) {
  await mkdir(dir, { recursive: true, mode: 0o700 })
  const portFile = path.join(dir, 'port')
  const args = [recalloServerScript, 'serve', '--config', path.join(dir, 'recallo.toml'), '--port', '0',
    '--port-file', portFile, '--cors-origins', 'none', '--bind', '127.0.0.1']
  const child = new Child(spawn('python3', args, {
    cwd: dir, env: { PATH: process.env.PATH, RUST_LOG: 'info', RECALLO_API_KEY: key, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  }))
  cleanups.push(() => stop())
  async function stop() {
    if (!child.status) {
      child.proc.kill('SIGTERM')
      await child.exited
    }
  }
  const [, port] = await child.waitForLine(/^recallo test server listening on 127\.0\.0\.1:(\d+)$/, ms)
  if (!extraEnv.RECALLO_TEST_NO_PORT_FILE) {
    await until('the port file', async () => (await readFile(portFile, 'utf8')).trim() === port, ms)
  }
  const url = `http://127.0.0.1:${port}`
  const control = async (p, body) => {
    const res = await fetch(url + p, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) })
    assert.equal(res.status, 200, `${p}: ${await res.clone().text()}`)
    return res.json()
  }
  return {
    url,
    port: Number(port),
    child,
    stop,
    // Every request so far: { method, path, query, headers (lower-case names), body }.
    requests: async () => (await control('/__test/requests')).requests,
    switches: (changes) => control('/__test/switches', changes),
    state: () => control('/__test/state'),
    // One personal-memory call with the key, as the program's REST client makes it.
    api: async (method, p, query, body) => {
      const q = new URLSearchParams({ user_id: 'local', ...query })
      const res = await fetch(`${url}${p}?${q}`, {
        method,
        headers: { Authorization: `Bearer ${key}`, Accept: 'application/json', ...(body ? { 'Content-Type': 'application/json' } : {}) },
        body: body ? JSON.stringify(body) : undefined,
      })
      return { status: res.status, body: await res.json() }
    },
  }
}

// `bin --memory-mcp` with env: send() writes one line (an object is written as JSON), lines holds
// every output line so far, answer(id) waits for the line answering id, end() closes standard
// input and resolves with the exit status.
export function startBridge(bin, env, cleanups) {
  const proc = spawn(bin, ['--memory-mcp'], { env, stdio: ['pipe', 'pipe', 'pipe'] })
  const child = new Child(proc)
  cleanups.push(async () => {
    if (!child.status) {
      proc.kill('SIGKILL')
      await child.exited
    }
  })
  proc.stdin.on('error', () => {})
  const bridge = {
    child,
    get lines() {
      return child.stdout.split('\n').filter(Boolean)
    },
    messages() {
      return bridge.lines.map((l) => JSON.parse(l))
    },
    send(msg) {
      proc.stdin.write((typeof msg === 'string' ? msg : JSON.stringify(msg)) + '\n')
    },
    async answer(id, ms = 30_000) {
      const found = await until(`the answer to ${JSON.stringify(id)}${child.describe()}`,
        () => bridge.messages().find((m) => m.id === id && ('result' in m || 'error' in m)), ms)
      return found
    },
    async call(id, name, args) {
      bridge.send({ jsonrpc: '2.0', id, method: 'tools/call', params: args === undefined ? { name } : { name, arguments: args } })
      return bridge.answer(id)
    },
    async end(ms = 30_000) {
      proc.stdin.end()
      let timer
      const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), ms)))
      const status = await Promise.race([child.exited, late])
      clearTimeout(timer)
      assert.ok(status, `the bridge did not end within ${ms} ms of its input${child.describe()}`)
      return status
    },
  }
  return bridge
}

export const pendingDir = (env) => path.join(env.APPDATA, 'kavra-deck', 'memory-pending')

// The memory server as the program installs or is pointed at: a small Python program that notes
// each launch in launches (one JSON line: argv, cwd, environment, pid), prints the server key and
// the synthesis token on its standard output (which the program's log must mask), then becomes
// the loopback test server with its request log in requestLog and engineVersion as its version.
// Debian's own interpreter: a version manager's shim on PATH would add variables of its own.
export function testServerArtifact({ launches, requestLog, engineVersion = '0.1.0-e2e' }) {
  return [
    '#!/usr/bin/python3',
    '# The loopback memory server of the end-to-end tests, with a note of each launch.',
    'import json, os, sys',
    `with open(${JSON.stringify(launches)}, "a") as f:`,
    '    f.write(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(), "environ": dict(os.environ), "pid": os.getpid()}) + "\\n")',
    'print("api key " + os.environ.get("RECALLO_API_KEY", "") + " token " + os.environ.get("RECALLO_PERSONAL_LLM_KEY", ""), flush=True)',
    `os.environ["RECALLO_TEST_REQUEST_LOG"] = ${JSON.stringify(requestLog)}`,
    `os.environ["RECALLO_TEST_ENGINE_VERSION"] = ${JSON.stringify(engineVersion)}`,
    `os.execv(sys.executable, [sys.executable, ${JSON.stringify(recalloServerScript)}] + sys.argv[1:])`,
    '',
  ].join('\n')
}

// Writes the artifact as a program the user points KAVRA_RECALLO_BIN at.
export async function writeTestServerProgram(file, opts) {
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, testServerArtifact(opts), { mode: 0o755 })
  return file
}

export const releaseArtifactName = `recallo-server-linux-${process.arch === 'arm64' ? 'arm64' : 'x64'}`

// A loopback release host serving body as the pinned release's artifact with its .sha256 and an
// Ed25519 .sig made with a key of its own (publicKeyHex, for KAVRA_RECALLO_PUBKEY). With
// gateArtifact the artifact stops after its first half until releaseArtifact(); with
// gateChecksum the checksum waits for releaseChecksum(). requests lists the paths asked for.
export async function startReleaseHost(cleanups, body, { gateArtifact = false, gateChecksum = false } = {}) {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519')
  const publicKeyHex = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex')
  const bytes = Buffer.from(body)
  const digest = createHash('sha256').update(bytes).digest('hex')
  const signature = sign(null, bytes, privateKey).toString('hex')
  const gate = () => {
    let open
    const opened = new Promise((resolve) => (open = resolve))
    return { opened, open }
  }
  const artifactGate = gate()
  const checksumGate = gate()
  if (!gateArtifact) artifactGate.open()
  if (!gateChecksum) checksumGate.open()
  const requests = []
  const server = http.createServer(async (req, res) => {
    requests.push(req.url)
    const name = req.url.split('/').pop()
    if (name === releaseArtifactName) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length })
      const half = Math.floor(bytes.length / 2)
      res.write(bytes.subarray(0, half))
      await artifactGate.opened
      res.end(bytes.subarray(half))
    } else if (name === `${releaseArtifactName}.sha256`) {
      await checksumGate.opened
      res.end(`${digest}  ${releaseArtifactName}\n`)
    } else if (name === `${releaseArtifactName}.sig`) {
      res.end(`${signature}\n`)
    } else {
      res.writeHead(404).end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(async () => {
    artifactGate.open()
    checksumGate.open()
    server.closeAllConnections()
    await new Promise((resolve) => server.close(resolve))
  })
  const base = `http://127.0.0.1:${server.address().port}/releases/server-v0.1.0-1`
  return {
    base,
    publicKeyHex,
    requests,
    releaseArtifact: artifactGate.open,
    releaseChecksum: checksumGate.open,
    env: { KAVRA_RECALLO_RELEASE_URL: base, KAVRA_RECALLO_PUBKEY: publicKeyHex },
  }
}

// Every line of a JSON-lines file (none while it does not exist).
export async function readJSONLines(file) {
  try {
    return (await readFile(file, 'utf8')).split('\n').filter(Boolean).map((l) => JSON.parse(l))
  } catch (err) {
    if (err.code === 'ENOENT') return []
    throw err
  }
}

// True while a process of that id exists and is not a zombie.
export async function processAlive(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z'
  } catch {
    return false
  }
}

// One Claude Code transcript line.
export function claudeLine(uuid, sessionId, role, content, cwd, timestamp = '2026-12-16T09:00:00.000Z') {
  return JSON.stringify({ type: role, uuid, sessionId, timestamp, cwd, isSidechain: false, message: { role, content } }) + '\n'
}

// A folder of its own for the test server's notes (launches and requests).
export async function notesDir(cleanups) {
  const dir = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-memory-notes-'))
  cleanups.push(() => rm(dir, { recursive: true, force: true }))
  return { launches: path.join(dir, 'launches.jsonl'), requestLog: path.join(dir, 'requests.jsonl'), dir }
}

// The Claude Code session of the transcript launchWithMemory writes.
export const session = '0f0e0d0c-aaaa-bbbb-cccc-000000000001'

// The program with a transcript in its home and memory-prefs.json holding prefs.
// The sync state once it records `offset` for `transcript`: the server sees an upload before the
// program has written the offset it reached.
export async function syncedTo(dir, transcript, offset, ms = 60_000) {
  return until(`sync-state.json at offset ${offset}`, async () => {
    let state
    try {
      state = JSON.parse(await readFile(path.join(dir, 'sync-state.json'), 'utf8'))
    } catch {
      return null
    }
    return state.files?.[transcript]?.offset === offset ? state : null
  }, ms, 100)
}

export async function launchWithMemory(cleanups, { prefs, settings, extraEnv = {}, transcript = true }) {
  const files = {}
  const prog = await startProgram(requireProgram(), cleanups, extraEnv, 30_000, async ({ tmp, env, dataDir }) => {
    await mkdir(dataDir, { recursive: true })
    if (prefs !== undefined) await writeFile(path.join(dataDir, 'memory-prefs.json'), prefs, { mode: 0o600 })
    if (settings) await writeFile(path.join(dataDir, 'app-settings.json'), JSON.stringify(settings), { mode: 0o600 })
    if (!transcript) return
    files.cwd = path.join(tmp, 'work', 'app')
    files.transcript = path.join(env.HOME, '.claude', 'projects', '-work-app', `${session}.jsonl`)
    await mkdir(path.dirname(files.transcript), { recursive: true })
    files.complete =
      claudeLine('u-1', session, 'user', [
        { type: 'text', text: '<system-reminder>\nToday is a Wednesday.\n</system-reminder>' },
        { type: 'text', text: 'Why does the build fail?' },
      ], files.cwd) +
      claudeLine('a-1', session, 'assistant', [{ type: 'text', text: 'The linker flag is missing.' }], files.cwd)
    const unfinished = claudeLine('u-2', session, 'user', 'and the tests?', files.cwd).trimEnd()
    await writeFile(files.transcript, files.complete + unfinished)
  })
  cleanups.push(() => prog.child.stop(20_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const dir = memoryDir(prog.env)
  return { ...prog, rpc, dir, files, dataDir: path.join(prog.env.APPDATA, 'kavra-deck') }
}
