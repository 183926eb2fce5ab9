// The clean flow of the disk keeper page in headless Chromium against the real program: the old
// transcripts the advice ticks in advance plus an npm cache with a child too deep to measure make
// a plan; the deep child is listed as skipped with its reason, the confirmation names the total,
// the apply progress bar fills from the events and the result says what moved. The files are then
// in the temporary XDG_DATA_HOME Trash with their .trashinfo.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test diskkeeper_clean_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readFile, readdir, stat, truncate, utimes, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('disk keeper page: plan the preselected advice, see a skipped item, move to the Trash', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function sized(file, size, mtime) {
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, '')
  await truncate(file, size)
  if (mtime) await utimes(file, mtime, mtime)
}

async function scenario(cleanups) {
  let home = ''
  let trash = ''
  const prepare = async ({ env }) => {
    home = env.HOME
    trash = path.join(env.XDG_DATA_HOME, 'Trash')
    const old = new Date(Date.now() - 91 * 86400_000)
    await sized(path.join(home, '.claude/projects/p/big.jsonl'), 600 * 1024 * 1024, old)
    await sized(path.join(home, '.claude/projects/p/small.jsonl'), 1000, old)
    await sized(path.join(home, '.claude/projects/p/fresh.jsonl'), 1000)
    await sized(path.join(home, '.npm/_cacache/content-v2/x'), 4000)
    let deep = path.join(home, '.npm/_cacache/tmp')
    for (let i = 1; i <= 13; i++) deep = path.join(deep, `l${i}`)
    await sized(path.join(deep, 'f'), 1)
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
  await testid('dk-scanned-at').waitFor({ timeout: pageMs })

  // The advice ticked the transcripts; the npm cache is ticked by hand.
  const row = (id) => testid('dk-location-row').and(page.locator(`[data-id="${id}"]`))
  await row('claude-projects').waitFor({ timeout: pageMs })
  assert.equal(await row('claude-projects').getAttribute('data-selected'), 'true', explain())
  await clickWhenReady(row('npm-cache').locator('[data-testid="dk-location-check"]'))
  await until('the npm cache is ticked', async () => (await row('npm-cache').getAttribute('data-selected')) === 'true', pageMs)
  assert.equal(await testid('dk-days').locator('input').inputValue(), '90')

  await clickWhenReady(testid('dk-plan'))
  const view = testid('dk-plan-view')
  await view.waitFor({ timeout: pageMs })
  assert.equal(await view.getAttribute('data-count'), '3', explain())
  assert.equal((await testid('dk-plan-summary').textContent())?.trim(), '共 3 项,600 MB')
  assert.equal(await testid('dk-plan-entry').count(), 3)
  const skipped = testid('dk-skipped')
  assert.equal(await skipped.count(), 1)
  assert.equal(await skipped.getAttribute('data-code'), 'size-unknown')
  assert.match((await skipped.textContent()) ?? '', /\.npm\/_cacache\/tmp.*这个目录太大或有读不了的子目录/)
  assert.equal(await testid('dk-plan-location').and(page.locator('[data-id="claude-projects"]')).getAttribute('data-count'), '2')

  await clickWhenReady(testid('dk-apply'))
  assert.match((await testid('dk-confirm-text').textContent()) ?? '', /确认把这 3 项\(共 600 MB\)移到回收站/)
  await clickWhenReady(testid('dk-confirm'))
  const result = testid('dk-result')
  await result.waitFor({ timeout: pageMs })
  const bar = testid('dk-apply-progress')
  assert.equal(await bar.getAttribute('data-done'), '3', explain())
  assert.equal(await bar.getAttribute('data-total'), '3')
  assert.equal(await result.getAttribute('data-moved'), '3')
  assert.equal(await result.getAttribute('data-failed'), '0')
  assert.match((await testid('dk-result-summary').textContent()) ?? '', /已移到回收站 3 项,600 MB/)
  await testid('dk-trash-hint').waitFor({ timeout: pageMs })

  // In the Trash: the two old transcripts and the npm content, each with its origin.
  const files = (await readdir(path.join(trash, 'files'))).sort()
  assert.deepEqual(files, ['big.jsonl', 'content-v2', 'small.jsonl'])
  assert.equal((await stat(path.join(trash, 'files/big.jsonl'))).size, 600 * 1024 * 1024)
  const info = await readFile(path.join(trash, 'info/small.jsonl.trashinfo'), 'utf8')
  assert.match(info, new RegExp(`Path=${path.join(home, '.claude/projects/p/small.jsonl').replaceAll('.', '\\.')}\\n`))
  await stat(path.join(home, '.claude/projects/p/fresh.jsonl'))
  assert.deepEqual(pageLog, [])
}
