// The intervention insights of the real program over a home holding hand-made Claude Code
// transcripts dated relative to today in a zone east of UTC: the view off, the switch refused
// under the white-label lock, switched on from the Insights page in headless Chromium (14 bars),
// then the 14 days over /rpc with each count on its local day, the snapshot file, and the
// larger stored counts kept once a transcript is gone.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test insights.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
// Nine hours east of UTC, no clock changes: local midnight is 15:00 UTC of the day before.
const zone = 'JST-9'
const offsetMs = 9 * 3600_000
const locked = '白标版本不能开启干预指标,请使用个人版,或联系你的经销商 / the intervention metrics cannot be enabled in a white-label build'

const localDay = (ms) => new Date(ms + offsetMs).toISOString().slice(0, 10)
// The instant of hh:mm local time, `back` local days before today.
function localAt(back, hh, mm) {
  const today = localDay(Date.now())
  const midnightUTC = Date.parse(`${today}T00:00:00Z`) - offsetMs
  return new Date(midnightUTC - back * 86_400_000 + (hh * 60 + mm) * 60_000).toISOString()
}

const line = (obj) => JSON.stringify(obj) + '\n'
const toolUse = (ts, id) =>
  line({ type: 'assistant', timestamp: ts, message: { id, role: 'assistant', content: [{ type: 'tool_use', name: 'Bash', input: {} }] } })
const toolError = (ts) =>
  line({ type: 'user', ...(ts ? { timestamp: ts } : {}), message: { content: [{ type: 'tool_result', is_error: true, content: 'exit status 1' }] } })
const rejection = (ts) =>
  line({ type: 'user', timestamp: ts, message: { content: [{ type: 'tool_result', is_error: true, content: "The user doesn't want to proceed with this tool use." }] } })
const interrupt = (ts) => line({ type: 'user', timestamp: ts, message: { content: '[Request interrupted by user]' } })

