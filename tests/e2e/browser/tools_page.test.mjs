// The Tools page against the real program: the whole catalogue as a table in headless
// Chromium, its search, Codex's gateway preview, the compatibility panel's fix of a chat provider,
// and the download manifest fetched at start-up from a fake hub.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test tools_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, startProgram } from './harness.mjs'

const bin = process.env.KAVRA_DECK_BIN || process.argv[2] || ''
const artifacts = process.env.KAVRA_TEST_ARTIFACTS || path.join(path.dirname(bin), 'test-artifacts')
// Detection probes every installed tool the first time the list is asked for.
const pageMs = 90_000
const exitMs = 15_000

const manifest = {
  generated_at: '2026-04-02T00:00:00Z',
  tools: {
    'kavra-fabrin': {
      type: 'binary',
      latest_version: '1.2.0',
      platforms: { 'windows/amd64': { url: 'https://dl.example/f.exe', sha256: 'a'.repeat(64) } },
    },
  },
}

test('tools page lists the 72 catalogue tools', async () => {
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

  const hubPaths = []
  const hub = createServer((req, res) => {
    hubPaths.push(req.url)
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(manifest))
  })
  await new Promise((resolve) => hub.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => hub.close(resolve)))

  const { child, url, tmp, env } = await startProgram(bin, cleanups, {
    KAVRA_HUB_URL: `http://127.0.0.1:${hub.address().port}`,
  })
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await page.locator('[data-testid="nav"]').getByText('工具', { exact: true }).click({ timeout: pageMs })

  const rows = page.locator('[data-testid="tools-table"] tbody tr')
  try {
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid="tools-table"] tbody tr').length === 72,
      null,
      { timeout: pageMs, polling: 100 },
    )
  } catch (err) {
    assert.fail(`the table never showed 72 tools (shows ${await rows.count()}): ${err.message}${explain()}`)
  }
  assert.equal(await page.locator('[data-testid="page-title"]').textContent(), '工具')
  assert.ok(await page.locator('[data-testid="tool-row-qwen-code"]').isVisible())
  assert.match((await page.locator('[data-testid="tools-counts"]').textContent()) ?? '', /已安装 \d+/)

  await mkdir(artifacts, { recursive: true })
  await page.screenshot({ path: path.join(artifacts, 'tools-page.png') })

  await page.locator('[data-testid="tools-search"] input').fill('qwen')
  await page.waitForFunction(
    () => document.querySelectorAll('[data-testid="tools-table"] tbody tr').length === 1,
    null,
    { timeout: pageMs, polling: 50 },
  )
  await page.locator('[data-testid="tool-command-qwen-code"]').click()
  await page.locator('[data-testid="tools-command"]').getByText('npm i -g @qwen-code/qwen-code@latest').waitFor({
    timeout: pageMs,
  })

  // Codex's gateway preview on a fresh home: what a connect would change, before anything is written.
  await page.locator('[data-testid="tools-search"] input').fill('codex')
  await page.locator('[data-testid="tool-file-connect-codex"]').click({ timeout: pageMs })
  await page.locator('[data-testid="file-connect-changes"] [data-change="add-provider"]').waitFor({ timeout: pageMs })
  assert.match((await page.locator('[data-testid="file-connect-url"]').textContent()) ?? '', /^http:\/\/127\.0\.0\.1:\d+\/v1$/)
  assert.equal(await page.locator('[data-testid="file-connect-warnings"] [data-warning^="model-unset"]').count(), 1)
  assert.equal(existsSync(path.join(env.HOME, '.codex', 'config.toml')), false, 'the preview wrote nothing')

  // The compatibility panel: a chat provider found, its fix planned with a diff, applied after a backup.
  const chatConfig = '[model_providers.relay]\nname = "Relay"\nbase_url = "https://relay.example/v1"\nwire_api = "chat"\n'
  await mkdir(path.join(env.HOME, '.codex'), { recursive: true })
  await writeFile(path.join(env.HOME, '.codex', 'config.toml'), chatConfig)
  await page.locator('[data-testid="compat-probe"]').click()
  await page.locator('[data-testid="compat-finding-codex.wire-api-chat"]').waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + explain()))
  assert.match((await page.locator('[data-testid="compat-finding-codex.wire-api-chat"]').textContent()) ?? '', /已不再支持/)
  await page.locator('[data-testid="compat-plan"]').click()
  await page.locator('[data-testid="compat-diff"]').getByText('+wire_api = "responses"').waitFor({ timeout: pageMs })
  await page.locator('[data-testid="compat-apply"]').click()
  await page.locator('[data-testid="compat-outcome"]').getByText('已应用').waitFor({ timeout: pageMs })
  assert.match(await readFile(path.join(env.HOME, '.codex', 'config.toml'), 'utf8'), /wire_api = "responses"/)
  await page.locator('[data-testid="compat-backups"]').getByText('before-migrate').waitFor({ timeout: pageMs })

  // The start-up refresh asked the fake hub once and cached its manifest.
  const cachePath = path.join(env.APPDATA, 'kavra-deck', 'tool_manifest_cache.json')
  const cache = JSON.parse(await readFile(cachePath, 'utf8'))
  assert.equal(cache.manifest.tools['kavra-fabrin'].latest_version, '1.2.0')
  assert.deepEqual(hubPaths, ['/api/v2/tools/download-manifest'])

  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
