// One headless Chromium shared by the browser tests of a CTest run, so each test opens a
// context of its own in it instead of starting a browser (about a CPU-second each).
//   node browser_server.mjs start <state file>   starts it detached; the file gets its address
//   node browser_server.mjs stop <state file>    ends it and removes the file
// A test whose KAVRA_BROWSER_SERVER names no live server starts its own browser, as before.
import { spawn } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { mkdir, rename, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { browserArgs, browserPath } from './harness.mjs'

const [mode, stateFile] = process.argv.slice(2)
if (!stateFile) {
  console.error('usage: browser_server.mjs start|stop <state file>')
  process.exit(2)
}
// A run that is killed before its stop step does not leave the browser behind for long.
const maxLifeMs = 3 * 60 * 60 * 1000

function readState() {
  try {
    return JSON.parse(readFileSync(stateFile, 'utf8'))
  } catch {
    return null
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

async function stop() {
  const state = readState()
  await rm(stateFile, { force: true })
  if (!state?.pid || !alive(state.pid)) return
  process.kill(state.pid, 'SIGTERM')
  const end = Date.now() + 10_000
  while (alive(state.pid) && Date.now() < end) await new Promise((r) => setTimeout(r, 50))
  if (alive(state.pid)) process.kill(state.pid, 'SIGKILL')
}

async function start() {
  await stop()
  await mkdir(path.dirname(stateFile), { recursive: true })
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), 'serve', stateFile], {
    detached: true,
    stdio: 'ignore',
  })
  child.unref()
  const end = Date.now() + 60_000
  while (Date.now() < end) {
    if (readState()?.ws) return
    if (child.exitCode !== null) break
    await new Promise((r) => setTimeout(r, 50))
  }
  // The tests then start browsers of their own.
  console.error('browser_server: no shared browser; each test starts its own')
}

async function serve() {
  const server = await chromium.launchServer({ executablePath: browserPath, headless: true, args: browserArgs })
  const end = async () => {
    await server.close().catch(() => {})
    process.exit(0)
  }
  process.on('SIGTERM', end)
  process.on('SIGINT', end)
  setTimeout(end, maxLifeMs).unref()
  const part = `${stateFile}.part`
  await writeFile(part, JSON.stringify({ ws: server.wsEndpoint(), pid: process.pid }))
  await rename(part, stateFile)
  // Gone with its file, whoever removed it.
  setInterval(() => {
    if (!existsSync(stateFile)) end()
  }, 2_000)
}

if (mode === 'start') await start()
else if (mode === 'stop') await stop()
else if (mode === 'serve') await serve()
else {
  console.error(`browser_server: unknown mode ${mode}`)
  process.exit(2)
}
