// The health score and the local models on the System page of the real program: fake Ollama
// and LM Studio servers on loopback; a suggestion opens the page that carries it out.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test health_page.test.mjs
import { existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until, waitNotLoading } from './harness.mjs'

const pageMs = 90_000

function fakeServer(routes) {
  return createServer((req, res) => {
    const body = routes[req.url]
    if (!body) return res.writeHead(404).end()
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(body))
  })
}

async function listen(server, cleanups) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return `http://127.0.0.1:${server.address().port}`
}

test('the System page scores the set-up and lists the local model servers', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const ollama = await listen(
      fakeServer({
        '/api/version': { version: '0.14.2' },
        '/api/tags': { models: [{ name: 'qwen3:8b', size: 5200000000, modified_at: '2026-01-02T03:04:05Z' }] },
      }),
      cleanups,
    )
    const lmstudio = await listen(fakeServer({ '/v1/models': { data: [{ id: 'google/gemma-3-12b' }] } }), cleanups)
    const { child, url, tmp } = await startProgram(bin, cleanups, {
      KAVRA_OLLAMA_URL: ollama,
      KAVRA_LMSTUDIO_URL: lmstudio,
    })
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('系统', { exact: true }).click({ timeout: pageMs })

    const score = page.locator('[data-testid="health-score"]')
    await score.locator('[data-testid="health-total"]').waitFor({ timeout: pageMs })
    assert.match(await score.locator('[data-testid="health-total"]').innerText(), /\d+\s*\/\s*100/, explain())
    const cats = await score.locator('[data-testid^="health-cat-"]').evaluateAll((n) => n.map((e) => e.dataset.testid))
    assert.deepEqual(cats, ['health-cat-runtimes', 'health-cat-tools', 'health-cat-config', 'health-cat-gateway', 'health-cat-system'])

    const local = page.locator('[data-testid="local-models"]')
    // Each probe has under a second: on a loaded machine a fake may answer late, so the
    // page is asked to detect again until both servers read as running.
    const running = (kind) => local.locator(`[data-testid="local-${kind}-state"]`, { hasText: '运行中' })
    await until('both local servers running', async () => {
      await local.locator('[data-testid="local-ollama-state"]').waitFor({ timeout: pageMs })
      if ((await running('ollama').count()) === 1 && (await running('lmstudio').count()) === 1) return true
      const detect = local.locator('[data-testid="local-detect"]')
      await clickWhenReady(detect, pageMs)
      await waitNotLoading(detect, pageMs)
      return false
    }, pageMs, 500)
    assert.match(await local.locator('[data-testid="local-ollama"]').innerText(), /v0\.14\.2[\s\S]*qwen3:8b/, explain())
    assert.match(await local.locator('[data-testid="local-lmstudio"]').innerText(), /google\/gemma-3-12b/, explain())

    await local.locator('[data-testid="local-path"] input').fill('/data/llama.safetensors')
    const hint = local.locator('[data-testid="local-hint"]')
    await hint.filter({ hasText: 'FROM /data/llama.safetensors' }).waitFor({ timeout: pageMs })
    assert.match(await hint.innerText(), /这个文件看起来不是 GGUF[\s\S]*ollama create llama -f Modelfile[\s\S]*## LM Studio/)

    // The gateway does not run here: its suggestion opens the Gateway page.
    await score.locator('[data-testid="health-go-start-gateway"]').click({ timeout: pageMs })
    await page.locator('[data-testid="page-title"]', { hasText: '网关' }).waitFor({ timeout: pageMs })
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
