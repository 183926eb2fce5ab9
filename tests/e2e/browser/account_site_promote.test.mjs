// The Account page's Site and Promote cards in headless Chromium, against the real program and a
// loopback account platform, fleet service and hub (../site/fake_platform.py): the site is
// enrolled and linked to the fleet from the card, and the fleet then receives this install's
// snapshot; the Promote card shows the hub account's code and figures and copies its share link.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test account_site_promote.test.mjs
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { browserPath, Child, openBrowser, requireProgram, shellRPC, startProgram } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const pageMs = 90_000

async function startFake(cleanups, logPath) {
  const child = new Child(spawn('python3', [path.join(here, '..', 'site', 'fake_platform.py'), logPath], { stdio: ['ignore', 'pipe', 'pipe'] }))
  cleanups.push(async () => child.stop(5000))
  const [url] = await child.waitForLine(/^http:\/\/127\.0\.0\.1:\d+$/, 30_000)
  return url
}

// The fake's request log, one record per request.
const requests = (logPath) =>
  existsSync(logPath)
    ? readFileSync(logPath, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l))
    : []

test('the Site card enrols and links the fleet; the Promote card shows and copies', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    for (const undo of cleanups.reverse()) await undo().catch((err) => console.error('cleanup:', err))
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const { child, url, tmp, env } = await startProgram(bin, cleanups, { KAVRA_FLEET_INTERVAL_MS: '300' })
  const logPath = path.join(tmp, 'platform.log')
  const fake = await startFake(cleanups, logPath)
  // The platform's address; the program reads its settings at every call. Written after the
  // start, so the first start does not count as an upgrade of an older install.
  const settingsPath = path.join(env.APPDATA, 'kavra-deck', 'app-settings.json')
  const settings = existsSync(settingsPath) ? JSON.parse(readFileSync(settingsPath, 'utf8')) : {}
  await mkdir(path.dirname(settingsPath), { recursive: true, mode: 0o700 })
  await writeFile(settingsPath, JSON.stringify({ ...settings, authPlatformUrl: fake }), { mode: 0o600 })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  // The hub account of the endpoint settings.
  const proxy = await rpc('GetProxySettings')
  await rpc('SaveProxySettings', { ...proxy, apiEndpoint: fake, userToken: 'ut-1' })

  const context = await openBrowser(tmp, cleanups, pageMs)
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin })
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  await testid('nav').getByText('账户', { exact: true }).click({ timeout: pageMs })
  await testid('site-card').waitFor({ timeout: pageMs })
  await page.waitForFunction(() => /^inst_[0-9a-f]{32}$/.test(document.querySelector('[data-testid="site-install-id"]')?.textContent ?? ''), null, { timeout: pageMs, polling: 50 })
  assert.match(await testid('site-state').textContent(), /未登记/)

  // Enrol from the card: the platform's id.
  await testid('site-enroll').click()
  await page.waitForFunction(() => document.querySelector('[data-testid="site-id"]')?.textContent === 'site_e2e', null, { timeout: pageMs, polling: 50 })
    .catch((err) => assert.fail(`not enrolled: ${err.message}${explain()}`))
  assert.match(await testid('site-state').textContent(), /已登记/)

  // Link the fleet: the deployment shows and the fleet gets this install's snapshot.
  await testid('site-fleet-link').click()
  await page.waitForFunction(() => document.querySelector('[data-testid="site-deployment"]')?.textContent === 'dep_e2e', null, { timeout: pageMs, polling: 50 })
    .catch((err) => assert.fail(`not linked: ${err.message}${explain()}`))
  assert.match(await testid('site-fleet').textContent(), /已连接/)
  assert.equal(await testid('site-fleet-optin').getAttribute('aria-checked'), 'true')
  const deadline = Date.now() + 60_000
  let snaps = []
  while (Date.now() < deadline) {
    snaps = requests(logPath).filter((r) => r.path === '/api/v1/agent/snapshot')
    if (snaps.length > 0) break
    await new Promise((r) => setTimeout(r, 100))
  }
  assert.ok(snaps.length > 0, `no snapshot reached the fleet${explain()}`)
  assert.equal(snaps[0].authorization, 'Bearer agent-cred-1')
  const body = JSON.parse(snaps[0].body)
  assert.equal(body.deployment_id, 'dep_e2e')
  assert.equal(body.metadata.os, 'linux')
  assert.equal(body.metadata.site_id, 'site_e2e')

  // The Promote card: the hub account's code, figures in its currency, and the link copied.
  await page.waitForFunction(() => document.querySelector('[data-testid="promote-code"]')?.textContent === 'HUB7', null, { timeout: pageMs, polling: 50 })
    .catch((err) => assert.fail(`no code: ${err.message}${explain()}`))
  assert.equal(await testid('promote-referrals').textContent(), '4')
  assert.equal(await testid('promote-earned').textContent(), '12.50 USD')
  const link = await testid('promote-link').locator('input').inputValue()
  assert.equal(link, 'https://kavra.ai/deck?ref=HUB7')
  await testid('promote-copy').click()
  await testid('promote-copied').waitFor({ timeout: pageMs })
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link)
}
