// The hook studio page against the real program: a new PreToolUse handler
// written in the editor is planned (its diff shown), applied (a backup
// listed, the file on disk changed), and then run on the test bench with the
// sample payload: refused until confirmed, then explained as a denial.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hookstudio_bench.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 20_000

test('hook studio page: plan, diff, apply, backup and a test run', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  let settings = ''
  const prepare = async ({ tmp, env }) => {
    env.CLAUDE_CONFIG_DIR = path.join(tmp, 'cc')
    settings = path.join(env.CLAUDE_CONFIG_DIR, 'settings.json')
    await mkdir(env.CLAUDE_CONFIG_DIR, { recursive: true })
    await writeFile(settings, '{\n  "model": "sonnet",\n  "hooks": {}\n}\n')
  }
  const { child, tmp, url } = await startProgram(bin, cleanups,
    { KAVRA_HOOKS_MANAGED_SETTINGS: '/nonexistent/kavra-e2e/managed-settings.json' }, 30_000, prepare)
  const explain = () => child.describe()

  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const why = () => `\n--- page ---\n${pageLog.join('\n')}${explain()}`
  const testid = (t) => page.locator(`[data-testid="${t}"]`)
  const text = async (t) => (await testid(t).textContent().catch(() => '')) ?? ''
  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link${why()}`)
  const item = testid('nav').getByText('Hook 工作台', { exact: true })
  await item.waitFor({ state: 'attached', timeout: pageMs })
  await item.dispatchEvent('click')
  await until('the user scope', async () => (await text('studio-set-0')).includes(settings), pageMs)
  assert.match(await text('studio-set-0'), /0 个 handler/, why())

  // A handler that reads the event and denies the tool call.
  const command = `read -r -d '' input; case "$input" in *tool_name*) echo '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"}}';; esac`
  await testid('editor-matcher-help').waitFor({ timeout: pageMs })
  await testid('editor-matcher').locator('input').fill('Bash')
  await testid('editor-command').locator('textarea').fill(command)
  await clickWhenReady(testid('editor-plan'))
  await until('the plan diff', async () => (await text('plan-diff')).includes('"PreToolUse"'), pageMs)
  assert.match(await text('plan-diff'), /\+ .*"matcher": "Bash"/, why())
  assert.match(await text('plan-counts'), /^\+\d+ −\d+$/, why())
  assert.equal(await readFile(settings, 'utf8'), '{\n  "model": "sonnet",\n  "hooks": {}\n}\n', 'nothing written by planning')

  await clickWhenReady(testid('plan-apply'))
  await until('the apply', async () => (await text('plan-applied')).includes('已写入'), pageMs)
  const written = JSON.parse(await readFile(settings, 'utf8'))
  assert.equal(written.model, 'sonnet')
  assert.equal(written.hooks.PreToolUse[0].matcher, 'Bash')
  assert.equal(written.hooks.PreToolUse[0].hooks[0].command, command)
  await until('the new backup', async () => (await text('backup-0')).includes(settings), pageMs)

  await until('the reloaded handler', async () => (await testid('studio-test-0-PreToolUse-0-0').count()) > 0, pageMs)
  await clickWhenReady(testid('studio-test-0-PreToolUse-0-0'))
  await until('the sample payload', async () =>
    (await testid('bench-payload').locator('textarea').inputValue()).includes('"tool_name": "Bash"'), pageMs)
  await clickWhenReady(testid('bench-run'))
  await until('the confirmation refusal', async () => (await testid('bench-code-confirm-required').count()) > 0, pageMs)
  await testid('bench-confirm').click()
  await clickWhenReady(testid('bench-run'))
  await until('the run', async () => (await text('bench-outcome')).includes('deny'), pageMs)
  assert.match(await text('bench-explain-permission-deny'), /拒绝这次调用/, why())
  assert.match(await text('bench-status'), /bash · 退出码 0/, why())
  await context.close()

  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${explain()}`)
}
