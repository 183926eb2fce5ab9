// The close dialog on the page in headless Chromium against the real program, sharing on with two
// members: closing (the web shell's POST /close) shows the dialog with the member count and without
// the tray button (no tray here); "取消" closes it and keeps the program; closing again and
// "停止分享并退出" ends the program with exit code 0.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_close_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { openBrowser, until } from './harness.mjs'
import { listeners } from './team_harness.mjs'
import { withCleanups } from './team_e2e_util.mjs'
import { captainWithMembers, closeWindow } from './team_close_util.mjs'

const pageMs = 90_000

test('close dialog: member count, cancel, then stop sharing and quit', { timeout: 300_000 }, withCleanups(async (cleanups) => {
  const c = await captainWithMembers(cleanups)
  const { rpc, env, url, child, doorPort } = c
  const token = env.KAVRA_SHELL_TOKEN
  assert.equal((await rpc('TeamStartSharing')).sharing, true)

  const context = await openBrowser(c.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}\n--- page ---\n${pageLog.join('\n')}${child.describe()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'team-close') : path.join(c.tmp, 'shots')
  await mkdir(shots, { recursive: true })
  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  await testid('nav').waitFor({ timeout: pageMs })

  await step('closing shows the dialog with the member count and no tray choice', async () => {
    // The page listens once it is up; a close before that would ask no one on screen.
    await page.waitForFunction(() => document.querySelector('[data-testid="page-title"]') !== null, null, { timeout: pageMs })
    assert.equal(await closeWindow(url, token), false)
    await testid('team-close-dialog').waitFor({ timeout: pageMs })
    assert.match(await testid('team-close-members').textContent(), /现在有 2 名队员在用/)
    assert.equal(await testid('team-close-tray').count(), 0)
    await testid('team-close-stop-quit').waitFor({ timeout: pageMs })
    await page.screenshot({ path: path.join(shots, 'zh-close-dialog.png'), fullPage: true })
  })

  await step('取消 closes the dialog and keeps sharing', async () => {
    await testid('team-close-cancel').click()
    await testid('team-close-dialog').waitFor({ state: 'detached', timeout: pageMs })
    assert.equal(child.status, null)
    assert.equal((await rpc('TeamOverview')).sharing, true)
  })

  await step('closing again and 停止分享并退出 ends the program', async () => {
    // The cancelled dialog's wait ends in the background; until then a close finds it still open.
    await until('the cancelled dialog ended', async () => {
      try {
        await rpc('TeamResolveClose', 'tray')
        return false
      } catch (err) {
        return /这次确认已过期/.test(err.message)
      }
    }, 30_000)
    assert.equal(await closeWindow(url, token), false)
    await testid('team-close-dialog').waitFor({ timeout: pageMs })
    await testid('team-close-stop-quit').click()
    let timer
    const status = await Promise.race([child.exited, new Promise((resolve) => (timer = setTimeout(() => resolve(null), 60_000)))])
    clearTimeout(timer)
    assert.ok(status, 'the program did not exit')
    assert.equal(status.code, 0)
    assert.deepEqual(await listeners(doorPort), [])
  })
}))
