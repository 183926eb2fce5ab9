// The hook studio page against the real program: the user's settings file
// and a project's file written beforehand; the page lists the scopes with
// their findings, loads a typed project folder (its unknown event gets a
// suggestion) and shows the recipes with the tools they need.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hookstudio_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 20_000

test('hook studio page: scopes, findings, a project and the recipes', async () => {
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
  let proj = ''
  const prepare = async ({ tmp, env }) => {
    const quarn = path.join(env.HOME, '.quarn')
    await mkdir(quarn, { recursive: true })
    await writeFile(path.join(quarn, 'settings.json'), JSON.stringify({
      hooks: { Stop: [{ matcher: 'Bash', hooks: [{ type: 'command', command: 'echo done' }] }] },
    }))
    proj = path.join(tmp, 'proj')
    await mkdir(path.join(proj, '.quarn'), { recursive: true })
    await writeFile(path.join(proj, '.quarn', 'settings.json'), JSON.stringify({
      hooks: { PreToolUsee: [{ hooks: [{ type: 'command', command: 'echo x' }] }] },
    }))
  }
  const { child, url, env, tmp } = await startProgram(bin, cleanups,
    { KAVRA_HOOKS_MANAGED_SETTINGS: '/nonexistent/kavra-e2e/managed-settings.json' }, 30_000, prepare)
  const explain = () => child.describe()
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const snap = await rpc('HookStudioLoad', proj)
  assert.deepEqual(snap.sets.map((s) => s.scope), ['user', 'project', 'local'])

  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const why = () => `\n--- page ---\n${pageLog.join('\n')}${explain()}`
  const testid = (t) => page.locator(`[data-testid="${t}"]`)
  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link${why()}`)
  const item = testid('nav').getByText('Hook 工作台', { exact: true })
  await item.waitFor({ state: 'attached', timeout: pageMs })
  await item.dispatchEvent('click')
  try {
    await testid('studio-issue-matcher-ignored').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`no finding for the user file: ${err.message}${why()}`)
  }
  assert.match((await testid('studio-set-0').textContent()) ?? '', /1 个 handler/)
  await testid('recipe-format-on-edit-req-prettier').waitFor({ timeout: pageMs })

  await testid('studio-project').locator('input').fill(proj)
  await clickWhenReady(testid('studio-load'))
  await until('the project finding', async () =>
    ((await testid('studio-issue-unknown-event').textContent().catch(() => '')) ?? '').includes('PreToolUse'), pageMs)
  assert.match((await testid('studio-set-1').textContent()) ?? '', /\.quarn\/settings\.json/)
  await context.close()

  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${explain()}`)
}
