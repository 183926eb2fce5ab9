// The route test on the Tools page against the real program: the agent's settings (in a
// temporary CLAUDE_CONFIG_DIR) name a loopback Anthropic-style gateway; a click calibrates,
// the probes and tiers appear, and the cheaper subagent model is applied into the file.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test route_test_panel.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, runCleanups, startProgram } from './harness.mjs'

const bin = process.env.KAVRA_DECK_BIN || process.argv[2] || ''
const pageMs = 90_000
const served = ['claude-sonnet-4-5', 'claude-haiku-4-5', 'deepseek-chat']

// Lists the served models and answers each one-token request; remembers the models probed.
function fakeGateway(probed) {
  return createServer((req, res) => {
    const send = (status, doc) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(doc))
    if (req.headers.authorization !== 'Bearer tok-browser') return send(401, { error: { message: 'bad token' } })
    if (req.method === 'GET' && req.url === '/v1/models') return send(200, { data: served.map((id) => ({ id })) })
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', () => {
      const { model } = JSON.parse(body || '{}')
      probed.push(model)
      if (!served.includes(model)) return send(404, { error: { message: 'no channel' } })
      send(200, { id: 'msg_1', type: 'message', role: 'assistant', model, content: [{ type: 'text', text: 'p' }] })
    })
  })
}

test('the route test calibrates the tiers and switches the subagent model', async () => {
  const cleanups = []
  try {
    assert.ok(bin && existsSync(bin), `program not found: ${JSON.stringify(bin)} (set KAVRA_DECK_BIN)`)
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const probed = []
    const gateway = fakeGateway(probed)
    await new Promise((resolve) => gateway.listen(0, '127.0.0.1', resolve))
    cleanups.push(() => new Promise((resolve) => gateway.close(resolve)))
    const base = `http://127.0.0.1:${gateway.address().port}`

    let settings = ''
    const { child, url, tmp } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env }) => {
      env.CLAUDE_CONFIG_DIR = path.join(tmp, 'claude-config')
      await mkdir(env.CLAUDE_CONFIG_DIR, { recursive: true })
      settings = path.join(env.CLAUDE_CONFIG_DIR, 'settings.json')
      await writeFile(settings, JSON.stringify({ env: { ANTHROPIC_BASE_URL: base, ANTHROPIC_AUTH_TOKEN: 'tok-browser' } }))
    })
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('工具', { exact: true }).click({ timeout: pageMs })
    const panel = page.locator('[data-testid="route-test"]')
    await panel.waitFor({ timeout: pageMs })
    // Nothing calibrated yet.
    await page.locator('[data-testid="route-test-suggestion"]').getByText('尚未校准').waitFor({ timeout: pageMs })

    await page.locator('[data-testid="route-test-run"]').click()
    try {
      await page.locator('[data-testid="route-test-message"]').getByText('已实测可用:Quarn 主模型 claude-sonnet-4-5').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`no calibration result: ${err.message}${explain()}`)
    }
    assert.match((await page.locator('[data-testid="route-test-probe-1"]').textContent()) ?? '', /claude-haiku-4-5.*200/)
    assert.match((await page.locator('[data-testid="route-test-tier-opus"]').textContent()) ?? '', /claude-sonnet-4-5/)
    assert.deepEqual(probed, ['claude-sonnet-4-5', 'claude-haiku-4-5', 'claude-sonnet-4-5'])
    let file = JSON.parse(await readFile(settings, 'utf8'))
    assert.equal(file.model, 'claude-sonnet-4-5')
    assert.equal(file.env.ANTHROPIC_DEFAULT_HAIKU_MODEL, 'claude-haiku-4-5')

    await page.locator('[data-testid="route-test-saving"]').getByText('-66.7%').waitFor({ timeout: pageMs })
    await page.locator('[data-testid="route-test-apply"]').click()
    await page.locator('[data-testid="route-test-notice"]').getByText('claude-haiku-4-5').waitFor({ timeout: pageMs })
    file = JSON.parse(await readFile(settings, 'utf8'))
    assert.equal(file.env.CLAUDE_CODE_SUBAGENT_MODEL, 'claude-haiku-4-5')
    await page.locator('[data-testid="route-test-suggestion"]').getByText('最便宜').waitFor({ timeout: pageMs })
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
