// Links into the download centre on the page of the real program, in headless Chromium, with
// the carried engine and a virtual X clipboard: a bad link is refused with its message, a good
// one submitted and counted, then confirmed from the 待确认 list into a task that finishes; the
// clipboard switch turned on, a copied link brings the prompt, accepting it puts the link in
// the 待确认 list, where it is confirmed too.
//
//   xvfb-run -a env KAVRA_DECK_BIN=<build>/kavra-deck DECK_XCLIP=<build>/.../deck_xclip node --test downloads_capture_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createServer } from 'node:http'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 120_000

async function serveFiles(cleanups) {
  const body = Buffer.alloc(200_000, 3)
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length })
    res.end(req.method === 'HEAD' ? undefined : body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return `http://127.0.0.1:${server.address().port}`
}

// deck_xclip owning the clipboard with text until the cleanup.
function copy(text, cleanups) {
  const child = spawn(process.env.DECK_XCLIP, [text], { stdio: ['ignore', 'pipe', 'inherit'] })
  cleanups.push(() => child.kill('SIGKILL'))
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => String(d).includes('owned') && resolve())
    child.on('exit', (code) => reject(new Error(`deck_xclip ended with ${code}`)))
  })
}

test('download centre page: paste box, 待确认 list and the clipboard prompt', { skip: !process.env.DISPLAY || !process.env.DECK_XCLIP }, async () => {
  const cleanups = []
  try {
    const files = await serveFiles(cleanups)
    const prepare = async ({ tmp, env }) => {
      env.LOCALAPPDATA = path.join(tmp, 'local')
      await mkdir(env.LOCALAPPDATA, { recursive: true })
    }
    const prog = await startProgram(requireProgram(), cleanups, { DISPLAY: process.env.DISPLAY }, 30_000, prepare)
    cleanups.push(() => prog.child.stop(30_000))
    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const explain = () => prog.child.describe()
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('下载中心', { exact: true }).click({ timeout: pageMs })

    // A bad link: the program's message under the box, the engine left alone.
    await testid('dl-submit-links').locator('textarea').fill('mailto:a@b', { timeout: pageMs })
    await clickWhenReady(testid('dl-submit'))
    await until('the refusal', async () => (await testid('dl-submit-error').textContent().catch(() => '')).includes('第 1 个链接不是支持的下载链接'), pageMs)
    assert.equal(await testid('dl-state').getAttribute('data-state'), 'idle', explain())

    // A good one starts the engine and waits for the OK.
    const link = `${files}/file/page.bin`
    await testid('dl-submit-links').locator('textarea').fill(link)
    await clickWhenReady(testid('dl-submit'))
    await until('the counts', async () => (await testid('dl-submit-counts').getAttribute('data-accepted', { timeout: 1000 }).catch(() => '')) === '1', pageMs)
    const item = page.locator(`[data-testid="dl-pending-item"][data-url="${link}"]`)
    await item.waitFor({ timeout: pageMs })
    await clickWhenReady(item.locator('[data-testid="dl-pending-confirm"]'))
    await page.locator('[data-testid="dl-task"][data-status="3"][data-name="page.bin"]').waitFor({ timeout: pageMs })
    assert.equal(await item.count(), 0, 'confirmed captures leave the list')

    // The clipboard: the switch on, a copy brings the prompt, accepting it lands in 待确认.
    await clickWhenReady(testid('dl-clipboard-switch'))
    await until('the switch on', async () => (await testid('dl-clipboard-switch').getAttribute('class')).includes('active'), pageMs)
    const clipLink = `${files}/file/clip.bin`
    // What the clipboard holds when the watcher starts is never reported: should the copy
    // land before the watcher's first look, the next copy (a new owner) is reported.
    for (let i = 0; i < 20; i++) {
      await copy(`链接 ${clipLink}，谢谢`, cleanups)
      if (await testid('dl-clip-prompt').waitFor({ timeout: 5000 }).then(() => true, () => false)) break
    }
    await testid('dl-clip-prompt').waitFor({ timeout: pageMs })
    assert.equal(await testid('dl-clip-link').textContent(), clipLink)
    await clickWhenReady(testid('dl-clip-accept'))
    await testid('dl-clip-prompt').waitFor({ state: 'detached', timeout: pageMs })
    const clipItem = page.locator(`[data-testid="dl-pending-item"][data-url="${clipLink}"]`)
    await clipItem.waitFor({ timeout: pageMs })
    await clickWhenReady(clipItem.locator('[data-testid="dl-pending-confirm"]'))
    await page.locator('[data-testid="dl-task"][data-status="3"][data-name="clip.bin"]').waitFor({ timeout: pageMs })
  } finally {
    await runCleanups(cleanups)
  }
})
