// A loopback stand-in for the maker's release mirror of the team engine. It serves one file (the
// engine stand-in, fake_engine.py) as the engine artifact in every folder asked for, beside its
// ".sha256" and ".sig"; the signature is made with `openssl pkeyutl -sign -rawin` on an Ed25519
// test key made here, whose public key (64 hex digits) the program is given.
//
//   GET /<folder>/<artifact>[.sha256|.sig]
//   POST /__mode {"folder": "A", "artifact": "ok"|"404", "sha": "ok"|"404"|"wrong"|"upper",
//                 "sig": "ok"|"404"|"other", "hold": true}
//        how that folder answers from now on. With hold, the artifact stops after its first half
//        and the checksum file waits, each until POST /__release.
//   POST /__release                  lets one held answer go on
//   GET /__seen                      every path asked for, in order
import { execFile } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdir, readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)

async function makeKey(dir, name) {
  const pem = path.join(dir, `${name}.pem`)
  await run('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', pem])
  const { stdout } = await run('openssl', ['pkey', '-in', pem, '-pubout', '-outform', 'DER'], { encoding: 'buffer' })
  return { pem, publicHex: stdout.subarray(stdout.length - 32).toString('hex') }
}

async function signHex(pem, file, out) {
  await run('openssl', ['pkeyutl', '-sign', '-rawin', '-inkey', pem, '-in', file, '-out', out])
  return (await readFile(out)).toString('hex')
}

export const engineArtifact = `newapi-linux-${process.arch === 'arm64' ? 'arm64' : 'amd64'}`

// Resolves with { url, folder(name), publicKey, body, mode(folder, m), release(), seen(), close }.
export async function startFakeMirror(file, workDir) {
  await mkdir(workDir, { recursive: true })
  const body = await readFile(file)
  const key = await makeKey(workDir, 'mirror')
  const other = await makeKey(workDir, 'other')
  const sig = await signHex(key.pem, file, path.join(workDir, 'artifact.sig'))
  const otherSig = await signHex(other.pem, file, path.join(workDir, 'other.sig'))
  const digest = createHash('sha256').update(body).digest('hex')
  const modes = new Map()
  const seen = []
  const held = []
  const release = () => held.shift()?.()
  const waitRelease = () => new Promise((resolve) => held.push(resolve))
  const modeOf = (folder) => ({ artifact: 'ok', sha: 'ok', sig: 'ok', hold: false, ...(modes.get(folder) ?? {}) })

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x')
    const reply = (status, data = '') => res.writeHead(status, { 'content-type': 'text/plain' }).end(data)
    if (req.method === 'POST') {
      let data = ''
      for await (const c of req) data += c
      if (url.pathname === '/__mode') {
        const m = JSON.parse(data)
        modes.set(m.folder, { ...(modes.get(m.folder) ?? {}), ...m })
        return reply(200, 'ok')
      }
      if (url.pathname === '/__release') {
        release()
        return reply(200, 'ok')
      }
      return reply(404)
    }
    if (url.pathname === '/__seen') return res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(seen))
    seen.push(url.pathname)
    const parts = url.pathname.split('/').filter(Boolean)
    if (parts.length !== 2) return reply(404, 'not found')
    const [folder, name] = parts
    const m = modeOf(folder)
    if (name === engineArtifact) {
      if (m.artifact === '404') return reply(404, 'not found')
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(body.length) })
      if (!m.hold) return res.end(body)
      const half = Math.floor(body.length / 2)
      res.write(body.subarray(0, half))
      await waitRelease()
      return res.end(body.subarray(half))
    }
    if (name === `${engineArtifact}.sha256`) {
      if (m.hold) await waitRelease()
      if (m.sha === '404') return reply(404, 'not found')
      if (m.sha === 'wrong') return reply(200, `${'0'.repeat(64)}  ${engineArtifact}\n`)
      if (m.sha === 'upper') return reply(200, `  ${digest.toUpperCase()}   ${engineArtifact}\n`)
      return reply(200, `${digest}  ${engineArtifact}\n`)
    }
    if (name === `${engineArtifact}.sig`) {
      if (m.sig === '404') return reply(404, 'not found')
      return reply(200, `${m.sig === 'other' ? otherSig : sig}\n`)
    }
    return reply(404, 'not found')
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const base = `http://127.0.0.1:${server.address().port}`
  return {
    url: base,
    folder: (name) => `${base}/${name}`,
    publicKey: key.publicHex,
    body,
    async mode(folder, m) {
      modes.set(folder, { ...(modes.get(folder) ?? {}), ...m })
    },
    reset: () => modes.clear(),
    release,
    heldCount: () => held.length,
    seen: () => [...seen],
    clearSeen: () => seen.splice(0),
    close: () => {
      while (held.length) release()
      server.closeAllConnections?.()
      return new Promise((resolve) => server.close(resolve))
    },
  }
}
