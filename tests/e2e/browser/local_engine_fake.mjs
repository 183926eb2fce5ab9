// The stand-in local model engine of the Local models browser tests: `ollama` first on the
// program's PATH, serving at KAVRA_OLLAMA_URL on the given port, keeping its notes in dir.
import { mkdir, symlink } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const fakeEngine = fileURLToPath(new URL('../localstack/ollama', import.meta.url))

// For startProgram's prepare step: env and tmp are the program's.
export async function putFakeEngine(env, tmp, port, dir) {
  const bin = path.join(tmp, 'fakebin')
  await mkdir(bin, { recursive: true })
  await mkdir(dir, { recursive: true })
  await symlink(fakeEngine, path.join(bin, 'ollama'))
  env.PATH = `${bin}:${env.PATH}`
  env.KAVRA_OLLAMA_URL = `http://127.0.0.1:${port}`
  env.FAKE_OLLAMA_DIR = dir
}
