// The model steps of the Local models page in headless Chromium against the real program: a
// sparse weights file of the catalogue's size in ~/Models/ollama, the stand-in engine (`ollama`
// first on PATH, serving at KAVRA_OLLAMA_URL); the user previews the import and sees the command
// and the Modelfile, imports it, runs the self-test and sees the reply, then undoes the import.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test local_models_import.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, open, readdir, readFile } from 'node:fs/promises'
import path from 'node:path'
import { freePort } from './gateway_harness.mjs'
import { putFakeEngine } from './local_engine_fake.mjs'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const weightsBytes = 1834426016

test('local models page: preview, import, self-test with its reply, undo', async () => {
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
  let weights = ''
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ tmp, env }) => {
    engineDir = path.join(tmp, 'engine')
    await putFakeEngine(env, tmp, port, engineDir)
    // A sparse file of the catalogue row's exact size: nothing is downloaded.
    weights = path.join(env.HOME, 'Models', 'ollama', 'Qwen3-1.7B-Q8_0.gguf')
    await mkdir(path.dirname(weights), { recursive: true })
    const f = await open(weights, 'w')
    await f.truncate(weightsBytes)
    await f.close()
  })
  cleanups.push(() => prog.child.stop(15_000))
  // The engine is detached on purpose: it outlives the program, so the test ends it itself.
  cleanups.push(async () => {
    for (const f of await readdir(engineDir).catch(() => [])) {
      if (!f.startsWith('serve-')) continue
      const { pid } = JSON.parse(await readFile(path.join(engineDir, f), 'utf8'))
      try {
        process.kill(pid, 'SIGTERM')
      } catch {}
    }
  })
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  await rpc('LocalStackStartRuntime', 'ollama')
  const models = async () => {
    try {
      return JSON.parse(await readFile(path.join(engineDir, 'models.json'), 'utf8')).map((m) => m.name)
    } catch {
      return []
    }
  }

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const text = async (id) => ((await testid(id).textContent({ timeout: pageMs })) ?? '').trim()

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await testid('nav').getByText('本地模型', { exact: true }).click({ timeout: pageMs })
  await testid('ls-weights').waitFor({ timeout: pageMs })
  assert.equal(await text('ls-weights-folder'), '~/Models/ollama/')
  assert.equal(await text('ls-weights-file'), 'Qwen3-1.7B-Q8_0.gguf')

  // The preview: the command and the Modelfile, nothing written.
  await clickWhenReady(testid('ls-preview'))
  await testid('ls-preview-command').waitFor({ timeout: pageMs })
  const modelfile = path.join(prog.env.APPDATA, 'kavra-deck', 'localstack', 'modelfiles', 'deck-qwen3-1.7b.Modelfile')
  assert.match(await text('ls-preview-command'), new RegExp(`/ollama create deck-qwen3-1\\.7b -f ${modelfile.replace(/[.]/g, '\\.')}$`))
  assert.equal(await text('ls-preview-modelfile'), `FROM ${weights}`)
  assert.match(await text('ls-preview-disk'), /1,834,426,016 B/)
  // A file in the download folder may go to the Trash.
  await testid('ls-recycle').waitFor({ timeout: pageMs })
  assert.deepEqual(await models(), [])

  await clickWhenReady(testid('ls-apply'))
  await testid('ls-applied').waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + explain()))
  assert.deepEqual(await models(), ['deck-qwen3-1.7b:latest'])
  assert.equal(await readFile(modelfile, 'utf8'), `FROM ${weights}\n`)
  assert.equal(await testid('ls-import-error').count(), 0, explain())

  await clickWhenReady(testid('ls-verify-run'))
  await testid('ls-verify-reply').waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + explain()))
  assert.equal(await text('ls-verify-reply'), 'Hello.')
  assert.equal(await testid('ls-verify-result').getAttribute('data-class'), 'ok')
  assert.equal(await text('ls-verify-class'), '模型已回答，可以使用')
  assert.match(await text('ls-verify-latency'), /^用时 \d+ ms$/)

  await clickWhenReady(testid('ls-undo'))
  await testid('ls-undone').waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + explain()))
  await until('the engine no longer lists the model', async () => (await models()).length === 0, pageMs)
  const state = JSON.parse(await readFile(path.join(prog.env.APPDATA, 'kavra-deck', 'localstack', 'localstack-state.json'), 'utf8'))
  assert.equal(state.created, undefined)
  assert.equal(state.verified, undefined)

  // The self-test now finds no model, and says so in words.
  await clickWhenReady(testid('ls-verify-run'))
  await until('model missing shown', async () => (await testid('ls-verify-result').getAttribute('data-class').catch(() => '')) === 'model-missing', pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  assert.equal(await text('ls-verify-class'), '引擎里没有这个模型，请先导入')
}
