// The loopback fake hub (../hub/fake_hub.py) for the tests that drive the hub console: started
// on a free port with its request log in a folder of its own, stopped by the cleanup it pushes.
import { spawn } from 'node:child_process'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'hub', 'fake_hub.py')

export async function startFakeHub(cleanups, ms = 60_000) {
  const dir = await mkdtemp(path.join(tmpdir(), 'kavra-fake-hub-'))
  cleanups.push(() => rm(dir, { recursive: true, force: true }))
  const log = path.join(dir, 'requests.log')
  await writeFile(log, '')
  const proc = spawn('python3', [script, log], { stdio: ['ignore', 'pipe', 'pipe'] })
  const exited = new Promise((resolve) => proc.on('exit', resolve))
  cleanups.push(async () => {
    proc.kill('SIGTERM')
    await exited
  })
  let err = ''
  proc.stderr.setEncoding('utf8').on('data', (d) => (err += d))
  // The fake prints its address once it listens.
  const url = await new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`the fake hub printed no address within ${ms} ms: ${err}`)), ms)
    proc.stdout.setEncoding('utf8').on('data', (d) => {
      out += d
      const line = out.split('\n')
      if (line.length > 1) {
        clearTimeout(timer)
        resolve(line[0].trim())
      }
    })
    exited.then((code) => reject(new Error(`the fake hub exited (${code}): ${err}`)))
  })
  const control = async (p, body) => {
    const res = await fetch(url + p, { method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body) })
    return (await res.json()).data
  }
  return {
    url,
    // Every /api/ request since the last clear: { method, path, query, authorization, new_api_user, body }.
    async requests() {
      const text = await readFile(log, 'utf8')
      return text.split('\n').filter(Boolean).map((l) => JSON.parse(l))
    },
    clear: () => writeFile(log, ''),
    mode: (m) => control('/__fake/mode', m),
    reset: () => control('/__fake/reset', {}),
    state: () => control('/__fake/state'),
  }
}
