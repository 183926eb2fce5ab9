// A member joining in headless Chromium through the real front door of the real program (the
// engine stand-in as its engine, the team shared on the loopback door): the invite link's page,
// an empty nickname refused on the page, the claim with the key, quota and snippets, the key
// copied to the clipboard, the import button counted as one import, and the link opened again
// in the same browser that claims again and gets the same key back with the reclaim notice.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_join_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { openBrowser, until } from './harness.mjs'
import { withCleanups } from './team_e2e_util.mjs'
import { sharingCaptain } from './team_join_util.mjs'

const pageMs = 90_000

test('join page: claim, copy, import, reclaim', { timeout: 300_000 }, withCleanups(async (cleanups) => {
  const c = await sharingCaptain(cleanups, { name: '浏览器队', message: '第一行\n第二行' })
  const link = await c.link({ maxJoins: 2 })
  const origin = `http://127.0.0.1:${c.doorPort}`
  const inviteURL = `${origin}/join/${link.code}`

  const context = await openBrowser(c.tmp, cleanups, pageMs)
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin })
  let page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  page.on('console', (m) => { if (m.type() === 'error') pageLog.push(`console: ${m.text()}`) })
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      const text = await page.locator('body').innerText().catch(() => '')
      assert.fail(`${what}: ${err.message}\n--- page ---\n${pageLog.join('\n')}\n${text}${c.child.describe()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'join') : path.join(c.tmp, 'shots')
  await mkdir(shots, { recursive: true })
  const byId = (id) => page.locator(`#${id}`)

  let key = ''
  await step('the invite link\'s page', async () => {
    const res = await page.goto(inviteURL, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(res.status(), 200)
    assert.equal(await page.title(), '浏览器队 · 加入小队 / Join the team')
    assert.equal((await byId('team-message').innerText()).trim(), '第一行\n第二行')
    assert.equal((await byId('models').innerText()).trim(), 'm-share')
    await byId('join-button').click()
    await page.locator('#join-error:not(.hidden)').waitFor({ timeout: pageMs })
    assert.match(await byId('join-error').innerText(), /请先填一个昵称,方便队长认出你。/)
  })

  await step('the claim shows the key, quota and snippets', async () => {
    await byId('nickname').fill('李四')
    await byId('join-button').click()
    await page.locator('#result:not(.hidden)').waitFor({ timeout: pageMs })
    key = (await byId('r-key').innerText()).trim()
    assert.match(key, /^sk-/)
    assert.equal((await byId('r-base').innerText()).trim(), origin)
    assert.equal((await byId('r-v1').innerText()).trim(), `${origin}/v1`)
    assert.equal((await byId('r-quota').innerText()).trim(), '$0.50')
    assert.ok(await byId('join-card').isHidden())
    assert.ok(await byId('reclaimed').isHidden())
    const clients = await page.locator('#snippets .snippet h3').allInnerTexts()
    assert.deepEqual(clients, ['Cherry Studio', 'ChatBox', 'Cursor', 'Claude Code', 'OpenAI 兼容(通用)'])
    assert.ok((await page.locator('#snippets pre').first().innerText()).includes(`API 密钥: ${key}`))
    assert.ok(await byId('import-button').isVisible())
    assert.ok(await byId('download-button').isVisible())
    await page.screenshot({ path: path.join(shots, 'zh-joined.png'), fullPage: true })
  })

  await step('the key copied', async () => {
    // Every label the button shows is kept, since "Copied" stays only 1.6 s.
    await page.evaluate(() => {
      const btn = document.getElementById('copy-key')
      window.copyLabels = []
      new MutationObserver(() => window.copyLabels.push(btn.textContent)).observe(btn, { childList: true, characterData: true, subtree: true })
    })
    await byId('copy-key').click()
    await until('the key on the clipboard', async () => (await page.evaluate(() => navigator.clipboard.readText())) === key, 30_000)
    await until('the label back', async () => {
      const labels = await page.evaluate(() => window.copyLabels)
      return labels.length >= 2 && labels.at(-1) === '复制 / Copy' ? labels : null
    }, 30_000)
    assert.deepEqual(await page.evaluate(() => window.copyLabels), ['已复制 / Copied', '复制 / Copy'])
  })

  await step('the import button counts one import', async () => {
    assert.equal((await c.rpc('TeamOverview')).funnel.imports, 0)
    await byId('import-button').click()
    await until('one import counted', async () => (await c.rpc('TeamOverview')).funnel.imports === 1, 30_000)
  })

  await step('the link opened again claims again and gets the same key back', async () => {
    // Headless Chromium keeps a tab that tried the deck:// link waiting on the handler, so the
    // link opens again in a new tab of the same browser (its cookies).
    await page.close()
    page = await context.newPage()
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    await page.goto(inviteURL, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await byId('nickname').fill('李四')
    await byId('join-button').click()
    await page.locator('#result:not(.hidden)').waitFor({ timeout: pageMs })
    await page.getByText('这台设备之前领过,已为你找回原来的 key。').waitFor({ timeout: pageMs })
    assert.equal((await byId('r-key').innerText()).trim(), key)
    assert.equal(await c.sql(`SELECT joins FROM team_links WHERE code = '${link.code}'`), '1')
    await page.screenshot({ path: path.join(shots, 'zh-reclaimed.png'), fullPage: true })
  })
  await c.child.stop(30_000)
}))
