// The Gemini end-of-life banner with the migration preview and apply, and the aider card with
// its detected version and the credential button, on the Tool configs page of the real program
// in headless Chromium; the files they write are then checked on disk.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test gemini_aider_page.test.mjs
import { existsSync } from 'node:fs'
import { chmod, mkdir, readFile, stat, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000

test('the Tool configs page migrates Gemini settings and injects aider credentials', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  const artifacts = process.env.KAVRA_TEST_ARTIFACTS || path.join(path.dirname(bin), 'test-artifacts')
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)

  let target = ''
  let fakeBin = ''
  const prepare = async ({ tmp, env }) => {
    await mkdir(path.join(env.HOME, '.gemini'), { recursive: true })
    await writeFile(path.join(env.HOME, '.gemini', 'settings.json'),
      '{"apiKey": "AIzaSyPageKey0123456789", "model": {"name": "gemini-2.5-pro"}}\n')
    fakeBin = path.join(tmp, 'bin')
    await mkdir(fakeBin)
    await writeFile(path.join(fakeBin, 'aider'), '#!/bin/sh\necho "aider 0.86.1"\n')
    await chmod(path.join(fakeBin, 'aider'), 0o755)
    env.PATH = `${fakeBin}:${env.PATH}`
    target = path.join(tmp, 'antigravity', 'config.json')
    env.KAVRA_ANTIGRAVITY_CONFIG = target
  }
  const { child, url, tmp, env } = await startProgram(bin, cleanups, {}, 30_000, prepare)
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const text = async (id) => (await page.locator(`[data-testid="${id}"]`).textContent()) ?? ''

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await page.locator('[data-testid="nav"]').getByText('工具配置', { exact: true }).click({ timeout: pageMs })
  try {
    await page.locator('[data-testid="gemini-eol-banner"]').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the page never showed the end-of-life banner: ${err.message}${explain()}`)
  }
  const banner = await text('gemini-eol-banner')
  assert.match(banner, /2026-06-18/)
  assert.match(banner, /Antigravity/)

  await page.locator('[data-testid="gemini-migration-preview"]').click()
  await page.locator('[data-testid="gemini-migration-plan"]').waitFor({ timeout: pageMs })
  assert.equal((await text('gemini-migration-target')).trim(), target)
  const keyRow = page.locator('[data-testid="gemini-field-apiKey"] [data-testid="gemini-field-value"]')
  assert.equal(((await keyRow.textContent()) ?? '').trim(), 'AIza****')
  assert.ok(!existsSync(target), 'the preview wrote the Antigravity file')

  await page.locator('[data-testid="gemini-migration-apply"]').click()
  await until('the apply outcome', async () => (await text('gemini-migration-result')).includes(target), pageMs)
  const written = JSON.parse(await readFile(target, 'utf8'))
  assert.equal(written.apiKey, 'AIzaSyPageKey0123456789')
  assert.equal((await stat(target)).mode & 0o777, 0o600)

  await until('the detected aider', async () => (await text('aider-version')).trim() === '0.86.1', pageMs)
  await rpc('SaveRelayEndpoint', { id: '', name: 'mine', kind: 'custom', url: 'https://relay.example.com/v1',
    apiKey: 'sk-page-aider', latencyMs: 0, healthy: false })
  await page.locator('[data-testid="aider-inject"]').click()
  await until('the injection outcome', async () =>
    (await text('aider-result')).includes('Aider credentials injected successfully'), pageMs)
  const yml = path.join(env.HOME, '.aider.conf.yml')
  assert.equal(await readFile(yml, 'utf8'),
    'anthropic-api-key: sk-page-aider\nopenai-api-key: sk-page-aider\nopenai-api-base: "https://relay.example.com/v1"\n')

  await mkdir(artifacts, { recursive: true })
  await page.screenshot({ path: path.join(artifacts, 'gemini-aider-page.png'), fullPage: true })
  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${explain()}`)
}
