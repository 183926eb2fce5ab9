// The hub console's reports of the real program over the web shell's /rpc, in UTC+8, against
// the loopback fake hub: daily usage per local date with the window the hub is asked for, a date
// that is no date, own logs, governance in four requests, presets without a token (also with only
// a white-label build's locked hub), and the audit CSV export: three pages from the hub's cursor
// into the file the dialog answer names, a formula defused, and a cancelled dialog writing nothing.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hub_reports_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'
import { startFakeHub } from './fake_hub.mjs'

const exitMs = 15_000
const token = 'raw-admin-token-52c1'
const zone = { TZ: 'Asia/Shanghai' }

test('hub reports over /rpc: usage per local date, logs, governance, presets and the audit export', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

const lines = (reqs) => reqs.map((r) => `${r.method} ${r.path}${r.query ? '?' + r.query : ''}`)
const header = 'id,tenant_id,timestamp,actor_type,actor_id,action,resource,resource_id,ip,request_id,retention_until,details,prev_hash,row_hash'

async function run(cleanups) {
  const bin = requireProgram()
  const hub = await startFakeHub(cleanups)
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-hub-reports-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const csv = path.join(work, 'exports', 'audit.csv')
  await mkdir(path.dirname(csv))
  const dialogs = path.join(work, 'dialogs.json')
  // The first export saves, the second is cancelled.
  await writeFile(dialogs, JSON.stringify([csv, null]))

  const prog = await startProgram(bin, cleanups, { ...zone, KAVRA_SHELL_DIALOGS: dialogs })
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  await rpc('SaveHubEndpoint', hub.url, token, '', '')

  // 1. Daily usage: the two local days whole, one entry per local date.
  await hub.clear()
  const days = await rpc('HubGetQuotaDates', '2025-01-01', '2025-01-02')
  assert.deepEqual(lines(await hub.requests()), ['GET /api/data/?end_timestamp=1735833599&start_timestamp=1735660800'])
  assert.deepEqual(days, [
    { date: '2025-01-01', quota: 350, request_count: 4, token_count: 1300, model_usage: { 'gpt-4o': 3 } },
    { date: '2025-01-02', quota: 200, request_count: 2, token_count: 800, model_usage: { 'claude-3': 2 } },
  ])
  await assert.rejects(rpc('HubGetQuotaDates', '2025-13-01', '2025-01-02'), {
    message: 'HubGetQuotaDates: 起始日期格式应为 YYYY-MM-DD："2025-13-01"',
  })

  // 2. Own logs ask the own path with no query; governance is four requests for the window.
  await hub.clear()
  const mine = await rpc('HubListLogs', { OnlyMine: true })
  assert.deepEqual(lines(await hub.requests()), ['GET /api/log/self/'])
  assert.deepEqual(mine.items.map((e) => e.username), ['root', 'root'])
  await hub.clear()
  const gov = await rpc('HubGetGovernanceAnalytics', 24)
  assert.deepEqual(lines(await hub.requests()), ['channels', 'latency', 'efficiency', 'fingerprints'].map((k) => `GET /api/v2/admin/governance/${k}?hours=24`))
  assert.equal(gov.hours, 24)
  assert.equal(gov.channels[0].channel_name, 'openai-main')

  // 3. Presets go without the admin token.
  await hub.clear()
  const presets = await rpc('HubListDeckPresets')
  assert.deepEqual(presets.map((p) => p.id), ['p-claude', 'p-gpt'])
  const [asked] = await hub.requests()
  assert.equal(asked.path, '/api/v2/deck/presets')
  assert.equal(asked.authorization, null)

  // 4. The audit export: three pages, the first without a cursor, into the answered file.
  await hub.mode({ audit_rows: 2500, audit_details: { 7: '=HYPERLINK("http://x.example.test","open")' } })
  await hub.clear()
  const exported = await rpc('HubExportAuditEvents', {})
  assert.deepEqual(exported, { path: csv, rows: 2500, truncated: false, nextCursor: 0 })
  assert.deepEqual(lines(await hub.requests()), [
    'GET /api/v2/admin/audit/export?format=json&limit=1000',
    'GET /api/v2/admin/audit/export?cursor=1000&format=json&limit=1000',
    'GET /api/v2/admin/audit/export?cursor=2000&format=json&limit=1000',
  ])
  const rows = (await readFile(csv, 'utf8')).split('\n')
  assert.equal(rows.pop(), '')
  assert.equal(rows.length, 2501)
  assert.equal(rows[0], header)
  assert.equal(rows[7], `7,ten_1,1735689607,user,2,token.create,token,7,10.0.0.1,req-7,1767225600,"'=HYPERLINK(""http://x.example.test"",""open"")",h6,h7`)
  assert.match(rows[2500], /^2500,/)

  // A cancelled dialog: path "" and nothing written.
  await rm(csv)
  const cancelled = await rpc('HubExportAuditEvents', {})
  assert.deepEqual(cancelled, { path: '', rows: 0, truncated: false, nextCursor: 0 })
  assert.equal(existsSync(csv), false)
  assert.equal((await prog.child.stop(exitMs))?.code, 0)

  // 5. A white-label build with only its locked hub: the presets, and nothing else, work.
  const locked = await startProgram(bin, cleanups, zone, 30_000, async ({ dataDir }) => {
    await mkdir(dataDir, { recursive: true })
    await writeFile(path.join(dataDir, 'app-settings.json'), JSON.stringify({ schemaVersion: 1, appMode: 'enduser', lockedHubUrl: hub.url }))
  })
  const rpc2 = shellRPC(locked.url, locked.env.KAVRA_SHELL_TOKEN)
  await hub.clear()
  assert.deepEqual((await rpc2('HubListDeckPresets')).map((p) => p.id), ['p-claude', 'p-gpt'])
  await assert.rejects(rpc2('HubListTenants'), /HubListTenants: Hub 地址未配置/)
  const reqs = await hub.requests()
  assert.deepEqual(lines(reqs), ['GET /api/v2/deck/presets'])
  assert.equal(reqs[0].authorization, null)
  assert.equal((await locked.child.stop(exitMs))?.code, 0)
}
