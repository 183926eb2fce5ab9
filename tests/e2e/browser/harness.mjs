// What the browser tests share: starting the real program in web-shell mode on a throwaway data
// folder and opening its page in headless Chromium.
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { chromium } from 'playwright-core'

export const browserPath = process.env.KAVRA_CHROMIUM || '/usr/bin/chromium'
const urlLine = /^kavra-deck web shell: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+))$/

// Everything the program prints, so a failure says what the program said.
export class Child {
  constructor(proc) {
    this.proc = proc
    this.stdout = ''
    this.stderr = ''
    this.status = null
    this.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })))
    this.exited.then((s) => (this.status = s))
    proc.stdout.setEncoding('utf8').on('data', (d) => (this.stdout += d))
    proc.stderr.setEncoding('utf8').on('data', (d) => (this.stderr += d))
  }

  describe() {
    return `\n--- stdout ---\n${this.stdout}\n--- stderr ---\n${this.stderr.slice(-4000)}`
  }

  // The first stdout line matching re; rejects when the program exits first or after ms.
  waitForLine(re, ms) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (const line of this.stdout.split('\n').map((l) => l.replace(/\r$/, ''))) {
          const m = re.exec(line)
          if (m) return done(null, m)
        }
      }
      const timer = setTimeout(() => done(new Error(`no matching line within ${ms} ms`)), ms)
      const done = (err, m) => {
        clearTimeout(timer)
        this.proc.stdout.off('data', check)
        if (err) reject(new Error(err.message + this.describe()))
        else resolve(m)
      }
      this.proc.stdout.on('data', check)
      this.exited.then((s) => done(new Error(`program exited (${JSON.stringify(s)}) before printing its URL`)))
      check()
    })
  }

  async stop(ms) {
    if (this.status) return this.status
    this.proc.kill('SIGTERM')
    let timer
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), ms)))
    const status = await Promise.race([this.exited, late])
    clearTimeout(timer)
    return status
  }
}

// Starts bin on a fresh folder with extra environment; pushes its undo steps onto cleanups.
// prepare({ tmp, env, dataDir }), when given, runs before the start (to lay down settings files).
// Resolves with { child, url, tmp, env } once the program printed its link.
export async function startProgram(bin, cleanups, extraEnv = {}, startupMs = 30_000, prepare = null) {
  const tmp = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-browser-'))
  cleanups.push(() => rm(tmp, { recursive: true, force: true }))
  const home = path.join(tmp, 'home')
  const env = { ...process.env }
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[k]
  Object.assign(env, {
    KAVRA_SHELL: 'web',
    KAVRA_SHELL_PORT: '0',
    KAVRA_SHELL_TOKEN: randomBytes(16).toString('hex'),
    HOME: home,
    APPDATA: path.join(tmp, 'appdata'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: path.join(tmp, 'run'),
    // The maker's hub is never asked; tests that want one pass a loopback fake.
    KAVRA_HUB_URL: 'http://127.0.0.1:1',
    ...extraEnv,
  })
  for (const dir of [home, env.APPDATA, env.XDG_RUNTIME_DIR]) await mkdir(dir, { recursive: true, mode: 0o700 })
  if (prepare) await prepare({ tmp, env, dataDir: path.join(env.APPDATA, 'kavra-deck') })
  const child = new Child(spawn(bin, [], { cwd: tmp, env, stdio: ['ignore', 'pipe', 'pipe'] }))
  cleanups.push(async () => {
    if (!child.status) {
      child.proc.kill('SIGKILL')
      await child.exited
    }
  })
  const [, url] = await child.waitForLine(urlLine, startupMs)
  return { child, url, tmp, env }
}

export async function openBrowser(tmp, cleanups, timeout) {
  const context = await chromium.launchPersistentContext(path.join(tmp, 'chromium-profile'), {
    executablePath: browserPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    timeout,
  })
  cleanups.push(() => context.close())
  return context
}
