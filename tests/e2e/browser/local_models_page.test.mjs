// The Local models page of the real program in headless Chromium: the engine's install plan on
// this platform with the manual route and the vendor's download link, the engine started with
// its button (a stand-in `ollama` first on PATH, at KAVRA_OLLAMA_URL on a free loopback port),
// then shown running with its version; in the end-user mode the page leaves the navigation and
// the engine's methods are locked.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test local_models_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdir, readFile } from 'node:fs/promises'
import path from 'node:path'
import { freePort } from './gateway_harness.mjs'
import { putFakeEngine } from './local_engine_fake.mjs'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('local models page: the manual route with its link, the engine started and shown running, gone in the end-user mode', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  const port = await freePort()
  let notes = ''
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ tmp, env }) => {
    notes = path.join(tmp, 'engine')
    await putFakeEngine(env, tmp, port, notes)
  })
  cleanups.push(() => prog.child.stop(15_000))
  // The engine is detached on purpose: it outlives the program, so the test ends it itself.
  cleanups.push(async () => {
    for (const f of await readdir(notes).catch(() => [])) {
      const { pid } = JSON.parse(await readFile(path.join(notes, f), 'utf8'))
      try {
        process.kill(pid, 'SIGTERM')
      } catch {}
    }
  })

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await testid('nav').getByText('本地模型', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('本地模型', { exact: true }).waitFor({ timeout: pageMs })

  // Installing by hand is the only way here: the vendor's page, the vendor's installer left out.
  await testid('ls-route-manual').waitFor({ timeout: pageMs })
  assert.equal(await testid('ls-skip-native').getAttribute('data-code'), 'platform')
  // The route this system cannot have is not shown at all.
  assert.equal(await testid('ls-skip-winget').count(), 0)
  assert.equal(await testid('ls-manual-link').getAttribute('href'), 'https://ollama.com/download/linux')
  assert.equal(await testid('ls-install').count(), 0)

  await until('the engine reads not running', async () => (await testid('ls-engine-state').textContent())?.trim() === '未运行', pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  await clickWhenReady(testid('ls-start'))
  await testid('ls-engine-version').waitFor({ timeout: pageMs })
  assert.equal((await testid('ls-engine-version').textContent())?.trim(), 'v0.12.3')
  assert.equal((await testid('ls-engine-state').textContent())?.trim(), '运行中')
  assert.equal(await testid('ls-error').count(), 0, explain())
  const started = await readdir(notes)
  assert.equal(started.length, 1)
  const note = JSON.parse(await readFile(path.join(notes, started[0]), 'utf8'))
  assert.deepEqual(note.args, ['serve'])
  assert.equal(note.host, `127.0.0.1:${port}`)

  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  await rpc('SetAppMode', 'enduser')
  await page.reload({ waitUntil: 'domcontentloaded' })
  await testid('nav').getByText('系统', { exact: true }).waitFor({ timeout: pageMs })
  await until('the page gone from the navigation', async () => (await testid('nav').getByText('本地模型', { exact: true }).count()) === 0, pageMs, 100)
    .catch((e) => assert.fail(e.message + explain()))
  await assert.rejects(rpc('LocalStackStartRuntime', 'ollama'), /ls-locked: this feature is not available in this app mode/)
}
