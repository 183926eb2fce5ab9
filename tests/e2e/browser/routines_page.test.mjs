// The Automation page against the real program in headless Chromium, with the fake coding agent
// as claude: a routine made from the repository check-up template is refused without a folder,
// saved with one, run by hand, and its run shows in the history with the agent's answer.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck FAKE_AGENT_BIN=<build>/tests/e2e/fakeagent/fakeagent \
//     node --test routines_page.test.mjs
import { existsSync } from 'node:fs'
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const fakeAgent = process.env.FAKE_AGENT_BIN || ''
const pageMs = 60_000

test('a routine from a template on the Automation page, run, in its history', async (t) => {
  if (!fakeAgent) {
    t.skip('FAKE_AGENT_BIN is not set')
    return
  }
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    let repo = ''
    const { url, env, tmp, child } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env }) => {
      const fakebin = path.join(tmp, 'fakebin')
      await mkdir(fakebin, { recursive: true })
      await writeFile(path.join(fakebin, 'claude'), `#!/bin/sh\nexec '${fakeAgent}' "$@"\n`)
      await chmod(path.join(fakebin, 'claude'), 0o755)
      Object.assign(env, { PATH: `${fakebin}:${env.PATH}` })
      repo = path.join(tmp, 'repo')
      await mkdir(repo, { recursive: true })
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    const text = (id) => testid(id).textContent({ timeout: 5_000 }).catch(() => '')

    const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
    await testid('nav').getByText('自动化', { exact: true }).click({ timeout: pageMs })
    await clickWhenReady(testid('routines-use-repo-checkup'), pageMs)
    await until('the editor filled from the template', async () =>
      (await testid('routine-name').locator('input').inputValue({ timeout: 5_000 }).catch(() => '')) === '每日仓库体检', pageMs)
      .catch((e) => assert.fail(e.message + explain()))

    // Without a folder and none remembered the save is refused on the page.
    await clickWhenReady(testid('routine-save'), pageMs)
    await until('the folder refusal', async () => (await text('routines-error')).includes('请选择助手要工作的目录'), pageMs)
      .catch((e) => assert.fail(e.message + explain()))
    assert.deepEqual(await rpc('RoutineList'), [])

    await testid('routine-cwd').locator('input').fill(repo)
    await clickWhenReady(testid('routine-save'), pageMs)
    const saved = await until('the saved routine', async () => (await rpc('RoutineList'))[0], pageMs)
    assert.equal(saved.name, '每日仓库体检')
    assert.equal(saved.action.cwd, repo)
    assert.deepEqual(saved.schedule, { kind: 'daily', at: '09:00' })
    await testid('routine-editor').waitFor({ state: 'detached', timeout: pageMs })

    await clickWhenReady(testid(`routine-run-${saved.id}`), pageMs)
    const run = await until('the finished run', async () => {
      const runs = await rpc('RoutineRuns', saved.id, 0)
      return runs[0]?.status && runs[0].status !== 'running' ? runs[0] : null
    }, pageMs).catch((e) => assert.fail(e.message + explain()))
    assert.equal(run.status, 'success', JSON.stringify(run))
    assert.equal(run.trigger, 'manual')
    assert.ok(run.summary.startsWith('echo: 请只读地检查这个仓库'), run.summary)

    // The page shows the run without being told to reload.
    await until('the run in the history', async () => {
      const shown = await text('routine-runs')
      return shown.includes('成功') && shown.includes('手动') && shown.includes('echo: 请只读地检查这个仓库') && shown.includes('$0.01')
    }, pageMs).catch((e) => assert.fail(e.message + explain()))
    await until('the last run in the list', async () => (await text(`routine-last-${saved.id}`)).startsWith('成功'), pageMs)
      .catch((e) => assert.fail(e.message + explain()))
  } finally {
    await runCleanups(cleanups)
  }
})
