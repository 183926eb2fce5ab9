// The web shell's file dialogs in headless Chromium against the real program, with no answers
// file: Backup & move's export arrives as a browser download, importing that very file through
// the page's upload dialog restores what the export held; the Config editor's folder dialog
// refuses a folder that does not exist and exports into one that does. Once in each language.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test web_dialogs.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000

const words = {
  zh: { backup: '备份与迁移', exported: /浏览器正在下载 deck-config\.zip/, open: /选择文件/, written: /工具配置文件/, editor: '配置编辑器', missing: /不存在/ },
  en: { backup: 'Backup & move', exported: /downloading deck-config\.zip/, open: /Choose a file/, written: /Tool config files/, editor: 'Config editor', missing: /does not exist/ },
}

for (const lang of ['zh', 'en']) {
  test(`web shell dialogs: a download, an upload and a checked folder path (${lang})`, async () => {
    const cleanups = []
    try {
      await run(cleanups, lang)
    } finally {
      await runCleanups(cleanups)
    }
  })
}

async function run(cleanups, lang) {
  const w = words[lang]
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-webdialogs-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))

  let claudeFile = ''
  let dataDir = ''
  const { child, url, tmp } = await startProgram(bin, cleanups, {}, 30_000, async ({ env, dataDir: d }) => {
    dataDir = d
    claudeFile = path.join(env.HOME, '.claude', 'settings.json')
    await mkdir(path.dirname(claudeFile), { recursive: true })
    await writeFile(claudeFile, JSON.stringify({ maxTokens: 8192 }))
  })
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await page.evaluate((l) => localStorage.setItem('kavra-deck.lang', l), lang)
  await page.reload({ waitUntil: 'domcontentloaded' })
  await testid('nav').getByText(w.backup, { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText(w.backup, { exact: true }).waitFor({ timeout: pageMs })

  // Export: the save dialog's file reaches the browser as a download.
  let download
  try {
    ;[download] = await Promise.all([page.waitForEvent('download', { timeout: pageMs }), clickWhenReady(testid('backup-export'), pageMs)])
  } catch (err) {
    const shown = (await testid('backup-export-error').count()) ? await testid('backup-export-error').textContent() : 'no error shown'
    assert.fail(`the export never became a download (${shown}): ${err.message}${explain()}`)
  }
  assert.equal(download.suggestedFilename(), 'deck-config.zip')
  const saved = path.join(work, 'deck-config.zip')
  await download.saveAs(saved)
  assert.ok((await stat(saved)).size > 0, 'the download is empty')
  assert.ok((await readFile(saved)).subarray(0, 2).equals(Buffer.from('PK')), 'the download is not a ZIP')
  try {
    await testid('backup-exported').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the export never said it finished: ${err.message}${explain()}`)
  }
  assert.match((await testid('backup-exported').textContent()) ?? '', w.exported)
  // Fetched once: the temporary copy in the data folder is gone.
  await until('the temporary copy removed', async () => (await readdir(path.join(dataDir, 'web-dialogs'))).length === 0, pageMs)

  // Import: the page's own dialog uploads the downloaded file.
  await writeFile(claudeFile, JSON.stringify({ maxTokens: 100 }))
  await testid('backup-pick').click()
  await testid('shell-dialog').waitFor({ timeout: pageMs })
  assert.match((await testid('shell-dialog').textContent()) ?? '', w.open)
  await testid('shell-dialog-file').setInputFiles(saved)
  await testid('shell-dialog-ok').click()
  try {
    await testid('backup-preview').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the uploaded bundle was never previewed: ${err.message}${explain()}`)
  }
  assert.equal(await testid('shell-dialog').count(), 0)
  assert.match((await testid('backup-preview-meta').textContent()) ?? '', /deck-config\.zip/)
  await testid('backup-apply').click()
  await until('the written list', async () => w.written.test((await testid('backup-written').textContent()) ?? ''), pageMs)
  assert.equal(JSON.parse(await readFile(claudeFile, 'utf8')).maxTokens, 8192)

  // A folder dialog: a typed path is checked before the export goes there.
  await testid('nav').getByText(w.editor, { exact: true }).click()
  await testid('configeditor-export').click()
  await testid('shell-dialog-path').waitFor({ timeout: pageMs })
  await testid('shell-dialog-path').fill(path.join(work, 'missing'))
  await testid('shell-dialog-ok').click()
  await until('the refusal', async () => w.missing.test((await testid('shell-dialog-message').textContent()) ?? ''), pageMs)
  const target = path.join(work, 'export')
  await mkdir(target)
  await testid('shell-dialog-path').fill(target)
  await testid('shell-dialog-ok').click()
  try {
    await testid('configeditor-notice').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the export into the folder never finished: ${err.message}${explain()}`)
  }
  assert.ok((await readdir(target)).length > 0, 'nothing was exported into the chosen folder')

  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
