// Closing the window while the Download centre page has a download running, in headless Chromium
// against the real program: the close (the web shell's POST /close) is held, the page shows the
// question with the counts and without the tray choice (no tray here), "cancel" closes the dialog
// and the program stays, the question then being over; a torrent chosen on the page (the dialog
// answered from a file) is handed to the engine and shows the id the agent stored it under.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test downloads_close_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { execFile } from 'node:child_process'
import path from 'node:path'
import { promisify } from 'node:util'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 90_000
const runFind = (root, name) => promisify(execFile)('find', [root, '-path', `*/blobs/torrents/${name}`, '-type', 'f'])

// Sends the first part of the file and holds the rest until the test ends, so the download stays active.
async function serveHeldFile(cleanups) {
  const sockets = new Set()
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 4_000_000 })
    if (req.method === 'HEAD') return res.end()
    res.write(Buffer.alloc(100_000, 7))
  })
  server.on('connection', (s) => {
    sockets.add(s)
    s.on('close', () => sockets.delete(s))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => {
    for (const s of sockets) s.destroy()
    return new Promise((resolve) => server.close(resolve))
  })
  return `http://127.0.0.1:${server.address().port}`
}

test('download centre page: a close while downloading asks, cancel keeps the program, a torrent uploads', async () => {
  const cleanups = []
  try {
    const files = await serveHeldFile(cleanups)
    let torrent = ''
    const prepare = async ({ tmp, env }) => {
      env.LOCALAPPDATA = path.join(tmp, 'local')
      await mkdir(env.LOCALAPPDATA, { recursive: true })
      torrent = path.join(tmp, 'demo.torrent')
      await writeFile(torrent, 'd4:infod4:name8:demo.isoee')
      env.KAVRA_SHELL_DIALOGS = path.join(tmp, 'dialogs.json')
      await writeFile(env.KAVRA_SHELL_DIALOGS, JSON.stringify([[torrent]]))
    }
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
    cleanups.push(() => prog.child.stop(30_000))
    const token = prog.env.KAVRA_SHELL_TOKEN
    const rpc = shellRPC(prog.url, token)
    const closeWindow = async () => {
      const res = await fetch(`${new URL(prog.url).origin}/close`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } })
      assert.equal(res.status, 200)
      return (await res.json()).closing
    }

    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)

    await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('下载中心', { exact: true }).click({ timeout: pageMs })
    await clickWhenReady(testid('dl-start'))
    await until('the engine running', async () => (await testid('dl-state').getAttribute('data-state', { timeout: 2000 })) === 'running', pageMs)
      .catch((err) => assert.fail(`${err.message}${explain()}`))
    await testid('dl-new-link').locator('input').fill(`${files}/held.bin`)
    await clickWhenReady(testid('dl-add'))
    const task = testid('dl-task').and(page.locator('[data-name="held.bin"]'))
    await until('the download active', async () => (await task.getAttribute('data-status', { timeout: 2000 }).catch(() => '')) === '1', pageMs)
      .catch((err) => assert.fail(`${err.message}${explain()}`))
    // The page hears of the task over the engine's bridge; the close question counts what the
    // program's own watcher has seen, which may come a moment later.
    await until('the task active in the summary', async () => (await rpc('DlSummary')).active >= 1, pageMs)
      .catch((err) => assert.fail(`${err.message}${explain()}`))

    assert.equal(await closeWindow(), false)
    const dialog = testid('dl-close-dialog')
    await dialog.waitFor({ timeout: pageMs })
    assert.match((await testid('dl-close-counts').textContent()) ?? '', /正在下载 1 个,排队 0 个/)
    assert.equal(await testid('dl-close-tray').count(), 0)
    await clickWhenReady(testid('dl-close-cancel'))
    await dialog.waitFor({ state: 'detached', timeout: pageMs })

    // The program stays, the download goes on, and the question is over.
    assert.equal(prog.child.status, null, explain())
    assert.equal(await task.getAttribute('data-status'), '1')
    await assert.rejects(rpc('DlResolveClose', 'pause-quit'), /dl-timeout: 这次确认已过期，请重新关闭窗口。/)

    await clickWhenReady(testid('dl-upload-torrents'))
    const row = testid('dl-upload-row').and(page.locator('[data-name="demo.torrent"]'))
    await row.waitFor({ timeout: pageMs })
    const blob = (await row.getAttribute('data-blob')) ?? ''
    assert.match(blob, /^[0-9a-f]{32}$/, `${await row.textContent()}${explain()}`)
    assert.match((await row.textContent()) ?? '', new RegExp(blob))
    const found = await until('the stored torrent', async () => {
      const { stdout } = await runFind(prog.tmp, blob)
      return stdout.trim()
    }, pageMs)
    assert.equal(await readFile(found, 'utf8'), 'd4:infod4:name8:demo.isoee')
  } finally {
    await runCleanups(cleanups)
  }
})
