// What the tunnel tests share: the frp release archive of this machine built from the frpc
// stand-in (or from entries it must refuse), a loopback release server standing in for the
// maker's mirror and for frp's release downloads, the pins file, the files that make the local
// gateway start, a deployment mark written into edge/tunnel.json, and the frpc processes alive.
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { createServer } from 'node:http'
import { createReadStream } from 'node:fs'
import { chmod, copyFile, mkdir, readdir, readFile, stat, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
export { freePort } from './ports.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const remote = path.resolve(here, '..', 'remote')
export const fakeFrpc = path.join(remote, 'fake_frpc.py')
export const fakeTailscale = path.join(remote, 'fake_tailscale.py')

export const frpArch = { x64: 'amd64', arm64: 'arm64', arm: 'arm' }[process.arch]
export const archiveName = `frp_0.61.1_linux_${frpArch}.tar.gz`
export const memberName = `frp_0.61.1_linux_${frpArch}/frpc`

// A tar.gz of entries ({name, file} | {name, data} | {name, link} | {count, prefix}).
export async function makeArchive(dir, label, entries) {
  await mkdir(dir, { recursive: true })
  const list = path.join(dir, `${label}.json`)
  const out = path.join(dir, `${label}.tar.gz`)
  await writeFile(list, JSON.stringify(entries))
  const made = spawnSync('/usr/bin/python3', [path.join(remote, 'make_archive.py'), out, list], { encoding: 'utf8' })
  if (made.status !== 0) throw new Error(`make_archive failed: ${made.stderr}`)
  return out
}

// The release of the stand-in client.
export const clientArchive = (dir) => makeArchive(dir, 'client', [{ name: memberName, file: fakeFrpc }])

export async function sha256(file) {
  return createHash('sha256').update(await readFile(file)).digest('hex')
}

// A pins file whose frp table has only this machine's archive, pinned to `digest` ('' = unpinned).
export async function writePins(dir, digest) {
  const file = path.join(dir, `pins-${digest || 'none'}.json`)
  await writeFile(file, JSON.stringify({ frp: { [archiveName]: digest } }))
  return file
}

// Answers GET paths from routes (path -> answer): {status}, {file}, {file, chunk, everyMs} sent
// slowly with its length announced, or {wait: promise} before the rest. Every path asked is kept.
export async function releaseServer(cleanups) {
  const routes = new Map()
  const seen = []
  const server = createServer(async (req, res) => {
    seen.push(req.url)
    const answer = routes.get(req.url)
    if (!answer) return res.writeHead(404).end('no such release file')
    if (answer.wait) await answer.wait
    if (answer.status) return res.writeHead(answer.status).end(`status ${answer.status}`)
    const size = (await stat(answer.file)).size
    res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': size })
    if (!answer.chunk) return createReadStream(answer.file).pipe(res)
    const data = await readFile(answer.file)
    for (let at = 0; at < data.length && !res.destroyed; at += answer.chunk) {
      res.write(data.subarray(at, at + answer.chunk))
      await new Promise((resolve) => setTimeout(resolve, answer.everyMs))
    }
    res.end()
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve) }))
  const origin = `http://127.0.0.1:${server.address().port}`
  return {
    origin,
    seen,
    // The two download folders the program is pointed at.
    env: { KAVRA_RELEASE_MIRROR_URL: `${origin}/mirror`, KAVRA_GITHUB_DOWNLOAD_URL: `${origin}/gh` },
    mirrorPath: `/mirror/frp/v0.61.1/${archiveName}`,
    githubPath: `/gh/fatedier/frp/releases/download/v0.61.1/${archiveName}`,
    route: (p, answer) => routes.set(p, answer),
  }
}

// The gateway starts by itself on `port`; the upstream is never asked.
export async function gatewayFiles(dataDir, port) {
  await mkdir(path.join(dataDir, 'configs'), { recursive: true, mode: 0o700 })
  await writeFile(path.join(dataDir, 'gateway.json'), JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: true }))
  await writeFile(path.join(dataDir, 'configs', 'proxy.json'), JSON.stringify({ apiEndpoint: 'http://127.0.0.1:1/v1', apiKey: 'sk-e2e' }))
  await writeFile(path.join(dataDir, 'update-policy.json'), JSON.stringify({ policy: { enabled: false, intervalHours: 24 } }))
}

// The folders of an earlier start (data, home and the sealing key in it), for the next start.
export function sameFolders(env) {
  const keep = ['HOME', 'APPDATA', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']
  return Object.fromEntries(keep.map((k) => [k, env[k]]))
}

// Records in edge/tunnel.json that the relay for these settings is on the VPS, as a finished
// deployment does (no control CA pinned).
export async function markDeployed(dataDir, purpose) {
  const file = path.join(dataDir, 'edge', 'tunnel.json')
  const doc = JSON.parse(await readFile(file, 'utf8'))
  const { sealed, ...rest } = doc
  const deployed = { host: doc.config.host, domain: doc.config.domain ?? '', purpose, at: new Date().toISOString(),
    certNotAfter: '0001-01-01T00:00:00Z' }
  await writeFile(file, JSON.stringify({ ...rest, deployed, sealed }, null, 2), { mode: 0o600 })
}

// The frpc stand-in installed as a download would leave it, in the data folder's edge/bin.
export async function installClient(dataDir) {
  const bin = path.join(dataDir, 'edge', 'bin')
  await mkdir(bin, { recursive: true })
  await copyFile(fakeFrpc, path.join(bin, 'frpc'))
  await chmod(path.join(bin, 'frpc'), 0o755)
  await writeFile(path.join(bin, 'frpc.version'), '0.61.1')
  return path.join(bin, 'frpc')
}

// What the stand-in prints and does next time it starts (it reads $HOME/fake-frpc.json).
export const scriptClient = (home, script) => writeFile(path.join(home, 'fake-frpc.json'), JSON.stringify(script))

// Pids of live processes started from program.
export async function processesOf(program) {
  const pids = []
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue
    const cmdline = await readFile(`/proc/${name}/cmdline`, 'utf8').catch(() => '')
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '')
    if (cmdline.split('\0').includes(program) && !/\) Z /.test(stat)) pids.push(Number(name))
  }
  return pids
}
