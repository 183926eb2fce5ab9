// The main flow of each page in headless Chromium against the real program over its web shell,
// driven only through what a user sees and clicks: a preset picked from a tab other than the
// first, a tool-to-channel mapping created from an empty one, a daily budget set and its wall
// shown, the upstream proxy saved and shown again after a reload, and a tool's configuration
// restored from a snapshot. Then every page in both languages is photographed (into
// KAVRA_TEST_ARTIFACTS when set) and checked for raw JSON on screen.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test pages_flow.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, pickOption, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000
const codexBefore = 'model = "before-snapshot"\n'
const codexAfter = 'model = "edited-later"\n'

// The navigation labels in both languages, in menu order.
const pages = [
  ['系统', 'System'],
  ['服务商', 'Providers'],
  ['网络与诊断', 'Network'],
  ['接入应用', 'Apps'],
  ['配置安全', 'Config safety'],
  ['模型检查', 'Model checks'],
  ['工具', 'Tools'],
  ['网关', 'Gateway'],
  ['渠道', 'Channels'],
  ['用量', 'Usage'],
  ['余额', 'Balances'],
  ['数据防泄漏', 'DLP'],
  ['会话', 'Conversations'],
  ['实时', 'Live'],
  ['干预洞察', 'Insights'],
  ['交付车道', 'Delivery'],
  ['白标打包', 'White label'],
]

