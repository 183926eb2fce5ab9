// The Hub console's report tabs of the real program in headless Chromium against the loopback
// fake hub, program, browser and test all in UTC+8: the overview shows the hub's totals and
// today's usage, the daily usage chart shows the two days the hub has rows for, and the audit
// export writes the file the dialogs answer names. Then a copy with only a locked hub and no
// admin token lists the hub's presets, once the hub is saved its audit export arrives through
// the web shell's download, and in English every report tab reads English.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hub_reports_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { startFakeHub } from './fake_hub.mjs'
import { pageOffences, visibleText } from './page_text.mjs'

// The program, Chromium and this test count their days alike.
process.env.TZ = 'Asia/Shanghai'

const pageMs = 60_000
const exitMs = 15_000
const header = 'id,tenant_id,timestamp,actor_type,actor_id,action,resource,resource_id,ip,request_id,retention_until,details,prev_hash,row_hash'

test('hub console reports: overview, daily usage chart, audit export to the dialog file and as a download', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

function localDate(back) {
  const now = new Date()
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back)
  const two = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
}

async function csvRows(file) {
  const rows = (await readFile(file, 'utf8')).split('\n')
  assert.equal(rows.pop(), '')
  return rows
}

async function run(cleanups) {
  const bin = requireProgram()
  const hub = await startFakeHub(cleanups)
  // Usage rows at the end of the asked window (today) and a day before it, so the overview's
  // today and the chart's last two days hold them whenever the test runs.
  await hub.mode({
    quota_rows: [
      { model_name: 'gpt-4o', days_before_end: 0, token_used: 1600, count: 4, quota: 400 },
      { model_name: 'claude-3', days_before_end: 1, token_used: 500, count: 2, quota: 150 },
    ],
    audit_rows: 2500,
    audit_details: { 7: '=1+2' },
  })
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-hub-page-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const csv = path.join(work, 'audit.csv')
  const dialogs = path.join(work, 'dialogs.json')
  await writeFile(dialogs, JSON.stringify([csv]))

  const prog = await startProgram(bin, cleanups, { KAVRA_SHELL_DIALOGS: dialogs })
  cleanups.push(() => prog.child.stop(exitMs))
  await shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)('SaveHubEndpoint', hub.url, 'page-admin-token', '', '')

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  let current = prog
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${current.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const text = async (id, want) =>
    until(`${id} reads ${want}`, async () => want.test((await testid(id).textContent({ timeout: pageMs })) ?? ''), pageMs).catch((e) =>
      assert.fail(e.message + explain()),
    )
  const openConsole = async (url) => {
    const opened = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(opened?.status(), 200, explain())
    await testid('nav').getByText('Hub 控制台', { exact: true }).click({ timeout: pageMs })
    await testid('page-title').getByText('Hub 控制台', { exact: true }).waitFor({ timeout: pageMs })
  }
  const tab = (name) => clickWhenReady(testid('hub-console-tabs').locator(`.n-tabs-tab[data-name="${name}"]`))

  // The overview: the hub's totals and today's usage.
  await openConsole(prog.url)
  await text('dash-users', /^3$/)
  await text('dash-channels', /^3$/)
  await text('dash-tokens', /^3$/)
  await text('dash-today-requests', /^4$/)
  await text('dash-today-quota', /^400$/)
  await text('dash-today-tokens', /^1,?600$/)

  // Daily usage: the last seven local days asked for, the two with rows drawn.
  await hub.clear()
  await tab('usage')
  await testid(`usage-day-${localDate(0)}`).waitFor({ timeout: pageMs })
  await testid(`usage-day-${localDate(1)}`).waitFor({ timeout: pageMs })
  assert.equal(await page.locator('[data-testid^="usage-day-"]').count(), 2)
  const asked = (await hub.requests()).find((r) => r.path === '/api/data/')
  const start = Number(new URLSearchParams(asked.query).get('start_timestamp'))
  assert.equal(start, new Date(`${localDate(6)}T00:00:00+08:00`).getTime() / 1000)
  assert.match(await testid(`usage-day-${localDate(0)}`).textContent(), /^4/)

  // The audit export into the file the dialogs answer names.
  await tab('audit')
  await testid('audit-table').waitFor({ timeout: pageMs })
  await clickWhenReady(testid('audit-export'))
  await text('audit-export-path', new RegExp(`^${csv.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`))
  let rows = await csvRows(csv)
  assert.equal(rows.length, 2501)
  assert.equal(rows[0], header)
  assert.match(rows[7], /^7,.*,'=1\+2,h6,h7$/)
  assert.equal((await prog.child.stop(exitMs))?.code, 0)

  // A copy with only a locked hub: the presets tab lists the hub's presets, asked without a token.
  // (Written once it runs, as settings are read afresh: a file found at the first start reads as
  // an upgrade, whose summary would cover the page.)
  const locked = await startProgram(bin, cleanups)
  current = locked
  cleanups.push(() => locked.child.stop(exitMs))
  await writeFile(path.join(locked.env.APPDATA, 'kavra-deck', 'app-settings.json'),
    JSON.stringify({ schemaVersion: 1, appMode: 'reseller', lockedHubUrl: hub.url }))
  await hub.clear()
  await openConsole(locked.url)
  await testid('hub-missing').waitFor({ timeout: pageMs })
  await tab('presets')
  await testid('preset-p-claude').getByText('Claude via the hub', { exact: true }).waitFor({ timeout: pageMs })
  await testid('preset-p-gpt').waitFor({ timeout: pageMs })
  const presets = (await hub.requests()).filter((r) => r.path === '/api/v2/deck/presets')
  assert.equal(presets.length, 1)
  assert.equal(presets[0].authorization, null)

  // With the hub saved, the export reaches the browser as a download.
  await shellRPC(locked.url, locked.env.KAVRA_SHELL_TOKEN)('SaveHubEndpoint', hub.url, 'page-admin-token', '', '')
  await tab('audit')
  await testid('audit-table').waitFor({ timeout: pageMs })
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: pageMs }), clickWhenReady(testid('audit-export'))])
  assert.equal(download.suggestedFilename(), 'audit-events.csv')
  const saved = path.join(work, 'downloaded.csv')
  await download.saveAs(saved)
  rows = await csvRows(saved)
  assert.equal(rows.length, 2501)
  assert.equal(rows[0], header)
  await testid('audit-export-done').waitFor({ timeout: pageMs })

  // In English every report tab speaks English, with times in the user's zone.
  await testid('lang-toggle').click()
  await testid('nav').getByText('Hub console', { exact: true }).waitFor({ timeout: pageMs })
  const shows = {
    dashboard: 'dash-users', usage: 'usage-chart', logs: 'logs-table', wallet: 'wallet-transactions', tenants: 'tenants-table',
    mappings: 'mappings-table', governance: 'governance-fingerprints', audit: 'audit-table', sync: 'sync-jobs', presets: 'preset-p-gpt',
  }
  for (const [name, id] of Object.entries(shows)) {
    await tab(name)
    await testid(id).waitFor({ timeout: pageMs })
    const offences = pageOffences(await visibleText(page, '.n-layout-content', 'en'), 'en')
    assert.deepEqual(offences, [], `the ${name} tab in English${explain()}`)
  }
  assert.deepEqual(pageLog, [], explain())
}
