// The model-weights screen of the Download centre page, real program and headless Chromium with
// the carried engine: two links on a loopback mirror (one sized by its range answer after HEAD
// is refused, one by HEAD) are planned with their sizes and the disk check, confirmed, both rows
// reach finished, and the import guide of the first names its full path in its steps.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test downloads_weights_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { mkdir, readFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 90_000

function fileBytes(size, seed) {
  const b = Buffer.alloc(size)
  for (let i = 0; i < size; i++) b[i] = (i * 7 + seed) % 256
  return b
}

// first.gguf refuses HEAD and answers ranges; second.gguf tells its length to HEAD.
async function serveWeights(cleanups) {
  const files = { 'first.gguf': fileBytes(1234, 3), 'second.gguf': fileBytes(2048, 5) }
  const server = createServer((req, res) => {
    const name = (req.url ?? '').split('?')[0].split('/').pop()
    const body = files[name]
    if (!body) {
      res.writeHead(404, { 'Content-Length': 0 })
      return res.end()
    }
    if (req.method === 'HEAD') {
      if (name === 'first.gguf') res.writeHead(405, { 'Content-Length': 0 })
      else res.writeHead(200, { 'Content-Length': body.length, 'Accept-Ranges': 'bytes' })
      return res.end()
    }
    const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '')
    if (m) {
      const start = Number(m[1])
      const end = Math.min(m[2] ? Number(m[2]) : body.length - 1, body.length - 1)
      const part = body.subarray(start, end + 1)
      res.writeHead(206, { 'Content-Range': `bytes ${start}-${end}/${body.length}`, 'Content-Length': part.length })
      return res.end(part)
    }
    res.writeHead(200, { 'Content-Length': body.length, 'Accept-Ranges': 'bytes' })
    res.end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return { base: `http://127.0.0.1:${server.address().port}`, files }
}

test('model weights: plan two links, confirm, both finished, import guide', async () => {
  const cleanups = []
  try {
    const mirror = await serveWeights(cleanups)
    let save = ''
    const prepare = async ({ tmp, env }) => {
      const local = path.join(tmp, 'local')
      await mkdir(local, { recursive: true })
      env.LOCALAPPDATA = local
      save = path.join(tmp, 'weights')
    }
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
    cleanups.push(() => prog.child.stop(30_000))
    cleanups.push(() => shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)('DlStopEngine').catch(() => {}))

    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)

    await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('下载中心', { exact: true }).click({ timeout: pageMs })
    await testid('weights-panel').waitFor({ timeout: pageMs })

    await testid('wt-links').locator('textarea').fill(`${mirror.base}/a/first.gguf\n\n${mirror.base}/b/second.gguf`)
    await testid('wt-savedir').locator('input').fill(save)
    await clickWhenReady(testid('wt-plan'))
    await testid('wt-plan-view').waitFor({ timeout: pageMs }).catch((err) => assert.fail(`${err.message}${explain()}`))
    const items = testid('wt-item')
    assert.equal(await items.count(), 2)
    assert.equal(await items.nth(0).getAttribute('data-size'), '1234')
    assert.equal(await items.nth(1).getAttribute('data-size'), '2048')
    assert.match((await items.nth(0).textContent()) ?? '', /1\.2 KB/)
    assert.equal(await testid('wt-disk').getAttribute('data-ok'), 'true')
    assert.equal(await testid('wt-disk').getAttribute('data-checked'), 'true')
    assert.match((await testid('wt-disk-free').textContent()) ?? '', /^\d+(\.\d)? (GB|MB|KB|B)$/)
    assert.equal(await testid('wt-plan-dir').textContent(), save)

    await clickWhenReady(testid('wt-confirm'))
    const rows = testid('wt-row')
    await until('two rows', async () => (await rows.count()) === 2, pageMs).catch((err) => assert.fail(`${err.message}${explain()}`))
    await until(
      'both rows finished',
      async () => (await testid('wt-row').and(page.locator('[data-state="completed"]')).count()) === 2,
      pageMs,
    ).catch((err) => assert.fail(`${err.message}${explain()}`))
    assert.match((await rows.nth(0).textContent()) ?? '', /已完成/)
    for (const name of ['first.gguf', 'second.gguf']) {
      assert.deepEqual(await readFile(path.join(save, name)), mirror.files[name], name)
    }
    assert.equal(await testid('wt-cancel').count(), 0, 'finished rows offer no cancel')

    await clickWhenReady(rows.and(page.locator('[data-name="first.gguf"]')).locator('[data-testid="wt-guide"]'))
    const guide = testid('wt-guide-view')
    await guide.waitFor({ timeout: pageMs }).catch((err) => assert.fail(`${err.message}${explain()}`))
    const full = path.join(save, 'first.gguf')
    assert.equal(await guide.getAttribute('data-path'), full)
    assert.ok((await testid('wt-step').count()) > 0)
    assert.ok((await guide.textContent())?.includes(full), 'the steps name the file')
    await clickWhenReady(testid('wt-copy-all'))
  } finally {
    await runCleanups(cleanups)
  }
})
