// The team settings on the Captain page in headless Chromium against the real program: a save, the
// 33-character name refused beside the name with the form kept, the saved values read back from
// TeamOverview after a reload, and the pause switched on and off.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test captain_team_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { openBrowser, requireProgram, runCleanups, shellRPC, until } from './harness.mjs'
import { startProgramWithEngine } from './team_harness.mjs'

const pageMs = 90_000

test('captain page: the team settings form', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const prog = await startProgramWithEngine(requireProgram(), cleanups)
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const input = (id) => page.locator(`[data-testid="${id}"] input, [data-testid="${id}"] textarea`).first()
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'captain') : path.join(prog.tmp, 'shots')
  await mkdir(shots, { recursive: true })
  const openCaptain = async () => {
    await testid('nav').getByText('小队长', { exact: true }).click({ timeout: pageMs })
    await testid('team-card').waitFor({ timeout: pageMs })
  }

  await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  await step('the 33-character name is refused beside the name, the form kept', async () => {
    await openCaptain()
    await input('team-name').fill('队'.repeat(33))
    await input('team-message').fill('周末也能用')
    await input('team-budget').fill('25')
    await input('team-budget').press('Tab')
    await testid('team-save').click()
    await testid('team-name-error').waitFor({ timeout: pageMs })
    assert.match((await testid('team-name-error').textContent()).trim(), /^队名最多 32 个字下一步：缩短队名后再保存$/)
    assert.equal(await input('team-message').inputValue(), '周末也能用')
    assert.equal(await input('team-name').inputValue(), '队'.repeat(33))
    assert.equal((await rpc('TeamOverview')).team, null)
    await page.screenshot({ path: path.join(shots, 'zh-team-name-refused.png') })
  })

  await step('a fixed name saves the team', async () => {
    await input('team-name').fill('测试队')
    await testid('team-save').click()
    await testid('team-saved').waitFor({ timeout: pageMs })
    assert.equal(await testid('team-name-error').count(), 0)
    const t = (await rpc('TeamOverview')).team
    assert.equal(t.name, '测试队')
    assert.equal(t.message, '周末也能用')
    assert.equal(t.budgetUsd, 25)
    assert.equal((await testid('team-budget-granted').textContent()).trim(), '25')
  })

  await step('a reload shows the saved values', async () => {
    await page.reload({ waitUntil: 'domcontentloaded' })
    await openCaptain()
    await until('the saved name', async () => (await input('team-name').inputValue()) === '测试队', pageMs, 100)
    assert.equal(await input('team-message').inputValue(), '周末也能用')
    assert.equal(await input('team-budget').inputValue(), '25')
    assert.equal(await input('team-min-cny').inputValue(), '5')
    assert.equal(await input('team-min-usd').inputValue(), '1')
  })

  await step('the pause switches on and off', async () => {
    await testid('team-pause').click()
    await testid('team-pause-reason').waitFor({ timeout: pageMs })
    assert.equal(await testid('team-pause-reason').getAttribute('data-reason'), 'manual')
    assert.equal((await testid('team-pause-reason').textContent()).trim(), '队长手动暂停')
    let t = (await rpc('TeamOverview')).team
    assert.equal(t.paused, true)
    await page.screenshot({ path: path.join(shots, 'zh-team-paused.png') })
    await testid('team-pause').click()
    await until('the pause off', async () => (await testid('team-pause-reason').count()) === 0, pageMs, 100)
    t = (await rpc('TeamOverview')).team
    assert.equal(t.paused, false)
    assert.equal(t.pauseReason, '')
  })
}
