// The disk keeper page of the real program in headless Chromium: a home folder with a 600 MB
// transcript of 91 days ago is scanned, the progress counts every place checked, the advice about
// old transcripts shows with the transcripts' row ticked in advance, and Open hands the folder to
// the file manager (a stand-in first on PATH that writes down what it was given).
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test diskkeeper_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chmod, mkdir, readFile, truncate, utimes, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'
import { englishOffences, visibleText } from './page_text.mjs'

const pageMs = 60_000

test('disk keeper page: progress, the old-transcripts advice with its row ticked, and Open', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  let opened = ''
  let projects = ''
  const prepare = async ({ tmp, env }) => {
    projects = path.join(env.HOME, '.claude', 'projects')
    const p = path.join(projects, 'p')
    await mkdir(path.join(p, 'memory'), { recursive: true })
    const old = new Date(Date.now() - 91 * 86400_000)
    for (const [name, size] of [['big.jsonl', 600 * 1024 * 1024], ['meta.json', 1000], ['memory/notes.jsonl', 2000]]) {
      const f = path.join(p, name)
      await writeFile(f, '')
      await truncate(f, size)
      await utimes(f, old, old)
    }
    opened = path.join(tmp, 'opened.txt')
    const stub = path.join(tmp, 'stub')
    await mkdir(stub, { recursive: true })
    await writeFile(path.join(stub, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >>'${opened}'\n`)
    await chmod(path.join(stub, 'xdg-open'), 0o755)
    env.PATH = `${stub}:${env.PATH}`
  }
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
  cleanups.push(() => prog.child.stop(15_000))

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const answer = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(answer?.status(), 200, explain())
  await testid('nav').getByText('磁盘管家', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('磁盘管家', { exact: true }).waitFor({ timeout: pageMs })
  await testid('dk-scanned-at').waitFor({ timeout: pageMs })

  // A rescan measures again; its progress arrives as events, one per place checked.
  await clickWhenReady(testid('dk-rescan'))
  const bar = testid('dk-progress')
  let seen = ''
  await until('the progress counts every place', async () => {
    const done = await bar.getAttribute('data-done', { timeout: 1000 }).catch(() => null)
    const total = await bar.getAttribute('data-total', { timeout: 1000 }).catch(() => null)
    seen = `${done} of ${total}`
    return done !== null && Number(total) > 0 && done === total
  }, pageMs).catch((err) => assert.fail(`${err.message}; seen ${seen}${explain()}`))
  const total = Number(await bar.getAttribute('data-total'))
  assert.match((await testid('dk-progress-text').textContent()) ?? '', new RegExp(`已检查 ${total} / ${total} 个位置`))
  assert.match((await testid('dk-scanned-at').textContent()) ?? '', new RegExp(`检查了 ${total} 个位置`), explain())

  // The advice about old transcripts, and the transcripts' row ticked because of it.
  const advice = testid('dk-advice').and(page.locator('[data-kind="transcripts_old"]'))
  await advice.waitFor({ timeout: pageMs })
  assert.equal((await advice.locator('[data-testid="dk-advice-title"]').textContent())?.trim(), '90 天前的会话记录占了 600 MB')
  assert.equal(await advice.locator('[data-testid="dk-advice-severity"]').getAttribute('data-severity'), 'warn')
  const row = testid('dk-location-row').and(page.locator('[data-id="claude-projects"]'))
  await row.waitFor({ timeout: pageMs })
  assert.equal(await row.getAttribute('data-selected'), 'true')
  assert.equal(await row.locator('[data-testid="dk-location-check"]').getAttribute('aria-checked'), 'true')
  assert.equal((await row.locator('[data-testid="dk-location-old"]').textContent())?.trim(), '600 MB')
  assert.equal((await row.locator('[data-testid="dk-location-path"]').textContent())?.trim(), projects)
  // A row no advice names is left unticked.
  const other = testid('dk-location-row').and(page.locator('[data-selected="false"]'))
  assert.ok((await other.count()) > 0, explain())

  // Open hands the folder to the file manager.
  await clickWhenReady(row.locator('[data-testid="dk-open"]'))
  await testid('dk-opened').waitFor({ timeout: pageMs })
  const got = await until('the file manager was started', async () => {
    const text = await readFile(opened, 'utf8').catch(() => '')
    return text.trim() || null
  }, pageMs)
  assert.equal(got, projects)

  // In English the page speaks English: names, advice and notes have their twins.
  await testid('lang-toggle').click({ timeout: pageMs })
  await testid('page-title').getByText('Disk keeper', { exact: true }).waitFor({ timeout: pageMs })
  await advice.locator('[data-testid="dk-advice-title"]').getByText('Transcripts older than 90 days take 600 MB').waitFor({ timeout: pageMs })
  assert.deepEqual(englishOffences(await visibleText(page)), [])
  assert.deepEqual(pageLog, [])
}
