// The Channels and Usage pages against the real program: a channel added in the page,
// probed against a fake upstream on loopback, listed with its key masked.
// (A request through the gateway into the request log needs the model routes; not yet.)
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test channels_page.test.mjs
import { existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, startProgram } from './harness.mjs'

const bin = process.env.KAVRA_DECK_BIN || process.argv[2] || ''
const pageMs = 60_000
const exitMs = 15_000

test('a channel added in the page is listed, masked and probed', async () => {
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

  const upstream = createServer((req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end('{"data":[]}'))
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => upstream.close(resolve)))
  const upstreamURL = `http://127.0.0.1:${upstream.address().port}`

  const { child, url, tmp } = await startProgram(bin, cleanups, {})
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await page.locator('[data-testid="nav"]').getByText('渠道', { exact: true }).click({ timeout: pageMs })
  await page.locator('[data-testid="channels-add"]').click({ timeout: pageMs })
  await page.locator('[data-testid="channel-name"] input').fill('Fake upstream')
  await page.locator('[data-testid="channel-url"] input').fill(upstreamURL)
  await page.locator('[data-testid="channel-key"] input').fill('sk-fake-upstream-9876')
  await page.locator('[data-testid="channel-save"]').click()

  const row = page.locator('[data-testid="channels-table"] tbody tr', { hasText: 'Fake upstream' })
  try {
    await row.waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the new channel never showed: ${err.message}${explain()}`)
  }
  assert.equal(await row.locator('code').nth(1).textContent(), '••••9876')
  assert.ok(!((await page.content()).includes('sk-fake-upstream-9876')), 'the key is shown in the clear')

  await page.locator('[data-testid="channels-health"]').click()
  await row.getByText(/正常 \d+ ms/).waitFor({ timeout: pageMs })

  await page.locator('[data-testid="nav"]').getByText('用量', { exact: true }).click()
  await page.locator('[data-testid="usage-today"]').waitFor({ timeout: pageMs })

  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
