// What the team tests share: the loopback stand-in of the team engine (../team/fake_engine.py),
// which the real program starts as its engine child through KAVRA_DECK_TEAM_ENGINE_BIN on a free
// KAVRA_TEAM_ENGINE_PORT, and a reader of what it leaves in the engine's data folder: the
// requests it was sent, the environment it was given, its process id, its controls and the
// engine log the program wrote.
import { execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile, rm } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort } from './gateway_harness.mjs'
import { startProgram } from './harness.mjs'

export const fakeEngineScript = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'team', 'fake_engine.py')

const readText = async (file) => {
  try {
    return await readFile(file, 'utf8')
  } catch (err) {
    if (err.code === 'ENOENT') return ''
    throw err
  }
}

// Whether the process runs (a zombie does not).
export async function processRuns(pid) {
  if (!pid) return false
  try {
    process.kill(pid, 0)
  } catch {
    return false
  }
  const stat = await readText(`/proc/${pid}/stat`)
  return stat !== '' && stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z'
}

// The engine's data folder of a program started with env, and what the stand-in left there.
export function fakeEngine(env) {
  const dir = path.join(env.APPDATA, 'kavra-deck', 'team-engine')
  const file = (name) => path.join(dir, name)
  return {
    dir,
    file,
    // Every request since the last clear: { method, path, query, authorization, new_api_user, cookie, body }.
    async requests() {
      return (await readText(file('fake-engine-requests.log'))).split('\n').filter(Boolean).map((l) => JSON.parse(l))
    },
    // "METHOD path" of every request but the health probes.
    async calls() {
      return (await this.requests()).filter((r) => r.path !== '/api/status').map((r) => `${r.method} ${r.path}`)
    },
    clearRequests: () => writeFile(file('fake-engine-requests.log'), ''),
    // The environment the engine was started with, in order.
    async environ() {
      return JSON.parse(await readFile(file('fake-engine-environ.json'), 'utf8'))
    },
    async pid() {
      return Number((await readText(file('fake-engine.pid'))).trim()) || 0
    },
    // Steers the next start and the requests after it (see the stand-in's controls).
    async control(c) {
      await mkdir(dir, { recursive: true })
      await writeFile(file('fake-engine-control.json'), JSON.stringify(c))
    },
    log: () => readText(path.join(dir, 'logs', 'engine.log')),
    // Forgets what the last start left, so the next start's leavings are its own.
    async forgetRun() {
      for (const name of ['fake-engine-requests.log', 'fake-engine-environ.json', 'fake-engine.pid']) await rm(file(name), { force: true })
    },
  }
}

// The real program with the stand-in as its engine on a free port, TMPDIR set as well (the
// engine is given HOME, PATH and TMPDIR). Resolves with startProgram's answer and { port, engine }.
export async function startProgramWithEngine(bin, cleanups, extraEnv = {}, prepare = null) {
  if (!existsSync(fakeEngineScript)) throw new Error(`${fakeEngineScript} is missing`)
  const port = await freePort()
  const prog = await startProgram(bin, cleanups, {
    KAVRA_DECK_TEAM_ENGINE_BIN: fakeEngineScript,
    KAVRA_TEAM_ENGINE_PORT: String(port),
    ...extraEnv,
  }, 30_000, async (ctx) => {
    ctx.env.TMPDIR = path.join(ctx.tmp, 'tmp')
    await mkdir(ctx.env.TMPDIR, { recursive: true })
    if (prepare) await prepare(ctx)
  })
  // A stand-in still running when the test ends is stopped; the test checks it is not there.
  const engine = fakeEngine(prog.env)
  cleanups.push(async () => {
    const pid = await engine.pid()
    if (await processRuns(pid)) process.kill(pid, 'SIGKILL')
  })
  return { ...prog, port, engine }
}

// The real program without an engine of its own, downloading it from the loopback mirror (see
// ../team/fake_mirror.mjs): KAVRA_TEAM_ENGINE_MIRROR_URL names the given folders in order and
// KAVRA_TEAM_ENGINE_PUBKEY the mirror's signing key, unless pubKey is null.
export async function startProgramWithMirror(bin, cleanups, mirror, folders, { pubKey = mirror.publicKey, extraEnv = {} } = {}) {
  const port = await freePort()
  const env = {
    KAVRA_TEAM_ENGINE_PORT: String(port),
    KAVRA_TEAM_ENGINE_MIRROR_URL: folders.map((f) => mirror.folder(f)).join(','),
    ...extraEnv,
  }
  if (pubKey) env.KAVRA_TEAM_ENGINE_PUBKEY = pubKey
  const prog = await startProgram(bin, cleanups, env, 30_000, async (ctx) => {
    delete ctx.env.KAVRA_DECK_TEAM_ENGINE_BIN
    ctx.env.TMPDIR = path.join(ctx.tmp, 'tmp')
    await mkdir(ctx.env.TMPDIR, { recursive: true })
  })
  const engine = fakeEngine(prog.env)
  cleanups.push(async () => {
    const pid = await engine.pid()
    if (await processRuns(pid)) process.kill(pid, 'SIGKILL')
  })
  return { ...prog, port, engine }
}

// The listening TCP sockets on a port as `ss -ltn` shows them: ["127.0.0.1:19190", ...].
export function listeners(port) {
  return new Promise((resolve, reject) => {
    execFile('ss', ['-ltnH', `sport = :${port}`], (err, stdout) => {
      if (err) return reject(err)
      resolve(stdout.split('\n').filter(Boolean).map((l) => l.trim().split(/\s+/)[3]))
    })
  })
}
