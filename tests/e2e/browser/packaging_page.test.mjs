// The packaging page of the real program in headless Chromium: a tool's Linux build is downloaded
// from a loopback release API into the download cache and its cached path shown, a missing release
// shows its error, and the Claude Code form packages through a stand-in bun first on PATH with the
// path the save dialog answers.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test packaging_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const plat = process.arch === 'arm64' ? 'linux-arm64' : 'linux-x64'

test('packaging page: a release download with its cached path, an error, and a package', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function releaseAPI(cleanups) {
  const requests = []
  const server = createServer((req, res) => {
    requests.push(req.url)
    const base = `http://127.0.0.1:${server.address().port}`
    if (req.url === '/repos/acme/tool/releases/latest') {
      const assets = ['tool-x86_64-apple-darwin.tar.gz', 'tool-linux-x64', 'tool-linux-arm64'].map((n) => ({ name: n, browser_download_url: `${base}/dl/${n}` }))
      res.end(JSON.stringify({ tag_name: 'v1', assets }))
    } else if (req.url.startsWith('/dl/')) {
      res.end(`program ${req.url.slice(4)}`)
    } else {
      res.statusCode = 404
      res.end('{}')
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return { url: `http://127.0.0.1:${server.address().port}`, requests }
}

async function scenario(cleanups) {
  const api = await releaseAPI(cleanups)
  let cache = ''
  let out = ''
  let calls = ''
  const prepare = async ({ tmp, env }) => {
    env.LOCALAPPDATA = path.join(tmp, 'local')
    cache = path.join(env.LOCALAPPDATA, 'kavra-deck', 'cache')
    out = path.join(tmp, 'claude-custom')
    calls = path.join(tmp, 'bun-calls')
    const stub = path.join(tmp, 'stub')
    await mkdir(stub, { recursive: true })
    await writeFile(path.join(stub, 'bun'), `#!/bin/sh\nprintf '%s\\n' "$*" >>'${calls}'\nprintf compiled >"$7"\n`)
    await chmod(path.join(stub, 'bun'), 0o755)
    env.PATH = `${stub}:${env.PATH}`
    const dialogs = path.join(tmp, 'dialogs.json')
    await writeFile(dialogs, JSON.stringify([out]))
    env.KAVRA_SHELL_DIALOGS = dialogs
  }
  const prog = await startProgram(requireProgram(), cleanups, { KAVRA_GITHUB_API_URL: api.url }, 30_000, prepare)
  cleanups.push(() => prog.child.stop(15_000))

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const answer = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(answer?.status(), 200, explain())
  await testid('nav').getByText('打包与下载', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('打包与下载', { exact: true }).waitFor({ timeout: pageMs })

  await testid('release-owner').locator('input').fill('acme')
  await testid('release-repo').locator('input').fill('tool')
  await clickWhenReady(testid('release-download'))
  await testid('release-path').waitFor({ timeout: pageMs })
  const want = path.join(cache, 'tool', 'latest', `tool-${plat}`)
  assert.equal((await testid('release-path').locator('code').textContent())?.trim(), want, explain())
  assert.equal(await readFile(want, 'utf8'), `program tool-${plat}`)

  // A release that is not there shows the error.
  await testid('release-version').locator('input').fill('v9')
  await clickWhenReady(testid('release-download'))
  await until('the error is shown', async () => {
    const text = (await testid('packaging-error').textContent({ timeout: 1000 }).catch(() => '')) ?? ''
    return text.includes('failed to fetch release info: HTTP 404')
  }, pageMs)

  // Packaging with the save dialog's answer.
  await clickWhenReady(testid('package-run'))
  await testid('package-output').waitFor({ timeout: pageMs })
  assert.equal((await testid('package-output').locator('code').textContent())?.trim(), out, explain())
  const got = await until('bun was run', async () => (await readFile(calls, 'utf8').catch(() => '')).trim() || null, pageMs)
  assert.match(got, /^build --compile --target bun-linux-(x64|arm64) \S+\/claude-wrapper\.ts --outfile /)
  assert.equal(await readFile(out, 'utf8'), 'compiled')
  assert.deepEqual(pageLog, [])
}
