// Every page of the real program in headless Chromium, with something on it to show: a channel to
// a loopback fake upstream, a served request and one a DLP rule blocked, an update check that
// could not reach the release feed, the diagnostics report against an upstream answering 404, a
// test notice the desktop could not show, the folder menu's preview and what notices write.
// In Chinese the offline check says it failed; in English each page is photographed and its text
// checked: no Chinese outside user data, no raw keys of the program, no ISO timestamps; in both,
// nothing of Windows (winget, registry keys, drive paths, .exe files).
//
// SWEEP_SHARD=k/n visits only every n-th page from the k-th on (each shard starts a program of
// its own), so the pages can be swept by several runs side by side; unset, it is every page.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test english_sweep.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { freePort } from './gateway_harness.mjs'
import { pageOffences, visibleText } from './page_text.mjs'

const pageMs = 60_000
const exitMs = 15_000
const [shard, shards] = (process.env.SWEEP_SHARD || '0/1').split('/').map(Number)
assert.ok(shards >= 1 && shard >= 0 && shard < shards, `SWEEP_SHARD=${process.env.SWEEP_SHARD} is no k/n`)
const mine = (labels) => labels.filter((_, i) => i % shards === shard)

test('every page in English speaks English, and statuses say what happened', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

// Chat answers for the channel; the root answers 404, as an address that is no API does.
async function fakeUpstream(cleanups) {
  const server = createServer((req, res) => {
    req.resume()
    req.on('end', () => {
      if (req.method === 'POST' && req.url.endsWith('/chat/completions')) {
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end(JSON.stringify({
          id: 'c1', object: 'chat.completion', model: 'm-sweep',
          choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 9, completion_tokens: 3, total_tokens: 12 },
        }))
        return
      }
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not here')
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return `http://127.0.0.1:${server.address().port}`
}

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const artifacts = path.join(process.env.KAVRA_TEST_ARTIFACTS || path.join(path.dirname(bin), 'test-artifacts'), 'english-sweep')
  await mkdir(artifacts, { recursive: true })
  const upstream = await fakeUpstream(cleanups)
  const { child, url, tmp, env } = await startProgram(bin, cleanups)
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)

  // The state the pages show.
  await rpc('SaveProxySettings', { apiEndpoint: upstream, apiKey: 'sk-sweep-upstream' })
  await rpc('SaveRelayEndpoint', { name: 'Sweep channel', kind: 'custom', url: upstream, apiKey: 'sk-sweep-channel' })
  const port = await freePort()
  await rpc('SaveGatewayConfig', { port })
  await rpc('StartGateway')
  const app = await rpc('RegisterApp', 'Sweep', '', '')
  const ask = (content) =>
    fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${app.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'm-sweep', messages: [{ role: 'user', content }] }),
    })
  assert.equal((await ask('hello')).status, 200)
  assert.equal((await ask('-----BEGIN PRIVATE KEY-----')).status, 451)
  await rpc('RunUpdateCheckNow')
  // Desktop notices on where no desktop can show them: the test notice is kept, and it failed.
  await rpc('SaveDesktopNotifyConfig', { enabled: true })
  await assert.rejects(rpc('TestNotify'))
  assert.equal((await rpc('GetRecentNotifications')).length, 1)

  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const nav = testid('nav')
  const opened = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await nav.waitFor({ timeout: pageMs })

  // In Chinese: an offline check is a failure, not "已是最新".
  await nav.getByText('更新', { exact: true }).click({ timeout: pageMs })
  const deck = testid('updates-state-deck')
  await deck.waitFor({ timeout: pageMs })
  assert.equal((await deck.textContent())?.trim(), '检查失败（离线）', explain())
  assert.doesNotMatch((await testid('updates-results').textContent()) ?? '', /已是最新/)

  // Every page the navigation leads to: the items of each group and those outside any group
  // (Home); a group's own header is no page.
  const pageLabels = () =>
    nav.locator('.n-menu-item-content:not(.n-menu-item-content--collapsed)').evaluateAll((items) =>
      items.filter((el) => !el.closest('.n-submenu') || el.closest('.n-submenu-children'))
        .map((el) => el.querySelector('.n-menu-item-content-header')?.textContent?.trim() ?? '')
        .filter(Boolean))
  const offences = []
  const open = async (label) => {
    await nav.getByText(label, { exact: true }).click({ timeout: pageMs })
    await testid('page-title').getByText(label, { exact: true }).waitFor({ timeout: pageMs })
    // What the page reads on entry: its calls settle, no fixed wait on a result.
    await page.waitForLoadState('networkidle', { timeout: 10_000 }).catch(() => {})
  }
  // What a page shows only once asked: the folder menu's files, what notices write.
  const unfold = async (label) => {
    if (label === '系统' || label === 'System') {
      await testid('shellmenu-preview').click({ timeout: pageMs })
      await testid('shellmenu-changes').waitFor({ timeout: pageMs })
    }
    if (label === '通知' || label === 'Notifications') {
      await page.locator('details:has([data-testid="desktop-writes"])').evaluate((d) => (d.open = true), null, { timeout: pageMs })
      await testid('notify-recent-item').first().waitFor({ timeout: pageMs })
    }
  }
  const check = async (label, lang) => {
    // A page whose text could not be read would pass every rule; one still loading shows none yet.
    let text = ''
    await until(`${label} shows its text`, async () => (text = await visibleText(page, undefined, lang)).trim() !== '', pageMs)
      .catch((e) => assert.fail(e.message + explain()))
    for (const o of pageOffences(text, lang)) offences.push(`${lang} ${label}: ${o}`)
    return text
  }

  // In Chinese too, keys are words and times local ones.
  const zhLabels = await pageLabels()
  assert.ok(zhLabels.length >= 30 && zhLabels.includes('首页'), `the navigation lists ${zhLabels.join(', ')}`)
  for (const label of mine(zhLabels)) {
    await open(label)
    await unfold(label)
    await check(label, 'zh')
  }

  // The window's switch turns the whole program to English, the saved setting with it.
  await testid('lang-toggle').click()
  await nav.getByText('Updates', { exact: true }).waitFor({ timeout: pageMs })
  const labels = await pageLabels()
  assert.ok(labels.length === zhLabels.length && labels.includes('Home'), `the navigation lists ${labels.join(', ')}`)

  for (const label of mine(labels)) {
    await open(label)
    await unfold(label)
    if (label === 'Network') {
      await testid('report-run').click()
      const upstreamRow = testid('report-table').locator('tbody tr', { hasText: 'Upstream API' })
      await upstreamRow.waitFor({ timeout: pageMs })
      const row = (await upstreamRow.textContent()) ?? ''
      assert.match(row, /HTTP 404/, row)
      assert.doesNotMatch(row, /\bOK\b/, `a 404 upstream shown as OK: ${row}`)
    }
    if (label === 'Updates') {
      assert.equal((await testid('updates-state-deck').textContent())?.trim(), 'Check failed (offline)')
    }
    if (label === 'Usage') {
      await until('the blocked request counted apart', async () => /1 more blocked/.test((await testid('usage-today').textContent()) ?? ''), pageMs)
        .catch(async (e) => {
          await page.evaluate(() => document.querySelectorAll('details').forEach((d) => (d.open = true)))
          assert.fail(`${e.message}\n--- the page says ---\n${await visibleText(page)}${explain()}`)
        })
      assert.match((await testid('usage-today').textContent()) ?? '', /Today 1 request,/)
    }
    // The content scrolls inside the window: a window as tall as the content shows all of it.
    const viewport = page.viewportSize()
    const tall = await page.evaluate(() => {
      const el = document.querySelector('.n-layout-content .n-layout-scroll-container') ?? document.querySelector('.n-layout-content')
      return el ? el.scrollHeight + 80 : 0
    })
    if (viewport && tall > viewport.height) await page.setViewportSize({ width: viewport.width, height: Math.min(tall, 8000) })
    await page.screenshot({ path: path.join(artifacts, `${label.replace(/[^A-Za-z0-9]+/g, '-').toLowerCase()}.png`) })
    if (viewport) await page.setViewportSize(viewport)
    const text = await check(label, 'en')
    await writeFile(path.join(artifacts, `${label.replace(/[^A-Za-z0-9]+/g, '-').toLowerCase()}.txt`), text)
  }
  assert.deepEqual(offences, [], `Pages that break the rules:\n${offences.join('\n')}${explain()}`)

  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
