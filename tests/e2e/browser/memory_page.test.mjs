// The Personal memory page of the real program in headless Chromium, with the loopback test server
// as the memory server: the install from a loopback release host shows its download and its check
// step, then the running server with its engine version; a sync on request shows its report; the
// server is stopped and started from the page.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test memory_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { appendFile, mkdir } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, runCleanups, until } from './harness.mjs'
import { claudeLine, launchWithMemory, notesDir, readJSONLines, session, startReleaseHost, syncedTo, testServerArtifact } from './memory_harness.mjs'

const pageMs = 90_000

test('personal memory page: install with progress, running, sync now, stop and start', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const notes = await notesDir(cleanups)
  const host = await startReleaseHost(cleanups, testServerArtifact(notes), { gateArtifact: true, gateChecksum: true })
  const prog = await launchWithMemory(cleanups, { extraEnv: host.env })
  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const state = () => testid('memory-state').getAttribute('data-state')
  const text = async (id) => (await testid(id).textContent()).trim()
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}${explain()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'personal-memory') : path.join(prog.tmp, 'shots')
  await mkdir(shots, { recursive: true })

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())

  await step('the page shows the stopped server', async () => {
    await testid('nav').getByText('个人记忆', { exact: true }).click({ timeout: pageMs })
    await testid('page-title').getByText('个人记忆', { exact: true }).waitFor({ timeout: pageMs })
    await until('the stopped state', async () => (await state()) === 'stopped', pageMs, 100)
    assert.equal(await text('memory-state'), '已停止')
    assert.equal(await text('memory-pinned'), 'server-v0.1.0-1')
    assert.equal(await text('memory-sync-none'), '还没有同步过')
  })

  await step('the install shows its download, then its check', async () => {
    await clickWhenReady(testid('memory-install'), pageMs)
    await until('the download under way', async () =>
      (await testid('memory-progress').getAttribute('data-state')) === 'downloading' &&
      Number(await testid('memory-progress').getAttribute('data-done')) > 0, pageMs, 100)
    assert.equal(await text('memory-state'), '正在下载')
    assert.match(await text('memory-progress-text'), /^正在下载 \d+\.\d KiB \/ \d+\.\d KiB \(\d+%\)$/)
    await page.screenshot({ path: path.join(shots, 'zh-downloading.png') })
    host.releaseArtifact()
    await until('the check step', async () => (await testid('memory-progress').getAttribute('data-state')) === 'verifying', pageMs, 100)
    assert.equal(await text('memory-progress-text'), '下载完成，正在校验校验和与签名…')
    await page.screenshot({ path: path.join(shots, 'zh-verifying.png') })
    host.releaseChecksum()
  })

  await step('the installed server runs', async () => {
    await until('the running state', async () => (await state()) === 'running', pageMs, 100)
    assert.equal(await text('memory-state'), '运行中')
    await until('the engine version', async () => (await text('memory-engine-version')) === '0.1.0-e2e', pageMs, 100)
    assert.equal(await testid('memory-managed').getAttribute('data-managed'), 'true')
    assert.equal(await testid('memory-progress').count(), 0)
    assert.equal(await testid('memory-error').count(), 0)
    await page.screenshot({ path: path.join(shots, 'zh-running.png') })
  })

  await step('a sync on request shows its report', async () => {
    // The start's own sync sends the two complete messages first.
    await until('the first upload', async () =>
      (await readJSONLines(notes.requestLog)).some((r) => r.method === 'POST' && r.path.endsWith('/messages')), pageMs, 100)
    // ... and has recorded how far it read before the transcript grows.
    await syncedTo(prog.dir, prog.files.transcript, Buffer.byteLength(prog.files.complete), pageMs)
    await appendFile(prog.files.transcript, '\n' + claudeLine('a-2', session, 'assistant', [{ type: 'text', text: 'They pass.' }], prog.files.cwd))
    const answered = page.waitForResponse((r) => r.url().endsWith('/rpc') &&
      (r.request().postData() ?? '').includes('"MemorySyncNow"'), { timeout: pageMs })
    await clickWhenReady(testid('memory-sync-now'), pageMs)
    const report = (await (await answered).json()).result
    // A status change of the server also starts a sync, which may take the new lines just before
    // this run does: then this run finds nothing new. Either way they went up once, as one upload.
    const uploads = (await readJSONLines(notes.requestLog)).filter((r) => r.method === 'POST' && r.path.endsWith('/messages'))
    const sent = uploads.map((r) => JSON.parse(r.body).messages.map((m) => m.id))
    assert.deepEqual(sent.at(-1), ['u-2', 'a-2'])
    assert.equal(sent.flat().filter((id) => id === 'a-2').length, 1, JSON.stringify(sent))
    assert.ok(report.uploaded === 2 || report.uploaded === 0, JSON.stringify(report))
    await until('the new report', async () => (await testid('memory-sync-uploaded').count()) > 0 &&
      (await text('memory-sync-uploaded')) === String(report.uploaded), pageMs, 100)
    assert.equal(await text('memory-sync-files'), '1')
    assert.equal(await text('memory-sync-rejected'), '0')
    assert.equal(await testid('memory-sync-errors').count(), 0)
    await page.screenshot({ path: path.join(shots, 'zh-synced.png') })
  })

  await step('stop and start from the page', async () => {
    await clickWhenReady(testid('memory-stop'), pageMs)
    await until('the stopped state', async () => (await state()) === 'stopped', pageMs, 100)
    assert.equal(await text('memory-state'), '已停止')
    await clickWhenReady(testid('memory-start'), pageMs)
    await until('the running state again', async () => (await state()) === 'running', pageMs, 100)
    assert.equal((await readJSONLines(notes.launches)).length, 2, 'one launch per start')
  })

  await step('the same page in English', async () => {
    await testid('lang-toggle').click({ timeout: pageMs })
    await until('the English words', async () => (await text('memory-state')) === 'Running', pageMs, 100)
    assert.equal(await text('memory-sync-files'), '1')
    await page.screenshot({ path: path.join(shots, 'en-running.png') })
  })
}
