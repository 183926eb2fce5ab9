// The Versions page against the real program in headless Chromium: one loopback fake is the npm
// mirror of the settings and the release-notes service, and a fake codex 0.45.0 sits in an npm
// global folder on PATH beside a fake npm that rewrites its version; the codex card shows the
// latest version from the fake and the release notes between the two; the update opens the check
// first (the file to be backed up), reports after it and rolls back from the report.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test versions_page.test.mjs
import { existsSync } from 'node:fs'
import { chmod, mkdir, symlink, writeFile } from 'node:fs/promises'
import http from 'node:http'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram } from './harness.mjs'

const pageMs = 60_000

test('versions page shows the release notes of codex, updates it and rolls it back', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function startFake() {
  const feed = {
    schema: 1,
    items: [
      { tool: 'codex', version: '0.46.0', hook: 'notes of forty-six', url: 'https://n/codex-0.46' },
      { tool: 'codex', version: '0.45.1', hook: 'notes of forty-five one', url: 'https://n/codex-0.45.1' },
      { tool: 'codex', version: '0.44.0', hook: 'too old', url: 'https://n/codex-0.44' },
    ],
  }
  const server = http.createServer((req, res) => {
    const answers = {
      '/api/releases.json': feed,
      '/@openai/codex/latest': { version: '0.46.0' },
    }
    const doc = answers[req.url]
    if (!doc) {
      res.writeHead(404).end()
      return
    }
    const body = Buffer.from(JSON.stringify(doc))
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length })
    res.end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) }
}

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const fake = await startFake()
  cleanups.push(fake.close)
  const prepare = async ({ tmp, env, dataDir }) => {
    const binDir = path.join(tmp, 'bin')
    const pkgBin = path.join(tmp, 'npm-global/lib/node_modules/@openai/codex/bin')
    const versionFile = path.join(tmp, 'codex-version')
    await mkdir(binDir, { recursive: true })
    await mkdir(pkgBin, { recursive: true })
    await writeFile(versionFile, '0.45.0\n')
    await writeFile(path.join(pkgBin, 'codex'),
      `#!/bin/sh\ncase "$1" in --version) echo "codex-cli $(cat ${versionFile})" ;; features) echo ok ;; esac\n`)
    await chmod(path.join(pkgBin, 'codex'), 0o755)
    await symlink(path.join(pkgBin, 'codex'), path.join(binDir, 'codex'))
    // npm install -g @openai/codex@<version>: the fake's copy moves to that version.
    await writeFile(path.join(binDir, 'npm'), `#!/bin/sh\n[ "$1" = install ] && echo "\${3##*@}" >${versionFile}\nexit 0\n`)
    await chmod(path.join(binDir, 'npm'), 0o755)
    const codexHome = path.join(env.HOME, '.codex')
    await mkdir(codexHome, { recursive: true })
    await writeFile(path.join(codexHome, 'config.toml'), 'model = "gpt-5"\n')
    env.PATH = `${binDir}:${env.PATH}`
    await mkdir(dataDir, { recursive: true })
    await writeFile(path.join(dataDir, 'app-settings.json'), JSON.stringify({ npmRegistry: fake.url }))
  }
  const { child, url, tmp } = await startProgram(bin, cleanups, { KAVRA_RELEASE_NOTES_URL: fake.url }, 30_000, prepare)
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link${explain()}`)
  const item = testid('nav').getByText('版本', { exact: true })
  await item.waitFor({ state: 'attached', timeout: pageMs })
  // The settings file written before the first start reads as an older install, so the
  // upgrade summary opens over the page; the item is clicked where it is.
  await item.dispatchEvent('click')
  try {
    await testid('versions-notes-codex').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`no release notes of codex: ${err.message}${explain()}`)
  }
  const notes = (await testid('versions-notes-codex').textContent()) ?? ''
  assert.ok(notes.indexOf('notes of forty-six') >= 0 && notes.indexOf('notes of forty-six') < notes.indexOf('notes of forty-five one'), notes)
  assert.ok(!notes.includes('too old'), notes)
  const card = (await testid('versions-codex').textContent()) ?? ''
  assert.match(card, /0\.45\.0/)
  assert.match(card, /0\.46\.0/)

  // The update: the check first, then the report with the way back.
  await clickWhenReady(testid('versions-upgrade-codex'), pageMs)
  try {
    await testid('versions-precheck').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`no check before the update: ${err.message}${explain()}`)
  }
  assert.match((await testid('precheck-versions').textContent()) ?? '', /0\.45\.0 → 0\.46\.0/)
  assert.match((await testid('precheck-backup').textContent()) ?? '', /\.codex\/config\.toml/)
  await clickWhenReady(testid('precheck-confirm'), pageMs)
  try {
    await testid('report-rollback').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`no report after the update: ${err.message}${explain()}`)
  }
  assert.match((await testid('versions-outcome').textContent()) ?? '', /0\.45\.0 → 0\.46\.0/)
  await clickWhenReady(testid('report-rollback'), pageMs)
  await page.waitForFunction(
    () => document.querySelector('[data-testid="versions-outcome-message"]')?.textContent?.includes('已回退到 0.45.0'),
    null, { timeout: pageMs })
  await page.waitForFunction(
    () => document.querySelector('[data-testid="versions-codex"] [data-testid="versions-current"]')?.textContent?.trim() === '0.45.0',
    null, { timeout: pageMs })
}