test('each page does its main job, and every page reads well in both languages', async () => {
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

  const { child, url, tmp, env } = await startProgram(bin, cleanups, {}, 30_000, async ({ env }) => {
    await mkdir(path.join(env.HOME, '.codex'), { recursive: true })
    await writeFile(path.join(env.HOME, '.codex', 'config.toml'), codexBefore)
  })
  const codexFile = path.join(env.HOME, '.codex', 'config.toml')

  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const nav = (label) => page.locator('[data-testid="nav"]').getByText(label, { exact: true }).click({ timeout: pageMs })
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}${explain()}`)
    }
  }

  // Calls to the back-end still on their way; a page is looked at once they have all come back.
  let inFlight = 0
  const isRPC = (r) => new URL(r.url()).pathname === '/rpc'
  page.on('request', (r) => isRPC(r) && inFlight++)
  page.on('requestfinished', (r) => isRPC(r) && inFlight--)
  page.on('requestfailed', (r) => isRPC(r) && inFlight--)

  const opened = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, `opening the link: status ${opened?.status()}${explain()}`)

  await step('a preset from a tab other than the first', async () => {
    await nav('服务商')
    const tabs = testid('preset-tabs')
    await tabs.getByText('国内', { exact: true }).click({ timeout: pageMs })
    const box = await tabs.getByText('国内', { exact: true }).boundingBox()
    assert.ok(box && box.width > 10 && box.height > 10, `the tab label is not visible: ${JSON.stringify(box)}`)
    const use = page.locator('[data-testid^="preset-use-"]').first()
    await use.waitFor({ timeout: pageMs })
    const presetName = (await page.locator('[data-testid^="preset-"] .name').first().textContent()).trim().split(/\s+/)[0]
    await use.click()
    await testid('form-key').locator('input').fill('sk-preset-key-5678')
    await testid('form-save').click()
    await testid('custom-providers').getByText(presetName, { exact: false }).first().waitFor({ timeout: pageMs })
  })

  await step('a mapping created from an empty one', async () => {
    await nav('渠道')
    await testid('mapping-empty').waitFor({ timeout: pageMs })
    await testid('channels-add').click()
    await testid('channel-name').locator('input').fill('Mapped channel')
    await testid('channel-url').locator('input').fill('http://127.0.0.1:9')
    await testid('channel-key').locator('input').fill('sk-mapped-0042')
    await testid('channel-save').click()
    await page.locator('[data-testid="channels-table"] tbody tr', { hasText: 'Mapped channel' }).waitFor({ timeout: pageMs })
    await testid('mapping-new-tool').fill('codex')
    await testid('mapping-new-channel').selectOption({ label: 'Mapped channel' })
    await testid('mapping-add').click()
    await testid('mapping-row-codex').waitFor({ timeout: pageMs })
    // Still there when the page is opened again.
    await page.reload({ waitUntil: 'domcontentloaded' })
    await nav('渠道')
    const select = testid('mapping-codex')
    await select.waitFor({ timeout: pageMs })
    assert.equal(await select.locator('option:checked').textContent(), 'Mapped channel')
  })

  await step('a daily budget and its wall', async () => {
    await nav('用量')
    await testid('usage-no-budget').waitFor({ timeout: pageMs })
    await testid('budget-enabled').click()
    await testid('budget-currency').getByText('人民币 ¥').click()
    await testid('budget-amount-daily').locator('input').fill('5')
    await testid('budget-amount-daily').locator('input').blur()
    await testid('budget-save').click()
    const wall = testid('budget-daily')
    await wall.waitFor({ timeout: pageMs })
    assert.match(await wall.textContent(), /今日: ¥0\.00 \/ ¥5\.00/)
  })

  await step('the upstream proxy saved and loaded again', async () => {
    await nav('网络与诊断')
    const toggle = testid('proxy-enabled')
    await toggle.waitFor({ timeout: pageMs })
    assert.equal(await toggle.getAttribute('aria-checked'), 'false', 'the proxy switch starts on')
    await toggle.click()
    await testid('proxy-url').locator('input').fill('http://127.0.0.1:3128')
    await testid('proxy-noproxy').locator('input').fill('intranet.example')
    await testid('proxy-save').click()
    await testid('proxy-save-note').waitFor({ timeout: pageMs })
    await page.reload({ waitUntil: 'domcontentloaded' })
    await nav('网络与诊断')
    await until('the saved proxy', async () => (await testid('proxy-url').locator('input').inputValue()) === 'http://127.0.0.1:3128', pageMs, 100)
    assert.equal(await testid('proxy-noproxy').locator('input').inputValue(), 'intranet.example')
    assert.equal(await testid('proxy-enabled').getAttribute('aria-checked'), 'true')
  })

  await step('a snapshot restored', async () => {
    await nav('配置安全')
    await pickOption(page, testid('snapshot-tool'), /^codex$/, pageMs)
    await testid('snapshot-take').click()
    await testid('snapshot-diff').first().waitFor({ timeout: pageMs })
    await writeFile(codexFile, codexAfter)
    await testid('snapshot-diff').first().click()
    await testid('snapshot-diff-text').getByText('edited-later', { exact: false }).waitFor({ timeout: pageMs })
    await testid('snapshot-restore').first().click()
    await testid('snapshot-note').waitFor({ timeout: pageMs })
    assert.equal(await readFile(codexFile, 'utf8'), codexBefore)
  })

  await step('every page in both languages', async () => {
    const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'pages') : path.join(tmp, 'shots')
    await mkdir(shots, { recursive: true })
    // The page scrolls inside its layout; a tall window shows each page whole.
    await page.setViewportSize({ width: 1280, height: 2600 })
    for (const [li, langName] of ['zh', 'en'].entries()) {
      if (li === 1) await testid('lang-toggle').click()
      for (const labels of pages) {
        await nav(labels[li])
        await testid('page-title').getByText(labels[li], { exact: true }).waitFor({ timeout: pageMs })
        // Let the page's first loads land before looking.
        await until(`${labels[1]} settled`, async () => inFlight === 0 && (await page.locator('.n-spin').count()) === 0, pageMs, 100)
        const text = await page.locator('main, .n-layout-content').first().innerText()
        assert.ok(!/\{"|"\s*:\s*[\[{"\d]/.test(text), `${labels[1]} (${langName}) shows raw JSON:\n${text.slice(0, 2000)}`)
        await page.screenshot({ path: path.join(shots, `${langName}-${labels[1].toLowerCase().replace(/\s+/g, '-')}.png`) })
      }
    }
  })

  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
