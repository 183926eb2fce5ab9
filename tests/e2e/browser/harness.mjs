// What the browser tests share: starting the real program in web-shell mode on a throwaway data
// folder and opening its page in headless Chromium.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync } from 'node:fs'
import { createRequire } from 'node:module'
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'

export const browserPath = process.env.KAVRA_CHROMIUM || '/usr/bin/chromium'
export const programPath = process.env.KAVRA_DECK_BIN || process.argv[2] || ''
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

// Every outside host the program can dial, pointed at a refusing loopback port.
export const refusedOutsideHosts = Object.freeze({
  KAVRA_HUB_URL: 'http://127.0.0.1:1',
  KAVRA_GATEWAY_URL: 'http://127.0.0.1:1/v1',
  KAVRA_API_URL: 'http://127.0.0.1:1',
  KAVRA_AUTH_ISSUER: 'http://127.0.0.1:1',
  KAVRA_INTERNET_PROBE: '127.0.0.1:1',
  KAVRA_DOCTOR_TLS_HOSTS: '127.0.0.1:1',
  KAVRA_PRICING_FEED_HOST: '127.0.0.1:1',
  KAVRA_GITHUB_API_URL: 'http://127.0.0.1:1',
  KAVRA_NPM_REGISTRY_URL: 'http://127.0.0.1:1',
  KAVRA_NODE_DIST_URL: 'http://127.0.0.1:1',
  KAVRA_BUN_DIST_URL: 'http://127.0.0.1:1',
  KAVRA_CN_MIRROR_URL: 'http://127.0.0.1:1',
  KAVRA_RELEASE_NOTES_URL: 'http://127.0.0.1:1',
  KAVRA_PRESET_FEED_URL: 'http://127.0.0.1:1/presets/',
  KAVRA_MCP_REGISTRY_URL: 'http://127.0.0.1:1',
  KAVRA_TELEGRAM_API: 'http://127.0.0.1:1',
  KAVRA_SKILLS_REPO_URL: 'https://127.0.0.1:1/skills.git',
  KAVRA_TEAM_ENGINE_MIRROR_URL: 'http://127.0.0.1:1/team-engine',
  KAVRA_RECALLO_RELEASE_URL: 'http://127.0.0.1:1/recallo',
  // The LAN sentinel's usual address is a fixed loopback port another program may hold.
  KAVRA_WARDLE_URL: 'http://127.0.0.1:1',
})

// Starts bin on a fresh folder with extra environment; pushes its undo steps onto cleanups.
// prepare({ tmp, env, dataDir }), when given, runs before the start (to lay down settings files).
// Resolves with { child, url, tmp, env } once the program printed its link.
export async function startProgram(bin, cleanups, extraEnv = {}, startupMs = 30_000, prepare = null, args = []) {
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
    // Outside hosts are never asked (port 1 refuses at once); tests that want
    // one pass a loopback fake.
    ...refusedOutsideHosts,
    ...extraEnv,
  })
  for (const dir of [home, env.APPDATA, env.XDG_RUNTIME_DIR]) await mkdir(dir, { recursive: true, mode: 0o700 })
  if (prepare) await prepare({ tmp, env, dataDir: path.join(env.APPDATA, 'kavra-deck') })
  const child = new Child(spawn(bin, args, { cwd: tmp, env, stdio: ['ignore', 'pipe', 'pipe'] }))
  cleanups.push(async () => {
    if (!child.status) {
      child.proc.kill('SIGKILL')
      await child.exited
    }
  })
  const [, url] = await child.waitForLine(urlLine, startupMs)
  return { child, url, tmp, env }
}

export const browserArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]
const viewport = { width: 1280, height: 800 }

// Playwright is loaded by the first test that opens a browser: it takes about half a CPU-second,
// which the tests that only talk to the program over /rpc need not pay. It is required rather
// than imported, which spares Node's scan of the CommonJS bundle for its export names.
let playwright
function chromiumAPI() {
  playwright ??= createRequire(import.meta.url)('playwright-core')
  return playwright.chromium
}

// The run's shared browser (browser_server.mjs) when KAVRA_BROWSER_SERVER names a live one.
async function sharedBrowser(timeout) {
  const file = process.env.KAVRA_BROWSER_SERVER
  if (!file || !existsSync(file)) return null
  try {
    const { ws } = JSON.parse(await readFile(file, 'utf8'))
    return await chromiumAPI().connect(ws, { timeout: Math.min(timeout ?? 30_000, 30_000) })
  } catch {
    return null
  }
}

// A fresh browser context of its own: in the run's shared browser, else in a browser started
// for it. Either way it is closed by the cleanups. A download in the shared browser is kept
// with saveAs (its path is on the browser's side).
export async function openBrowser(tmp, cleanups, timeout) {
  const shared = await sharedBrowser(timeout)
  if (shared) {
    try {
      // A browser started for the test would take its zone from this process's TZ.
      const context = await shared.newContext({ viewport, ...(process.env.TZ ? { timezoneId: process.env.TZ } : {}) })
      cleanups.push(async () => {
        await context.close().catch(() => {})
        await shared.close()
      })
      return context
    } catch {
      await shared.close().catch(() => {})
    }
  }
  const context = await chromiumAPI().launchPersistentContext(path.join(tmp, 'chromium-profile'), {
    executablePath: browserPath,
    headless: true,
    viewport,
    args: browserArgs,
    timeout,
  })
  cleanups.push(() => context.close())
  return context
}

