// The Download centre's log view, log export and access-key card in headless Chromium against the
// real program: with the engine started from the page, the log view shows the engine's lines with
// the link of a download cut before its query; the export (the save dialog answered from a file,
// without an extension) writes the zip the page names, holding the program's logs and status.json
// and never the engine's key; the key is copied, and replaced only after the question is confirmed:
// the agent then runs with another key and the old one is refused.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test downloads_logs_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises'
import { execFile } from 'node:child_process'
import path from 'node:path'
import { promisify } from 'node:util'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 90_000
const ellipsis = '\u2026'

// A small file for one finished download whose link carries a query.
async function serveFile(cleanups) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 2000 })
    res.end(req.method === 'HEAD' ? undefined : Buffer.alloc(2000, 7))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return `http://127.0.0.1:${server.address().port}`
}

// Entry name -> text of a zip, read by Python's zipfile.
async function readZip(file) {
  const script = 'import json,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); print(json.dumps({n: z.read(n).decode() for n in z.namelist()}))'
  const { stdout } = await promisify(execFile)('python3', ['-c', script, file], { maxBuffer: 64 << 20 })
  return JSON.parse(stdout)
}

async function agentKey(dataDir) {
  const pid = (await readFile(path.join(dataDir, 'agent.pid'), 'utf8')).replace(/\D/g, '')
  const environ = (await readFile(`/proc/${pid}/environ`, 'utf8')).split('\0')
  return (environ.find((v) => v.startsWith('RAVOZIZU_TOKEN=')) ?? '').slice('RAVOZIZU_TOKEN='.length)
}

test('download centre page: the engine log, its export without the key, the key copied and replaced', async () => {
  const cleanups = []
  try {
    const files = await serveFile(cleanups)
    let exportTo = ''
    const prepare = async ({ tmp, env }) => {
      env.LOCALAPPDATA = path.join(tmp, 'local')
      await mkdir(env.LOCALAPPDATA, { recursive: true })
      exportTo = path.join(tmp, 'out', 'engine-logs')
      env.KAVRA_SHELL_DIALOGS = path.join(tmp, 'dialogs.json')
      await writeFile(env.KAVRA_SHELL_DIALOGS, JSON.stringify([exportTo]))
    }
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
    cleanups.push(() => prog.child.stop(30_000))
    const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
    const dataDir = path.join(prog.env.APPDATA, 'kavra-deck', 'download-engine')

    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)

    await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('下载中心', { exact: true }).click({ timeout: pageMs })
    await testid('dl-logs').waitFor({ timeout: pageMs })
    await clickWhenReady(testid('dl-start'))
    await until('the engine running', async () => (await testid('dl-state').getAttribute('data-state', { timeout: 2000 })) === 'running', pageMs)
      .catch((err) => assert.fail(`${err.message}${explain()}`))
    const key = await agentKey(dataDir)
    assert.ok(key.length >= 16, `agent key ${key}`)

    // One download through the page with a query in its link; the engine logs the whole link.
    await testid('dl-new-link').locator('input').fill(`${files}/small.bin?token=Se3cretQuery`)
    await clickWhenReady(testid('dl-add'))
    const added = new RegExp(`added: ${files.replace(/[.]/g, '\\.')}/small\\.bin\\?${ellipsis}$`)
    await until('the link in the log view', async () => {
      await clickWhenReady(testid('dl-logs-refresh'))
      const lines = await testid('dl-log-line').allTextContents()
      return lines.some((l) => added.test(l.trimEnd()))
    }, pageMs).catch((err) => assert.fail(`${err.message}${explain()}`))
    const shown = (await testid('dl-log-lines').textContent()) ?? ''
    assert.ok(!shown.includes('Se3cretQuery'), shown)
    assert.ok(!shown.includes(key), 'the view shows the key')

    // The export: the page names the path written, ".zip" added to the dialog's answer.
    await clickWhenReady(testid('dl-logs-export'))
    const done = testid('dl-logs-exported')
    await done.waitFor({ timeout: pageMs }).catch((err) => assert.fail(`${err.message}${explain()}`))
    assert.equal(await done.getAttribute('data-path'), `${exportTo}.zip`)
    assert.equal((await stat(`${exportTo}.zip`)).mode & 0o777, 0o644)
    const entries = await readZip(`${exportTo}.zip`)
    for (const name of ['deck/manager.log', 'deck/agent.log', 'status.json']) assert.ok(name in entries, `${name} in ${Object.keys(entries)}`)
    for (const [name, text] of Object.entries(entries)) {
      assert.ok(!text.includes(key), `${name} holds the key`)
      assert.ok(!text.includes('Se3cretQuery'), `${name} holds the query`)
    }
    assert.match(entries['deck/agent.log'], new RegExp(added.source, 'm'))
    assert.equal(JSON.parse(entries['status.json']).state, 'running')

    // The key: copied, then replaced after the question.
    await clickWhenReady(testid('dl-key-copy'))
    await testid('dl-key-copied').waitFor({ timeout: pageMs })
    const sealedBefore = JSON.parse(await readFile(path.join(dataDir, 'state.json'), 'utf8')).sealedAccessKey
    await clickWhenReady(testid('dl-key-rotate'))
    await testid('dl-key-rotate-question').waitFor({ timeout: pageMs })
    assert.equal(await agentKey(dataDir), key, 'the question alone replaced the key')
    await clickWhenReady(testid('dl-key-rotate-confirm'))
    await testid('dl-key-rotated').waitFor({ timeout: pageMs }).catch((err) => assert.fail(`${err.message}${explain()}`))
    await until('the engine running again', async () => (await testid('dl-state').getAttribute('data-state', { timeout: 2000 })) === 'running', pageMs)
    const fresh = await agentKey(dataDir)
    assert.ok(fresh.length >= 16 && fresh !== key, 'the agent runs with another key')
    const sealedAfter = JSON.parse(await readFile(path.join(dataDir, 'state.json'), 'utf8')).sealedAccessKey
    assert.ok(sealedAfter.startsWith('sbx1:') && sealedAfter !== sealedBefore, 'state.json holds the new sealed key')
    const port = (await rpc('DlEngineStatus')).agentPort
    const upload = (k) =>
      fetch(`http://127.0.0.1:${port}/api/web/blobs/torrents`, { method: 'POST', headers: { Authorization: `Bearer ${k}` }, body: 'd4:infoe' })
    assert.equal((await upload(key)).status, 401)
    assert.equal((await upload(fresh)).status, 200)
  } finally {
    await runCleanups(cleanups)
  }
})
