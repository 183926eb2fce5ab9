// The browser-extension panel of the Download centre in headless Chromium against the real
// program: a RavoZizu folder in the local data folder blocks the takeover, and the panel shows
// the four browsers with their state and the block message; without one the takeover panel
// previews, applies, shows every browser taken over, and restores.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test downloads_nmh_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { openBrowser, requireProgram, runCleanups, startProgram } from './harness.mjs'

const pageMs = 90_000

test('download centre: the browser panel with a stand-alone RavoZizu folder', async () => {
  const cleanups = []
  try {
    const prepare = async ({ tmp, env }) => {
      const local = path.join(tmp, 'local')
      await mkdir(path.join(local, 'RavoZizu'), { recursive: true })
      env.LOCALAPPDATA = local
    }
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
    cleanups.push(() => prog.child.stop(30_000))
    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)

    await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('下载中心', { exact: true }).click({ timeout: pageMs })
    await testid('dl-nmh-block').waitFor({ timeout: pageMs })
    assert.equal(
      (await testid('dl-nmh-block').innerText()).trim(),
      '浏览器扩展当前由 RavoZizu 接管；如需由 Deck 接管，请先卸载 RavoZizu。',
      explain(),
    )
    const labels = []
    for (const b of ['chrome', 'edge', 'firefox', 'chromium']) {
      const row = testid(`dl-nmh-row-${b}`)
      await row.waitFor({ timeout: pageMs })
      labels.push((await row.locator('td').first().innerText()).trim())
      assert.equal((await testid(`dl-nmh-state-${b}`).innerText()).trim(), '未接管', b)
      assert.match(await row.innerText(), /没有注册/, b)
    }
    assert.deepEqual(labels, ['Chrome', 'Edge', 'Firefox', 'Chromium'])
    assert.match(await testid('dl-nmh-signals').innerText(), /安装文件夹.*RavoZizu/s)
  } finally {
    await runCleanups(cleanups)
  }
})

test('download centre: the takeover previewed, applied and restored', async () => {
  const cleanups = []
  try {
    const prepare = async ({ tmp, env }) => {
      const local = path.join(tmp, 'local')
      await mkdir(local, { recursive: true })
      env.LOCALAPPDATA = local
    }
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
    cleanups.push(() => prog.child.stop(30_000))
    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    const browsers = ['chrome', 'edge', 'firefox', 'chromium']
    const states = async () => {
      const out = []
      for (const b of browsers) out.push((await testid(`dl-nmh-state-${b}`).innerText()).trim())
      return out
    }

    await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('下载中心', { exact: true }).click({ timeout: pageMs })
    await testid('dl-nmh-takeover').getByText('让浏览器把下载交给 Deck').waitFor({ timeout: pageMs })
    await testid('dl-nmh-preview').click({ timeout: pageMs })
    await testid('dl-nmh-plan').waitFor({ timeout: pageMs })
    for (const b of browsers) assert.match(await testid(`dl-nmh-plan-key-${b}`).innerText(), /（没有）.*com\.ravozizu\.nmh(\.firefox)?\.json/s, b)
    assert.match(await testid('dl-nmh-plan-file-sidecar').innerText(), /ravozizu_nmh\.relay\.json/)
    assert.equal((await testid('dl-nmh-plan-restart').innerText()).trim(), '需要重启下载引擎')

    await testid('dl-nmh-apply').click({ timeout: pageMs })
    await testid('dl-nmh-result-message').getByText('已启用浏览器扩展接管。').waitFor({ timeout: pageMs })
    assert.match(await testid('dl-nmh-result-changed').innerText(), /Chrome.*Edge.*Firefox.*Chromium/s, explain())
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-testid^="dl-nmh-state-"]')].every((e) => e.textContent.trim() === '由 Deck 接管'),
      null,
      { timeout: pageMs },
    )
    assert.deepEqual(await states(), browsers.map(() => '由 Deck 接管'))

    await testid('dl-nmh-restore').click({ timeout: pageMs })
    await testid('dl-nmh-result-message').getByText('已还原到启用之前的样子。').waitFor({ timeout: pageMs })
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-testid^="dl-nmh-state-"]')].every((e) => e.textContent.trim() === '未接管'),
      null,
      { timeout: pageMs },
    )
    assert.deepEqual(await states(), browsers.map(() => '未接管'), explain())
  } finally {
    await runCleanups(cleanups)
  }
})