// The program under test; fails the test when it is not there.
export function requireProgram() {
  assert.ok(programPath && existsSync(programPath), `program not found: ${JSON.stringify(programPath)} (set KAVRA_DECK_BIN)`)
  return programPath
}

// Calls front-end methods of the program at url (its printed link) over /rpc with the shell
// token; a method's error becomes a thrown Error naming the method.
export function shellRPC(url, token) {
  const endpoint = `${new URL(url).origin}/rpc`
  return async (method, ...args) => {
    const res = await fetch(endpoint, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, args }),
    })
    const answer = await res.json()
    if (answer.error !== undefined) {
      const why = typeof answer.error === 'string' ? answer.error : JSON.stringify(answer.error)
      throw new Error(`${method}: ${why}`)
    }
    return answer.result
  }
}

// The program's /events stream (url: its printed link) as one growing text; the stream is
// aborted by the undo step pushed onto cleanups.
export async function listenEvents(url, token, cleanups) {
  const abort = new AbortController()
  cleanups.push(() => abort.abort())
  const res = await fetch(`${new URL(url).origin}/events`, { headers: { Authorization: `Bearer ${token}` }, signal: abort.signal })
  assert.equal(res.status, 200)
  const stream = { text: '' }
  ;(async () => {
    const decoder = new TextDecoder()
    try {
      for await (const chunk of res.body) stream.text += decoder.decode(chunk, { stream: true })
    } catch {
      // aborted at the end
    }
  })()
  return stream
}

// Polls fn until it gives a truthy value and resolves with that. fn throwing counts as "not yet"
// (a server still starting refuses connections), except a failed assertion, which ends the wait.
// On time-out the error says what was awaited and what fn gave last.
// Runs a command-line program to its end; resolves with { code, stdout, stderr }, rejects
// when it has not finished within ms (it is killed then).
export function runCLI(command, args, env, cwd, ms) {
  return new Promise((resolve, reject) => {
    const proc = spawn(command, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] })
    let stdout = ''
    let stderr = ''
    proc.stdout.setEncoding('utf8').on('data', (d) => (stdout += d))
    proc.stderr.setEncoding('utf8').on('data', (d) => (stderr += d))
    const timer = setTimeout(() => {
      proc.kill('SIGKILL')
      reject(new Error(`${path.basename(command)} did not finish within ${ms} ms\n--- stdout ---\n${stdout}\n--- stderr ---\n${stderr}`))
    }, ms)
    proc.on('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    proc.on('exit', (code) => {
      clearTimeout(timer)
      resolve({ code, stdout, stderr })
    })
  })
}

// The system profile with every probe inside the collector's budget: on a loaded machine a
// probe can overrun it, so such a profile is collected again (twice at most).
export async function settledProfile(rpc) {
  let p = await rpc('GetSystemProfile')
  for (let i = 0; i < 2 && p.probes?.some((x) => x.timedOut); i++) p = await rpc('RefreshSystemProfile')
  return p
}

export async function until(what, fn, ms = 10_000, every = 50) {
  const end = Date.now() + ms
  let last
  for (;;) {
    try {
      last = await fn()
      if (last) return last
    } catch (err) {
      if (err instanceof assert.AssertionError) throw err
      last = err
    }
    if (Date.now() > end) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last)
      throw new Error(`timed out after ${ms} ms waiting for ${what} (last: ${seen})`)
    }
    await new Promise((resolve) => setTimeout(resolve, every))
  }
}

// Clicks a button once it takes clicks: a Naive UI button ignores them while it shows its
// loading state or is disabled, so a click sent the moment the button appears can be lost
// when the page is still busy with the step before.
export async function clickWhenReady(locator, ms = 60_000) {
  await locator.waitFor({ state: 'attached', timeout: ms })
  await until(`${locator} to take clicks`, async () => {
    // Asked of the locator each time: the page may put a new element in its place.
    const ready = await locator.evaluate(
      (el) => !el.disabled && !el.classList.contains('n-button--loading') && !el.classList.contains('n-button--disabled'),
      null, { timeout: 5_000 })
    if (ready) await locator.dispatchEvent('click', null, { timeout: 5_000 })
    return ready
  }, ms, 50)
}

// Opens a Naive UI select and picks the option whose text matches: a click that reaches the
// select while the page is still putting it together opens nothing, so the select is opened
// again (a few seconds apart) until the option shows.
export async function pickOption(page, select, text, ms = 60_000) {
  const option = page.locator('.n-base-select-option', { hasText: text })
  await until(`the option ${text} of ${select}`, async () => {
    if (!(await option.first().isVisible())) {
      await page.keyboard.press('Escape')
      await select.click({ timeout: 5_000 })
      await option.first().waitFor({ state: 'visible', timeout: 3_000 }).catch(() => {})
    }
    if (!(await option.first().isVisible())) return false
    await option.first().click({ timeout: 5_000 })
    return true
  }, ms, 50)
}

// Waits until a button no longer shows its loading state.
export async function waitNotLoading(locator, ms = 60_000) {
  await until(`${locator} to finish loading`, () =>
    locator.evaluate((el) => !el.classList.contains('n-button--loading'), null, { timeout: 5_000 }), ms, 50)
}

// Runs the undo steps newest first, every one even when one fails; the first failure is
// rethrown once all have run.
export async function runCleanups(cleanups) {
  let failure
  for (const undo of cleanups.splice(0).reverse()) {
    try {
      await undo()
    } catch (err) {
      console.error('cleanup:', err)
      failure ??= err
    }
  }
  if (failure) throw failure
}
