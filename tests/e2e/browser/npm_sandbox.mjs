// A private npm world for the install tests: the loopback registry of the shell tests
// (toolops/fake_npm.py), a global prefix and a folder of stand-in commands, and the program's
// own Node.js laid down as a current major over this machine's node.
import { spawn } from 'node:child_process'
import { existsSync, realpathSync } from 'node:fs'
import { chmod, mkdir, symlink, writeFile } from 'node:fs/promises'
import { createInterface } from 'node:readline'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
export { freePort } from './ports.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))

export function which(name) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const p = path.join(dir, name)
    if (dir && existsSync(p)) return p
  }
  return ''
}

export const haveNpm = () => !!which('node') && !!which('npm')

// A loopback port nothing listens on yet.

// Resolves with the registry's address; tarball requests wait while <work>/hold exists.
async function startRegistry(work, cleanups, port) {
  const args = [path.join(here, '..', 'toolops', 'fake_npm.py'), path.join(work, 'npm.log'), path.join(work, 'hold'), String(port)]
  const proc = spawn('python3', args, { stdio: ['ignore', 'pipe', 'inherit'] })
  cleanups.push(async () => {
    proc.kill('SIGKILL')
  })
  const lines = createInterface({ input: proc.stdout })
  for await (const line of lines) {
    const m = /http:\/\/127\.0\.0\.1:\d+/.exec(line)
    if (m) return m[0]
  }
  throw new Error('the registry did not start')
}

// Makes the sandbox under work. Resolves with the registry address, the prefix, the environment
// the program needs (PATH and npm's own settings) and prepare(dataDir) for startProgram. With
// a port and startNow false the registry's address is fixed but it starts only with start().
export async function npmSandbox(work, cleanups, { port = 0, startNow = true } = {}) {
  const realNode = which('node')
  const realNpm = realpathSync(which('npm'))
  const start = () => startRegistry(work, cleanups, port)
  const registry = startNow ? await start() : `http://127.0.0.1:${port}`
  const prefix = path.join(work, 'npm-global')
  const fakebin = path.join(work, 'fakebin')
  await mkdir(path.join(prefix, 'bin'), { recursive: true })
  await mkdir(fakebin, { recursive: true })
  await symlink(realNode, path.join(fakebin, 'node'))
  const env = {
    PATH: `${prefix}/bin:${fakebin}:/usr/bin:/bin`,
    NPM_CONFIG_PREFIX: prefix,
    npm_config_userconfig: path.join(work, 'npmrc'),
    npm_config_update_notifier: 'false',
  }
  const prepare = async (dataDir) => {
    const nodeBin = path.join(dataDir, 'runtime', 'node', 'bin')
    await mkdir(nodeBin, { recursive: true })
    await writeFile(path.join(nodeBin, 'node'), `#!/bin/sh\n[ "$1" = --version ] && { echo v24.21.0; exit 0; }\nexec '${realNode}' "$@"\n`)
    await chmod(path.join(nodeBin, 'node'), 0o755)
    await symlink(realNpm, path.join(nodeBin, 'npm'))
    await symlink(path.join(nodeBin, 'npm'), path.join(fakebin, 'npm'))
    await writeFile(path.join(dataDir, 'update-policy.json'), JSON.stringify({ policy: { enabled: false, intervalHours: 24 } }))
  }
  return { registry, start, prefix, env, prepare }
}
