// The route verification panel of the Tools page in headless Chromium, against the real program
// with the real Claude Code CLI on PATH and its route pointed at a loopback fake of the Anthropic
// API: a passing run, a held run whose steps fill in live and which is cancelled, and a refused
// model with its next step.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test verify_panel.test.mjs
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { fileURLToPath } from 'node:url'
import { browserPath, openBrowser, startProgram } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const bin = process.env.KAVRA_DECK_BIN || process.argv[2] || ''
const pageMs = 90_000
const key = 'sk-e2e-0123456789abc'

test('verification panel follows a run live and shows the failure and its next step', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    for (const undo of cleanups.reverse()) await undo().catch((err) => console.error('cleanup:', err))
  }
})

async function startFake(cleanups) {
  const proc = spawn(process.execPath, [path.join(here, '..', 'verify', 'fake_model_api.mjs')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  cleanups.push(async () => proc.kill('SIGKILL'))
  const url = await new Promise((resolve, reject) => {
    let out = ''
    proc.stdout.on('data', (d) => {
      out += d
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+/)
      if (m) resolve(m[0])
    })
    proc.on('exit', () => reject(new Error(`fake exited: ${out}`)))
  })
  const mode = async (m) => {
    await fetch(`${url}/__mode`, { method: 'POST', body: JSON.stringify({ mode: m }) })
  }
  return { url, mode }
}

async function run(cleanups) {
  assert.ok(bin && existsSync(bin), `program not found: ${JSON.stringify(bin)} (set KAVRA_DECK_BIN)`)
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const fake = await startFake(cleanups)
  const { child, url, tmp } = await startProgram(bin, cleanups, {
    PATH: `${path.join(here, 'node_modules', '.bin')}:${process.env.PATH}`,
    ANTHROPIC_BASE_URL: fake.url,
    ANTHROPIC_AUTH_TOKEN: key,
    DISABLE_AUTOUPDATER: '1',
  })
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  await page.locator('[data-testid="nav"]').getByText('工具', { exact: true }).click({ timeout: pageMs })
  const panel = page.locator('[data-testid="verify-panel"]')
  await panel.waitFor({ timeout: pageMs })
  const stepStatus = (level) => panel.locator(`[data-testid="verify-step-${level}"]`).getAttribute('data-status')

  // A passing run: four ok steps, the spend against the cap, one recent run.
  await panel.locator('[data-testid="verify-start"]').click()
  await page.waitForFunction(
    () => document.querySelector('[data-testid="verify-step-content"]')?.getAttribute('data-status') === 'ok',
    null,
    { timeout: pageMs, polling: 50 },
  ).catch((err) => assert.fail(`no passing run: ${err.message}${explain()}`))
  for (const level of ['launch', 'credential', 'model']) assert.equal(await stepStatus(level), 'ok', level)
  assert.match(await panel.locator('[data-testid="verify-spent"]').textContent(), /0\.000\d+ \/ 0\.01 USD · 1/)
  assert.match(await panel.locator('[data-testid="verify-step-launch"]').textContent(), /claude/)
  assert.equal(await panel.locator('[data-testid="verify-history-row"]').count(), 1)
  assert.equal(await panel.locator('[data-testid="verify-failure"]').count(), 0)

  // A held model request: the earlier steps fill in from the progress events while it runs.
  await fake.mode('slow')
  await panel.locator('[data-testid="verify-start"]').click()
  await page.waitForFunction(
    () =>
      document.querySelector('[data-testid="verify-step-credential"]')?.getAttribute('data-status') === 'ok' &&
      document.querySelector('[data-testid="verify-step-model"]')?.getAttribute('data-status') === 'pending' &&
      document.querySelector('[data-testid="verify-cancel"]') !== null,
    null,
    { timeout: pageMs, polling: 50 },
  ).catch((err) => assert.fail(`steps did not fill in live: ${err.message}${explain()}`))
  assert.match(await panel.locator('[data-testid="verify-step-model"]').textContent(), /正在发一条最小的测试消息/)
  await panel.locator('[data-testid="verify-cancel"]').click()
  await panel.locator('[data-testid="verify-failure"]').getByText('已取消').waitFor({ timeout: pageMs })
  assert.equal(await stepStatus('model'), 'fail')

  // Every model refused: the title, the reason and the next step's button.
  await fake.mode('403')
  await panel.locator('[data-testid="verify-start"]').click()
  const failure = panel.locator('[data-testid="verify-failure"]')
  await failure.getByText('这个模型不在你的套餐里').waitFor({ timeout: pageMs })
  assert.match(await panel.locator('[data-testid="verify-reason"]').textContent(), /没有开通这个模型/)
  assert.equal((await panel.locator('[data-testid="verify-action"]').textContent())?.trim(), '换个模型')
  assert.equal(await panel.locator('[data-testid="verify-history-row"]').count(), 3)
  assert.ok(!(await panel.textContent()).includes(key), 'the key is never shown')
}