test('intervention insights over /rpc and on the Insights page', async () => {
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
  const prog = await startProgram(bin, cleanups, { TZ: zone })
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const dataDir = path.join(prog.env.APPDATA, 'kavra-deck')
  const indexFile = path.join(dataDir, 'conversation-index.json')
  await until('the start-up rebuild', async () => existsSync(indexFile), 20_000)

  const projects = path.join(prog.env.HOME, '.claude', 'projects')
  // Yesterday 00:30 local is still the day before yesterday in UTC.
  const yesterdayEarly = localAt(1, 0, 30)
  assert.notEqual(yesterdayEarly.slice(0, 10), localDay(Date.parse(yesterdayEarly)))
  await mkdir(path.join(projects, '-work-a'), { recursive: true })
  await writeFile(path.join(projects, '-work-a', 'a1.jsonl'),
    interrupt(yesterdayEarly) + toolUse(localAt(0, 0, 20), 'm1') + toolError(null) + rejection(localAt(0, 0, 21)))
  const fiveDaysAgo = localAt(5, 12, 0)
  await mkdir(path.join(projects, '-work-b'), { recursive: true })
  await writeFile(path.join(projects, '-work-b', 'b1.jsonl'),
    toolUse(fiveDaysAgo, 'm2') + toolError(localAt(5, 12, 1)) + toolError(localAt(5, 12, 2)))
  const reindexed = await rpc('ReindexConversations')
  assert.equal(reindexed.added, 2, JSON.stringify(reindexed))

  // Off: an empty view and no snapshot.
  const off = await rpc('InsightWeek', 'en')
  assert.equal(off.enabled, false)
  assert.deepEqual(off.days, [])
  assert.deepEqual(off.trend.metrics, [])
  assert.equal(off.lang, 'en')
  assert.equal(existsSync(path.join(dataDir, 'insight-daily.json')), false)

  // The white-label lock refuses turning it on and writes nothing.
  const settingsFile = path.join(dataDir, 'app-settings.json')
  const settings = existsSync(settingsFile) ? JSON.parse(await readFile(settingsFile, 'utf8')) : {}
  await writeFile(settingsFile, JSON.stringify({ ...settings, appMode: 'enduser', lockedHubUrl: 'https://hub.example.invalid' }))
  await assert.rejects(rpc('InsightSetConfig', true), (e) => {
    assert.equal(e.message, `InsightSetConfig: ${locked}`)
    return true
  })
  assert.equal(existsSync(path.join(dataDir, 'insight.json')), false)
  await writeFile(settingsFile, JSON.stringify({ ...settings, appMode: 'personal', lockedHubUrl: '' }))
  assert.deepEqual(await rpc('InsightGetConfig'), { enabled: false })

  // The page: the switch turns it on and the chart shows 14 days.
  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const nav = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, explain())
  await page.locator('[data-testid="nav"]').getByText('干预洞察', { exact: true }).click({ timeout: pageMs })
  await page.locator('[data-testid="insights-off"]').waitFor({ timeout: pageMs })
  await clickWhenReady(page.locator('[data-testid="insights-switch"]'), pageMs)
  const bars = page.locator('[data-testid="insights-bar"]')
  await until('14 bars', async () => (await bars.count()) === 14, pageMs).catch((e) => assert.fail(e.message + explain()))
  assert.equal(await bars.last().getAttribute('data-date'), localDay(Date.now()))
  assert.equal(await bars.last().locator('[data-series="toolRejects"]').getAttribute('data-count'), '1')
  assert.deepEqual(JSON.parse(await readFile(path.join(dataDir, 'insight.json'), 'utf8')), { enabled: true })
  // The page follows the window's language; it has no picker of its own.
  assert.equal(await page.locator('[data-testid="insights-lang"]').count(), 0)
  await page.locator('[data-testid="lang-toggle"]').click()
  await until('the English texts', async () => /Interrupt rate/.test(await page.locator('[data-testid="insights-metrics"]').textContent()), pageMs)
    .catch((e) => assert.fail(e.message + explain()))

  // Over /rpc: 14 days ending today, oldest first, each count on its local day.
  const view = await rpc('InsightWeek', 'en')
  assert.equal(view.enabled, true)
  assert.equal(view.supported, true)
  assert.equal(view.lang, 'en')
  assert.equal(view.days.length, 14)
  const want = [...Array(14).keys()].map((k) => localDay(Date.now() - (13 - k) * 86_400_000))
  assert.deepEqual(view.days.map((d) => d.date), want)
  const day = (v, date) => v.days.find((d) => d.date === date)
  const today = day(view, localDay(Date.now()))
  assert.equal(today.turns, 1)
  assert.equal(today.toolCalls, 1)
  assert.equal(today.toolErrors, 1)
  assert.equal(today.toolRejects, 1)
  assert.equal(day(view, localDay(Date.parse(yesterdayEarly))).interrupts, 1)
  const five = day(view, localDay(Date.parse(fiveDaysAgo)))
  assert.equal(five.toolErrors, 2)
  assert.equal(five.sessions, 1)
  assert.equal(view.trend.current.toolErrors, 3)
  assert.equal(view.trend.metrics.length, 6)
  assert.equal(view.trend.metrics[1].key, 'reject_rate')
  assert.equal(view.trend.metrics[1].current, 0.5)
  assert.equal(view.trend.metrics[1].previous, null)

  const snapshot = JSON.parse(await readFile(path.join(dataDir, 'insight-daily.json'), 'utf8'))
  assert.equal(snapshot.version, 1)
  assert.deepEqual(snapshot.days.map((d) => d.date), [localDay(Date.parse(fiveDaysAgo)), localDay(Date.parse(yesterdayEarly)), localDay(Date.now())])

  // The transcript of five days ago goes: the stored, larger counts stay.
  await rm(path.join(projects, '-work-b'), { recursive: true })
  assert.equal((await rpc('ReindexConversations')).removed, 1)
  const later = await rpc('InsightWeek', 'en')
  assert.equal(day(later, localDay(Date.parse(fiveDaysAgo))).toolErrors, 2)
  assert.equal(day(later, localDay(Date.now())).toolRejects, 1)
}
