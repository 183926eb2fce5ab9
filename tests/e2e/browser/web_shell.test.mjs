// Starts the real program in web-shell mode on a throwaway data folder, opens the printed link
// in headless Chromium and checks that the page comes up talking to the back-end.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test web_shell.test.mjs
//   node web_shell.test.mjs <build>/kavra-deck
//
// KAVRA_TEST_ARTIFACTS names the folder for the screenshot (default: <build>/test-artifacts).
// KAVRA_CHROMIUM overrides the browser (default: Debian's /usr/bin/chromium).
import { spawn, execFile } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { promisify } from 'node:util'
import { chromium } from 'playwright-core'
import { Child, browserArgs, browserPath, programPath as bin, refusedOutsideHosts } from './harness.mjs'

const artifacts = process.env.KAVRA_TEST_ARTIFACTS || path.join(path.dirname(bin), 'test-artifacts')

// Generous on purpose: a loaded 2-core machine runs the whole suite beside this test.
const startupMs = 30_000
const pageMs = 30_000
const exitMs = 15_000

const urlLine = /^kavra-deck web shell: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+))$/


async function programVersion() {
  const { stdout } = await promisify(execFile)(bin, ['--version'], { timeout: 10_000 })
  const m = /^kavra-deck (\S+)\n?$/.exec(stdout)
  assert.ok(m, `unexpected --version output: ${JSON.stringify(stdout)}`)
  return m[1]
}

// Background of the first element under the point that paints one, as [r, g, b].
function paintedBackgroundAt([x, y]) {
  for (let el = document.elementFromPoint(x, y); el; el = el.parentElement) {
    const m = /rgba?\((\d+), (\d+), (\d+)(?:, ([\d.]+))?\)/.exec(getComputedStyle(el).backgroundColor)
    if (m && (m[4] === undefined || Number(m[4]) > 0.5)) return [Number(m[1]), Number(m[2]), Number(m[3])]
  }
  return null
}

test('web shell page shows the program version in headless Chromium', async () => {
  // Undone last-in first-out whatever fails, so the folder goes only after the processes using it.
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    for (const undo of cleanups.reverse()) await undo().catch((err) => console.error('cleanup:', err))
  }
})

async function run(cleanups) {
  assert.ok(bin && existsSync(bin), `program not found: ${JSON.stringify(bin)} (set KAVRA_DECK_BIN)`)
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)

  const version = await programVersion()
  const tmp = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-browser-'))
  cleanups.push(() => rm(tmp, { recursive: true, force: true }))

  const home = path.join(tmp, 'home')
  const env = { ...process.env }
  // Keep the program off any display and session the runner happens to have.
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[k]
  const token = randomBytes(16).toString('hex')
  Object.assign(env, {
    KAVRA_SHELL: 'web',
    KAVRA_SHELL_PORT: '0',
    KAVRA_SHELL_TOKEN: token,
    HOME: home,
    APPDATA: path.join(tmp, 'appdata'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: path.join(tmp, 'run'),
    ...refusedOutsideHosts,
  })
  for (const dir of [home, env.APPDATA, env.XDG_RUNTIME_DIR]) await mkdir(dir, { recursive: true, mode: 0o700 })

  const child = new Child(spawn(bin, [], { cwd: tmp, env, stdio: ['ignore', 'pipe', 'pipe'] }))
  cleanups.push(async () => {
    if (!child.status) {
      child.proc.kill('SIGKILL')
      await child.exited
    }
  })

  const [, url, port, urlToken] = await child.waitForLine(urlLine, startupMs)
  assert.notEqual(Number(port), 0, 'the program printed port 0 instead of the one it bound')
  assert.equal(urlToken, token, 'the link must carry the token the program was given')

  const context = await chromium.launchPersistentContext(path.join(tmp, 'chromium-profile'), {
    executablePath: browserPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: browserArgs,
    timeout: pageMs,
  })
  cleanups.push(() => context.close())

  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

  const readyDelivered = page.waitForResponse(
    (r) => {
      const req = r.request()
      if (req.method() !== 'POST' || new URL(r.url()).pathname !== '/emit') return false
      try {
        return JSON.parse(req.postData() ?? '').event === 'frontend:ready'
      } catch {
        return false
      }
    },
    { timeout: pageMs },
  )
  readyDelivered.catch(() => {})

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)

  // The window opens on Home; the version is on the System page.
  await page.locator('[data-testid="nav"]').getByText('系统', { exact: true }).click({ timeout: pageMs })
  try {
    await page.waitForFunction(
      (want) => document.querySelector('[data-testid="app-version"]')?.textContent?.trim() === want,
      version,
      { timeout: pageMs, polling: 50 },
    )
  } catch (err) {
    const shown = await page.locator('[data-testid="app-version"]').allTextContents()
    assert.fail(`app-version never showed ${version} (shows ${JSON.stringify(shown)}): ${err.message}${explain()}`)
  }
  assert.equal(await page.locator('#app-version').textContent(), version)

  const ready = await readyDelivered.catch((err) => assert.fail(`frontend:ready not sent: ${err.message}${explain()}`))
  assert.ok(ready.ok(), `frontend:ready answered ${ready.status()}${explain()}`)

  // The token travels as an HttpOnly cookie from here on, out of the page's reach.
  const cookies = await context.cookies(url)
  assert.ok(cookies.some((c) => c.value === token && c.httpOnly), `no HttpOnly token cookie: ${JSON.stringify(cookies)}`)
  assert.equal(await page.evaluate(() => document.cookie.includes('token')), false)

  // The console opens dark and in Chinese.
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN')
  const title = (await page.locator('[data-testid="page-title"]').textContent()) ?? ''
  assert.match(title, /\p{Script=Han}/u, `page title ${JSON.stringify(title)} has no Chinese text`)
  const bg = await page.evaluate(paintedBackgroundAt, [640, 400])
  assert.ok(bg, 'nothing paints a background in the middle of the page')
  const luminance = (0.2126 * bg[0] + 0.7152 * bg[1] + 0.0722 * bg[2]) / 255
  assert.ok(luminance < 0.3, `background rgb(${bg.join(', ')}) is not dark`)

  await mkdir(artifacts, { recursive: true })
  await page.screenshot({ path: path.join(artifacts, 'web-shell.png'), fullPage: true })

  await context.close()
  const status = await child.stop(exitMs)
  assert.ok(status, `program still running ${exitMs} ms after SIGTERM${child.describe()}`)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
