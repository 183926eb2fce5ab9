// The private loopback sshd (../hub/sshd_fixture.py) for the tests that deploy over SSH: started
// in a folder of its own (with privateOpt in its own mount namespace, /opt an empty tmpfs there),
// stopped by the cleanup it pushes. Root only: runAsRoot says whether the SSH cases can run.
import { execFileSync, spawn } from 'node:child_process'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'hub', 'sshd_fixture.py')

export const runAsRoot = typeof process.getuid === 'function' && process.getuid() === 0

// listen: the address to serve on (default 127.0.0.1); dir: a folder of the caller's to use (its
// keys are kept, missing ones made), so a restart in it keeps or replaces them as the test wants.
export async function startTestSSHD(cleanups, { privateOpt = false, ms = 30_000, listen = '', port = 0, dir: given = '' } = {}) {
  const dir = given || await mkdtemp(path.join(tmpdir(), 'kavra-sshd-'))
  if (!given) cleanups.push(() => rm(dir, { recursive: true, force: true }))
  const args = [script, dir, ...(privateOpt ? ['--private-opt'] : []), ...(listen ? ['--listen', listen] : []), ...(port ? ['--port', String(port)] : [])]
  const proc = spawn('python3', args, { stdio: ['pipe', 'pipe', 'pipe'] })
  const exited = new Promise((resolve) => proc.on('exit', resolve))
  // Closing its input stops the server.
  const stop = async () => {
    proc.stdin.end()
    await exited
  }
  cleanups.push(stop)
  let err = ''
  proc.stderr.setEncoding('utf8').on('data', (d) => (err += d))
  const ready = await new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`the test sshd was not ready within ${ms} ms: ${err}`)), ms)
    proc.stdout.setEncoding('utf8').on('data', (d) => {
      out += d
      const nl = out.indexOf('\n')
      if (nl >= 0) {
        clearTimeout(timer)
        resolve(JSON.parse(out.slice(0, nl)))
      }
    })
    exited.then((code) => reject(new Error(`the test sshd exited (${code}): ${err}`)))
  })
  const file = (name) => readFile(path.join(dir, name), 'utf8')
  return {
    port: ready.port,
    pid: ready.pid,
    dir,
    stop,
    file,
    privateKey: () => file('client_key'),
    // The host key's fingerprint as ssh-keygen prints it.
    fingerprint: () => execFileSync('ssh-keygen', ['-lf', path.join(dir, 'host_key.pub'), '-E', 'sha256'], { encoding: 'utf8' }).split(' ')[1],
    // Connections after the fixture's own readiness probe.
    connections: async () => Math.max(0, (await file('sshd.log')).split('Connection from').length - 2),
    // What the stand-in docker was called with: [{ args, cwd }].
    dockerCalls: async () => {
      const text = await file('docker.log').catch(() => '')
      return text.split('\n').filter(Boolean).map((l) => JSON.parse(l))
    },
    // A file (or a folder's listing) in the server's mount namespace; '' when there is none.
    serverRead: (p) => {
      try {
        return execFileSync('nsenter', ['-t', String(ready.pid), '-m', 'sh', '-c', 'if [ -d "$1" ]; then ls -A "$1"; else cat "$1"; fi', 'sh', p], { encoding: 'utf8' })
      } catch {
        return ''
      }
    },
  }
}
