// The Hooks & guard page against the real program in headless Chromium, on a
// Claude Code settings folder of the test's own: installing the command guard
// puts its handler into the file and the list shows it as Deck-managed with no
// remove button; a hook added on the page lands in the file and can be undone;
// the test bench blocks `git reset --hard`.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test agenthooks_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, rm, stat } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('hooks page installs the guard, adds and undoes a hook, and judges a command', async () => {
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
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-agenthooks-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const configDir = path.join(work, 'claude-config')
  await mkdir(configDir, { recursive: true })
  const settings = path.join(configDir, 'settings.json')

  const { child, url, tmp } = await startProgram(bin, cleanups, { CLAUDE_CONFIG_DIR: configDir })
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const file = async () => (existsSync(settings) ? JSON.parse(await readFile(settings, 'utf8')) : null)

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await testid('nav').getByText('钩子与守卫', { exact: true }).click({ timeout: pageMs })

  await clickWhenReady(testid('guard-install'), pageMs)
  await testid('guard-uninstall').waitFor({ timeout: pageMs })
  const guarded = await file()
  const group = guarded?.hooks?.PreToolUse?.[0]
  assert.equal(group?.matcher, 'Bash|PowerShell', JSON.stringify(guarded) + explain())
  assert.equal(group.hooks[0]._kavra, 'kavra-bashguard')
  assert.deepEqual(group.hooks[0].args, ['--bashguard'])
  assert.equal((await stat(settings)).mode & 0o777, 0o600)
  await until('the guard listed as managed', async () => /Deck 管理/.test((await testid('hook-row').first().textContent()) ?? ''), pageMs)
  assert.equal(await testid('hook-remove-0').count(), 0, 'the guard has no remove button')

  await testid('hook-command').locator('input').fill('/usr/bin/notify-send')
  await testid('hook-args').locator('input').fill('done')
  await clickWhenReady(testid('hook-add'), pageMs)
  await until('the added hook in the file', async () => {
    const now = await file()
    return (now?.hooks?.PreToolUse ?? []).some((g) => g.hooks.some((h) => h.command === '/usr/bin/notify-send'))
  }, pageMs)
  const added = await file()
  const mine = added.hooks.PreToolUse.flatMap((g) => g.hooks).find((h) => h.command === '/usr/bin/notify-send')
  assert.deepEqual(mine.args, ['done'])
  assert.equal(added.hooks.PreToolUse[0].hooks[0]._kavra, 'kavra-bashguard', 'the guard stays')

  await clickWhenReady(testid('hooks-restore'), pageMs)
  await until('the hook undone', async () => {
    const now = await file()
    return !JSON.stringify(now).includes('notify-send') && JSON.stringify(now).includes('kavra-bashguard')
  }, pageMs)

  await testid('guard-test-input').locator('input').fill('git reset --hard')
  await clickWhenReady(testid('guard-test'), pageMs)
  await until('the verdict', async () => /git-reset-hard/.test((await testid('guard-test-result').textContent()) ?? ''), pageMs)
  assert.match((await testid('guard-test-result').textContent()) ?? '', /拦截/)
}
