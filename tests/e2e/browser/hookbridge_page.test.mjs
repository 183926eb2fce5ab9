// The hook bridge on the Hooks & guard page against the real program in
// headless Chromium: installing the bridge from the page writes its handlers,
// a Stop event spooled by `--hook` shows in the recent list, a rule switch
// changes the running bridge's rules, and installing the guard from the page
// turns its status to installed.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hookbridge_page.test.mjs
import { spawnSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('hooks page installs the bridge, lists a Stop event, switches a rule and installs the guard', async () => {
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
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-hookbridge-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const configDir = path.join(work, 'claude-config')
  await mkdir(configDir, { recursive: true })
  const settings = path.join(configDir, 'settings.json')

  const { child, url, tmp, env } = await startProgram(bin, cleanups, { CLAUDE_CONFIG_DIR: configDir })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const dataDir = path.join(env.APPDATA, 'kavra-deck')
  // The bridge has polled once when its offsets are on disk; an event spooled before
  // that would count as old history.
  await until('the bridge running', async () => existsSync(path.join(dataDir, 'hook-events', 'offset.json')), pageMs)

  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await testid('nav').getByText('钩子与守卫', { exact: true }).click({ timeout: pageMs })

  await until('the bridge shown as not installed', async () => /未安装/.test((await testid('bridge-state').textContent()) ?? ''), pageMs)
  await clickWhenReady(testid('bridge-install'), pageMs)
  await until('the bridge shown as installed', async () => /已安装/.test((await testid('bridge-state').textContent()) ?? ''), pageMs)
  const written = JSON.parse(await readFile(settings, 'utf8'))
  const bridged = Object.entries(written.hooks).filter(([, groups]) =>
    groups.some((g) => g.hooks.some((h) => JSON.stringify(h.args) === '["--hook"]')))
  assert.equal(bridged.length, 9, JSON.stringify(written) + explain())

  const hook = spawnSync(bin, ['--hook'], {
    env,
    input: JSON.stringify({ hook_event_name: 'Stop', session_id: 'page-1', cwd: '/work/shop' }),
    timeout: pageMs,
  })
  assert.equal(hook.status, 0, String(hook.stderr))
  await until('the Stop event listed', async () => {
    await clickWhenReady(testid('bridge-refresh'), pageMs)
    const rows = await testid('bridge-event').allTextContents()
    return rows.some((r) => r.includes('Stop') && r.includes('shop'))
  }, pageMs, 500)

  const done = testid('bridge-rule-switch-session_done')
  await until('the finished-turn rule shown on', async () => /n-switch--active/.test((await done.getAttribute('class')) ?? ''), pageMs)
  await done.click({ timeout: pageMs })
  await until('the rule off in the running bridge', async () => (await rpc('HookBridgeRules')).rules.session_done === false, pageMs)
  assert.equal(JSON.parse(await readFile(path.join(dataDir, 'hookbridge.json'), 'utf8')).rules.session_done, false)

  assert.equal((await rpc('BashGuardClaudeStatus')).installed, false)
  await clickWhenReady(testid('guard-install'), pageMs)
  await until('the guard installed', async () => (await rpc('BashGuardClaudeStatus')).installed === true, pageMs)
  await testid('guard-uninstall').waitFor({ timeout: pageMs })
}
