// The Download centre page of the real program in headless Chromium with the carried engine:
// the page starts the engine and shows its unpacking progress and "running", a link served on
// loopback is added through the engine's bridge and shows finished, the preferences are saved
// (prefs.json follows) and the engine is stopped.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test downloads_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { mkdir, readFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 90_000

test('download centre page: start, unpack, add a link, preferences, stop', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

test('download centre page in the end-user mode: only the locked state', async () => {
  const cleanups = []
  try {
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000)
    cleanups.push(() => prog.child.stop(30_000))
    await shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)('SetAppMode', 'enduser')
    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('下载中心', { exact: true }).click({ timeout: pageMs })
    await testid('dl-locked').waitFor({ timeout: pageMs })
    assert.equal(await testid('dl-state').getAttribute('data-state'), 'locked')
    for (const id of ['dl-start', 'dl-stop', 'dl-summary', 'dl-save-prefs', 'dl-open-data']) {
      assert.equal(await testid(id).count(), 0, id)
    }
  } finally {
    await runCleanups(cleanups)
  }
})

async function serveFile(cleanups) {
  const body = Buffer.alloc(300_000, 7)
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length })
    res.end(req.method === 'HEAD' ? undefined : body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return `http://127.0.0.1:${server.address().port}`
}

async function scenario(cleanups) {
  const files = await serveFile(cleanups)
  let local = ''
  const prepare = async ({ tmp, env }) => {
    local = path.join(tmp, 'local')
    await mkdir(local, { recursive: true })
    env.LOCALAPPDATA = local
  }
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
  cleanups.push(() => prog.child.stop(30_000))
  const prefsFile = path.join(prog.env.APPDATA, 'kavra-deck', 'download-engine', 'prefs.json')

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const state = () => testid('dl-state').getAttribute('data-state', { timeout: 2000 }).catch(() => '')

  const answer = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(answer?.status(), 200, explain())
  await testid('nav').getByText('下载中心', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('下载中心', { exact: true }).waitFor({ timeout: pageMs })
  await until('the engine idle at first', async () => (await state()) === 'idle', pageMs)

  await clickWhenReady(testid('dl-start'))
  await until('the engine running', async () => (await state()) === 'running', pageMs)
    .catch((err) => assert.fail(`${err.message}${explain()}`))
  assert.match((await testid('dl-state').textContent()) ?? '', /运行中/)
  const bar = testid('dl-extract-bar')
  await bar.waitFor({ timeout: pageMs })
  const done = Number(await bar.getAttribute('data-done'))
  const total = Number(await bar.getAttribute('data-total'))
  assert.ok(total > 0 && done === total, `unpacking ${done} of ${total}${explain()}`)
  assert.match((await testid('dl-extract').textContent()) ?? '', /引擎已解压/)

  // A link on loopback, through the page's own connection to the engine.
  await testid('dl-new-link').locator('input').fill(`${files}/model.bin`)
  await clickWhenReady(testid('dl-add'))
  const task = testid('dl-task').and(page.locator('[data-name="model.bin"]'))
  await until('the download finished', async () => (await task.getAttribute('data-status', { timeout: 2000 }).catch(() => '')) === '3', pageMs)
    .catch((err) => assert.fail(`${err.message}${explain()}`))
  assert.match((await task.locator('[data-testid="dl-task-status"]').textContent()) ?? '', /已完成/)

  // The preferences: start with the program, no finished notices.
  await testid('dl-start-always').click()
  await testid('dl-notifyDone').click()
  await clickWhenReady(testid('dl-save-prefs'))
  await testid('dl-prefs-saved').waitFor({ timeout: pageMs })
  const saved = JSON.parse(await readFile(prefsFile, 'utf8'))
  assert.equal(saved.startMode, 'always')
  assert.equal(saved.notifyDone, false)
  assert.equal(saved.notifyFailed, true)

  await clickWhenReady(testid('dl-stop'))
  await until('the engine stopped', async () => (await state()) === 'stopped', pageMs)
    .catch((err) => assert.fail(`${err.message}${explain()}`))
  assert.equal(await testid('dl-task').count(), 0)
}
