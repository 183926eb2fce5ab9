// The Tools page's core-tool panel and first-run card against the real program in headless
// Chromium: Gemini CLI installed and then updated with npm from a loopback registry into a
// private global prefix, and Claude Code installed by the first-run card through its stages.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test tools_install.test.mjs
import { existsSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, startProgram } from './harness.mjs'
import { haveNpm, npmSandbox } from './npm_sandbox.mjs'

const bin = process.env.KAVRA_DECK_BIN || process.argv[2] || ''
const installMs = 240_000

test('tools page installs, updates and first-run installs core tools', { skip: !haveNpm() }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    for (const undo of cleanups.reverse()) await undo().catch((err) => console.error('cleanup:', err))
  }
})

async function run(cleanups) {
  assert.ok(bin && existsSync(bin), `program not found: ${JSON.stringify(bin)} (set KAVRA_DECK_BIN)`)
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const { mkdtemp, rm } = await import('node:fs/promises')
  const { tmpdir } = await import('node:os')
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-toolinstall-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const npm = await npmSandbox(work, cleanups)
  const reg = npm.registry

  const { child, url, tmp } = await startProgram(
    bin,
    cleanups,
    {
      ...npm.env,
      npm_config_registry: reg,
      KAVRA_NPM_REGISTRY_URL: reg,
      KAVRA_NODE_DIST_URL: reg,
      KAVRA_CN_MIRROR_URL: reg,
      KAVRA_BUN_DIST_URL: reg,
    },
    30_000,
    async ({ dataDir }) => npm.prepare(dataDir),
  )
  const context = await openBrowser(tmp, cleanups, installMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: installMs })
  await page.locator('[data-testid="nav"]').getByText('工具', { exact: true }).click({ timeout: installMs })

  const install = page.locator('[data-testid="core-install-gemini"]')
  await install.waitFor({ timeout: installMs })
  assert.equal(await page.locator('[data-testid^="core-"][data-testid$="claw"]').count() >= 4, true, explain())
  await install.click()
  const result = page.locator('[data-testid="core-result-gemini"]')
  await result.waitFor({ timeout: installMs })
  assert.match((await result.textContent()) ?? '', /安装成功/, explain())
  await page.locator('[data-testid="core-version-gemini"]').waitFor({ timeout: installMs })
  assert.match((await page.locator('[data-testid="core-version-gemini"]').textContent()) ?? '', /0\.9\.1/)

  // The registry's latest is what is installed: the version service leaves it alone.
  await page.locator('[data-testid="core-upgrade-gemini"]').click()
  await page.waitForFunction(
    () => /已是这个版本/.test(document.querySelector('[data-testid="core-result-gemini"]')?.textContent ?? ''),
    null,
    { timeout: installMs, polling: 100 },
  )

  await page.locator('[data-testid="first-run-plan"]').getByText('quarn').waitFor({ timeout: installMs })
  await page.locator('[data-testid="first-run-pick-claude"]').click()
  await page.locator('[data-testid="first-run-install"]').click()
  const outcome = page.locator('[data-testid="first-run-outcome"]')
  await outcome.waitFor({ timeout: installMs })
  assert.match((await outcome.textContent()) ?? '', /安装成功/, explain())
  assert.match((await page.locator('[data-testid="first-run-stage"]').textContent()) ?? '', /完成/, explain())
}
