// The Local models page walks a user through all five steps in headless Chromium against the real
// program: the stand-in engine (`ollama` first on PATH, serving at KAVRA_OLLAMA_URL) is started
// with the page's button, the weights file in ~/Models/ollama is imported, the model is connected
// to the gateway after its preview (channel and first-place rule, the rules file's comment line
// that the rewrite loses), tested with one prompt, and the connection is restored from its
// backup, which puts the user's rules file back byte for byte.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test local_models_connect.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, open, readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { freePort } from './gateway_harness.mjs'
import { putFakeEngine } from './local_engine_fake.mjs'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const weightsBytes = 1834426016
const userRules = '# my own routing\nrules:\n  - name: mine\n    match_tool: codex\n    prefer_endpoint_id: kavra-api\n'

test('local models page: from the engine to all five steps done, then the restore', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  const port = await freePort()
  let engineDir = ''
  let rulesFile = ''
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ env, tmp }) => {
    engineDir = path.join(tmp, 'engine')
    await putFakeEngine(env, tmp, port, engineDir)
    const weights = path.join(env.HOME, 'Models', 'ollama', 'Qwen3-1.7B-Q8_0.gguf')
    await mkdir(path.dirname(weights), { recursive: true })
    const f = await open(weights, 'w')
    await f.truncate(weightsBytes)
    await f.close()
    const data = path.join(env.APPDATA, 'kavra-deck')
    await mkdir(data, { recursive: true })
    rulesFile = path.join(data, 'relay-rules.yaml')
    await writeFile(rulesFile, userRules, { mode: 0o600 })
  })
  cleanups.push(() => prog.child.stop(15_000))
  // The engine outlives the program on purpose, so the test ends it itself.
  cleanups.push(async () => {
    for (const f of await readdir(engineDir).catch(() => [])) {
      if (!f.startsWith('serve-')) continue
      const { pid } = JSON.parse(await readFile(path.join(engineDir, f), 'utf8'))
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
  const text = async (id) => ((await testid(id).first().textContent({ timeout: pageMs })) ?? '').trim()
  const next = () => testid('ls-checklist').getAttribute('data-next', { timeout: pageMs })
  // The page reads the status after each step; on a loaded machine an engine probe may miss once,
  // so now and then the user's "detect again" reads it anew.
  const waitNext = (want) => {
    let polls = 0
    return until(
      `next step ${want}`,
      async () => {
        if ((await next().catch(() => '')) === want) return true
        if (++polls % 100 === 0) await testid('ls-detect').click({ timeout: 5_000 }).catch(() => {})
        return false
      },
      pageMs,
    ).catch(async (e) => assert.fail(`${e.message} (next is ${await next().catch(() => '?')})${explain()}`))
  }

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await testid('nav').getByText('本地模型', { exact: true }).click({ timeout: pageMs })

  // Nothing runs yet: the engine is the next step, the later ones wait for it.
  await waitNext('runtime')
  assert.equal(await testid('ls-step-weights').getAttribute('data-state'), 'done')
  assert.equal(await text('ls-step-import-blocker'), '先启动本地引擎')
  assert.equal(await testid('ls-step-runtime').locator('[data-testid="ls-next"]').count(), 1)
  await testid('ls-fit-qwen3-1.7b-q8').waitFor({ timeout: pageMs })
  assert.equal(await text('ls-done-count'), '1 / 5')

  await clickWhenReady(testid('ls-start'))
  await waitNext('import')

  await clickWhenReady(testid('ls-preview'))
  await clickWhenReady(testid('ls-apply'))
  await testid('ls-applied').waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + explain()))
  await waitNext('connect')

  // The preview says what joins the gateway before anything does.
  await clickWhenReady(testid('ls-connect-preview'))
  await testid('ls-connect-box').waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + explain()))
  assert.equal(await testid('ls-connect-channel').getAttribute('data-action'), 'add')
  assert.match(await text('ls-connect-channel'), new RegExp(`localstack-ollama → http://127\\.0\\.0\\.1:${port}`))
  assert.equal(await testid('ls-connect-rule').getAttribute('data-action'), 'add')
  assert.match(await text('ls-connect-model-name'), /deck-qwen3-1\.7b$/)
  await testid('ls-connect-comments-lost').waitFor({ timeout: pageMs })
  assert.equal(await text('ls-connect-before'), userRules.trim())
  assert.match(await text('ls-connect-after'), /^rules:\n {2}- name: localstack-deck-qwen3-1\.7b\n/)
  assert.equal(await readFile(rulesFile, 'utf8'), userRules)

  await clickWhenReady(testid('ls-connect-apply'))
  await waitNext('verify')
  assert.equal(await text('ls-connect-note'), '已接入网关')
  assert.equal(await text('ls-connect-state'), '已接入')
  await testid('ls-connect-restore').waitFor({ timeout: pageMs })
  assert.match(await readFile(rulesFile, 'utf8'), /^rules:\n {2}- name: localstack-deck-qwen3-1\.7b\n/)

  await clickWhenReady(testid('ls-verify-run'))
  await testid('ls-verify-reply').waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + explain()))
  await until('five steps done', async () => (await testid('ls-checklist').getAttribute('data-done')) === '5', pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  await testid('ls-all-done').waitFor({ timeout: pageMs })
  assert.equal(await text('ls-done-count'), '5 / 5')

  // The restore puts the user's file back as it was and takes the channel away.
  await clickWhenReady(testid('ls-connect-restore'))
  await until('restored note', async () => (await text('ls-connect-note')) === '已恢复接入前的网关设置', pageMs)
    .catch(async (e) => assert.fail(`${e.message}: ${await text('ls-connect-note')}${explain()}`))
  assert.equal(await readFile(rulesFile, 'utf8'), userRules)
  await waitNext('connect')
  assert.equal(await testid('ls-connect-restore').count(), 0)
  assert.deepEqual(pageLog, [], explain())
}
