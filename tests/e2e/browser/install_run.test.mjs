// A background install from the Tools page against the real program in headless Chromium: with
// every download source refused, Gemini CLI's run panel shows the skipped routes with their
// codes and the run fails with its next steps; once a loopback registry answers as the regional
// mirror, the mirror button switches the sources over and the retry installs the tool into a
// private npm prefix, step by step.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test install_run.test.mjs
import { existsSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, startProgram } from './harness.mjs'
import { freePort, haveNpm, npmSandbox } from './npm_sandbox.mjs'

const installMs = 240_000

test('tools page runs a background install: fails offline, then installs through the mirror', { skip: !haveNpm() }, async () => {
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
  const { mkdtemp, rm } = await import('node:fs/promises')
  const { tmpdir } = await import('node:os')
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-installrun-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  // The mirror's address is known from the start, but it answers only once the first run failed
  // (so the page's start-up check has nothing to switch to).
  const npm = await npmSandbox(work, cleanups, { port: await freePort(), startNow: false })

  const { child, url, tmp } = await startProgram(
    bin,
    cleanups,
    { ...npm.env, npm_config_cache: path.join(work, 'npm-cache'), KAVRA_CN_MIRROR_URL: npm.registry },
    30_000,
    async ({ dataDir }) => npm.prepare(dataDir),
  )
  const context = await openBrowser(tmp, cleanups, installMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: installMs })
  await testid('nav').getByText('工具', { exact: true }).click({ timeout: installMs })
  await testid('core-run-gemini').click({ timeout: installMs })

  // The plan from the preview: the network routes skipped with their codes.
  await testid('run-skip-npm').waitFor({ timeout: installMs })
  assert.equal(await testid('run-skip-npm').getAttribute('data-code'), 'npm-unreachable', explain())
  assert.equal(await testid('run-skip-bun').getAttribute('data-code'), 'npm-unreachable', explain())

  // The run fails with its reason and the next steps as buttons and a link.
  try {
    await testid('run-failure').waitFor({ timeout: installMs })
  } catch (err) {
    assert.fail(`the run did not fail: ${err.message}${explain()}`)
  }
  assert.match((await testid('run-state').textContent()) ?? '', /没有装上/)
  assert.ok(((await testid('run-failure-reason').textContent()) ?? '').trim().length > 0, explain())
  assert.equal(await testid('run-next-retry').count(), 1)
  assert.match((await testid('run-next-open-url').getAttribute('href')) ?? '', /^https:\/\//)

  await npm.start()
  await testid('run-next-enable-mirror').click()
  await testid('run-notice').waitFor({ timeout: installMs })
  await testid('run-next-retry').click()
  try {
    await testid('run-success').waitFor({ timeout: installMs })
  } catch (err) {
    assert.fail(`the retry did not install: ${err.message}${explain()}`)
  }
  assert.match((await testid('run-success').textContent()) ?? '', /0\.9\.1/)
  assert.ok((await testid('run-steps').locator('li').count()) >= 2, explain())
  assert.match((await testid('run-progress').textContent()) ?? '', /100/)
  assert.equal(await testid('run-cancel').count(), 0)
  assert.ok(existsSync(path.join(npm.prefix, 'lib', 'node_modules', '@google', 'gemini-cli', 'package.json')))
  // The list detects again once the run is over.
  await testid('core-version-gemini').waitFor({ timeout: installMs })
  assert.match((await testid('core-version-gemini').textContent()) ?? '', /0\.9\.1/)
}
