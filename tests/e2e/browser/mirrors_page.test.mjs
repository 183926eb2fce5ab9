// The download sources on the Network page against the real program in headless Chromium: with
// the official npm, Node.js and Bun sources at a refusing port and a loopback mirror answering,
// the page's start-up check switches all three over; the Network page shows the sources and the
// one-time notice, which its button acknowledges; a settings save from the header keeps the
// record of the switch; the undo returns to the official sources and the switch button moves
// them back to the mirror.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test mirrors_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile } from 'node:fs/promises'
import http from 'node:http'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000

test('network page switches the download sources to the mirror and back', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

// Answers every GET; a ranged one (the source probe) with 206 and the asked bytes.
async function startFakeMirror() {
  const asked = []
  const body = Buffer.from('not a release file\n'.repeat(200))
  const server = http.createServer((req, res) => {
    asked.push(req.url)
    const range = /^bytes=0-(\d+)$/.exec(req.headers.range ?? '')
    if (range) {
      const part = body.subarray(0, Number(range[1]) + 1)
      res.writeHead(206, { 'Content-Length': part.length, 'Content-Range': `bytes 0-${part.length - 1}/${body.length}` })
      res.end(part)
      return
    }
    res.writeHead(200, { 'Content-Length': body.length })
    res.end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    asked,
    close: () => new Promise((resolve) => server.close(resolve)),
  }
}

async function run(cleanups) {
  const bin = requireProgram()
  const artifacts = process.env.KAVRA_TEST_ARTIFACTS || path.join(path.dirname(bin), 'test-artifacts')
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)

  const mirror = await startFakeMirror()
  cleanups.push(mirror.close)
  const { child, url, tmp, env } = await startProgram(bin, cleanups, { KAVRA_CN_MIRROR_URL: mirror.url })
  const settingsPath = path.join(env.APPDATA, 'kavra-deck', 'app-settings.json')
  const stored = async () => JSON.parse(await readFile(settingsPath, 'utf8'))

  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await testid('nav').getByText('网络与诊断', { exact: true }).click({ timeout: pageMs })
  try {
    await testid('mirror-notice').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`no notice of the automatic switch: ${err.message}${explain()}`)
  }
  assert.match((await testid('mirror-notice').textContent()) ?? '', /Bun, Node\.js, npm/)
  assert.equal(await testid('mirror-source-npm').textContent(), mirror.url)
  assert.equal(await testid('mirror-source-bun').textContent(), `${mirror.url}/-/binary/bun/`)
  assert.match((await testid('mirror-switched').textContent()) ?? '', /自动切换/)
  assert.deepEqual(
    mirror.asked.filter((u) => u.endsWith('/') || u.endsWith('SHASUMS256.txt')).sort(),
    ['/', '/-/binary/bun/bun-v1.4.2/SHASUMS256.txt', '/-/binary/node/v24.21.0/SHASUMS256.txt'],
  )
  let s = await stored()
  assert.equal(s.mirrorAuto.source, 'auto')
  assert.equal(s.mirrorAuto.reason, 'official-unreachable:bun,node,npm')

  await testid('mirror-ack').click()
  await testid('mirror-notice').waitFor({ state: 'detached', timeout: pageMs })
  assert.equal((await stored()).mirrorAuto.acknowledged, true)

  // The header's language switch saves the settings from the page.
  await testid('lang-toggle').click()
  s = await until('the language saved', async () => {
    const now = await stored()
    return now.language === 'en' && now
  })
  assert.equal(s.mirrorAuto.reason, 'official-unreachable:bun,node,npm')
  assert.equal(s.nodeDistMirror, `${mirror.url}/-/binary/node/`)

  await testid('mirror-undo').click()
  await until('the undo reported', async () => /Back to the official sources/.test((await testid('mirror-result').textContent()) ?? ''))
  await testid('mirror-opted-out').waitFor({ timeout: pageMs })
  assert.equal(await testid('mirror-source-node').textContent(), 'Official')
  s = await stored()
  assert.equal(s.npmRegistry ?? '', '')
  assert.equal(s.mirrorAutoOptOut, true)
  assert.equal(s.mirrorAuto, undefined)

  await testid('mirror-enable').click()
  await until('the switch reported', async () =>
    /Switched to the China mirror: npm, Node\.js, Bun/.test((await testid('mirror-result').textContent()) ?? ''),
  )
  assert.match((await testid('mirror-switched').textContent()) ?? '', /Switched by hand/)
  assert.equal(await testid('mirror-notice').count(), 0)
  s = await stored()
  assert.equal(s.bunDistMirror, `${mirror.url}/-/binary/bun/`)
  assert.equal(s.mirrorAutoOptOut ?? false, false)
  assert.equal(s.mirrorAuto.source, 'manual')

  await mkdir(artifacts, { recursive: true })
  await page.screenshot({ path: path.join(artifacts, 'mirrors-page.png') })
  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
