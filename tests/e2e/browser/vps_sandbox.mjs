// The sandboxed VPS of the deployment tests, inside tests/e2e/remote/in_netns.sh (as root): this
// namespace prepared by ../remote/vps_sandbox.sh, Debian's sshd on 10.200.0.2 with its stand-ins,
// and an HTTPS release server on 10.200.0.3 (certificate from a test CA the sandbox trusts)
// serving the frps stand-in's archive; the program's environment points at it and pins it.
import { execFileSync } from 'node:child_process'
import { createServer } from 'node:https'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { makeArchive, sha256 } from './tunnel_harness.mjs'
import { startTestSSHD } from './test_sshd.mjs'

const remote = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'remote')
export const vpsAddress = '10.200.0.2'
const releaseHost = '10.200.0.3'
const arch = { x64: 'amd64', arm64: 'arm64', arm: 'arm' }[process.arch]
const archive = `frp_0.61.1_linux_${arch}.tar.gz`

export function sh(cmd, cwd) {
  return execFileSync('sh', ['-c', cmd], { cwd, encoding: 'utf8' })
}

export async function startSandbox(cleanups) {
  if (process.getuid() !== 0) throw new Error('the sandboxed VPS needs root in its own namespaces (in_netns.sh)')
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-deploy-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  sh(`openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=kavra-test-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=${releaseHost} 2>/dev/null
printf 'subjectAltName=IP:${releaseHost}\\n' >ext.cnf
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile ext.cnf 2>/dev/null`, work)
  const sshDir = path.join(work, 'sshd')
  sh(`mkdir -p '${sshDir}' && '${remote}/vps_sandbox.sh' '${sshDir}' '${work}/ca.crt'`)
  // The folder goes only once the overlay no longer holds its layer.
  cleanups.push(() => sh(`umount -l /etc; umount -l '${sshDir}/etc-layer'; true`))
  cleanups.push(() => sh('[ -f /run/kavra-frps.pid ] && kill "$(cat /run/kavra-frps.pid)" 2>/dev/null; true'))

  const member = `frp_0.61.1_linux_${arch}/frps`
  const good = await makeArchive(work, 'frps', [{ name: member, file: path.join(remote, 'fake_frps.py') }])
  const bad = await makeArchive(work, 'frps-bad', [{ name: member, data: '#!/bin/sh\necho evil\n' }])
  const release = { file: good, good, bad, seen: [] }
  const server = createServer({ key: await readFile(path.join(work, 'srv.key')), cert: await readFile(path.join(work, 'srv.crt')) }, async (req, res) => {
    release.seen.push(req.url)
    if (req.url !== `/mirror/frp/v0.61.1/${archive}`) return res.writeHead(404).end('no')
    res.writeHead(200, { 'Content-Type': 'application/gzip' }).end(await readFile(release.file))
  })
  await new Promise((resolve, reject) => server.once('error', reject).listen(443, releaseHost, resolve))
  cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve) }))
  const pins = path.join(work, 'pins.json')
  await writeFile(pins, JSON.stringify({ frp: { [archive]: await sha256(good) } }))

  const sshd = await startTestSSHD(cleanups, { listen: vpsAddress, dir: sshDir })
  return {
    sshd,
    sshDir,
    release,
    env: {
      KAVRA_RELEASE_MIRROR_URL: `https://${releaseHost}/mirror`,
      KAVRA_GITHUB_DOWNLOAD_URL: `https://${releaseHost}/gh`,
      KAVRA_TUNNEL_PINS: pins,
    },
    // The server reinstalled: the same address and port, a new host key.
    async reinstall() {
      const { port } = this.sshd
      await this.sshd.stop()
      await rm(path.join(sshDir, 'host_key'))
      await rm(path.join(sshDir, 'host_key.pub'))
      this.sshd = await startTestSSHD(cleanups, { listen: vpsAddress, port, dir: sshDir })
      return this.sshd
    },
  }
}
