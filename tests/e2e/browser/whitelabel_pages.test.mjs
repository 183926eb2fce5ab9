// The Delivery and White label pages against the real program in headless Chromium: a lane chosen
// on the page lands in the settings, and a package built from the page is zipped from it.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test whitelabel_pages.test.mjs
import { existsSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
// Building and zipping copy and deflate the program's libraries (over 100 MB in a debug build).
const packMs = 150_000

test('a lane set and a package built and zipped from the pages', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const { child, url, tmp, env } = await startProgram(bin, cleanups)
  const settingsPath = path.join(env.APPDATA, 'kavra-deck', 'app-settings.json')
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const open = async (label) => {
    const item = testid('nav').getByText(label, { exact: true })
    await item.waitFor({ state: 'attached', timeout: pageMs })
    await item.dispatchEvent('click')
  }

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link${explain()}`)

  await open('交付车道')
  await testid('lane-newapi').waitFor({ timeout: pageMs })
  await testid('lane-newapi').locator('input').dispatchEvent('click')
  await until('the lane in force', async () => ((await testid('delivery-effective').textContent()) ?? '').includes('独立 New-API 服务'))
  assert.equal(JSON.parse(readFileSync(settingsPath, 'utf8')).deliveryLane, 'newapi', explain())

  await open('白标打包')
  const outDir = path.join(tmp, 'pkg')
  await testid('wl-brand').locator('input').fill('Acme Cloud!')
  await testid('wl-hub').locator('input').fill('https://hub.acme.example')
  await testid('wl-outdir').locator('input').fill(outDir)
  await testid('wl-build').click()
  try {
    await testid('wl-binary').waitFor({ timeout: packMs })
  } catch (err) {
    assert.fail(`no build result: ${err.message}${explain()}`)
  }
  assert.equal(await testid('wl-binary').textContent(), path.join(outDir, 'acme-cloud-Deck'))
  assert.ok(existsSync(path.join(outDir, 'whitelabel.json')))
  await until('the history row', async () => ((await testid('wl-history-row').first().textContent()) ?? '').includes('Acme Cloud!'))
  await testid('wl-zip').click()
  await testid('wl-zip-path').waitFor({ timeout: packMs })
  assert.match((await testid('wl-zip-path').textContent()) ?? '', /pkg\.zip/)
  assert.ok(existsSync(`${outDir}.zip`))
}
