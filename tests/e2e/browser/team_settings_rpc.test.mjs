// The captain's team of the real program over the web shell's /rpc, with the loopback stand-in of
// the engine as its child: the first save and its row in deck.db, the refusals that store
// nothing, the budget kept in step with the engine (members' spending, a lower budget, the engine
// stopped, an engine set up anew), pausing by hand, and the end-user mode.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_settings_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { readFile, readdir, rm } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { requireProgram, runCleanups, shellRPC } from './harness.mjs'
import { startProgramWithEngine } from './team_harness.mjs'

const run = promisify(execFile)
const lockedText = '当前版本不提供小队长功能。下一步:如需组队共享,请安装 Kavra Deck 标准版'

test('team settings over /rpc: save, refusals, budget sync, pause, end-user mode', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await main(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function main(cleanups) {
  const prog = await startProgramWithEngine(requireProgram(), cleanups)
  const { engine, env } = prog
  const rpc = shellRPC(prog.url, env.KAVRA_SHELL_TOKEN)
  const dbPath = path.join(env.APPDATA, 'kavra-deck', 'deck.db')
  const sql = async (q) => (await run('sqlite3', ['-readonly', dbPath, q])).stdout.trim()
  const refused = async (settings) => {
    const err = await rpc('TeamSave', settings).then(() => null, (e) => e)
    assert.ok(err, `saved: ${JSON.stringify(settings)}`)
    return err.message.replace(/^TeamSave: /, '')
  }
  // The administrator's quota as the engine stand-in holds it.
  const rootQuota = async () =>
    Number((await run('sqlite3', ['-readonly', path.join(engine.dir, 'engine.db'), 'SELECT quota FROM users WHERE id = 1'])).stdout.trim())
  const manageCalls = async () => (await engine.requests()).filter((r) => r.path === '/api/user/manage').map((r) => JSON.parse(r.body))
  const auditText = async () => {
    const dir = path.join(env.APPDATA, 'kavra-deck', 'audit')
    const files = await readdir(dir).catch(() => [])
    let all = ''
    for (const f of files) all += await readFile(path.join(dir, f), 'utf8')
    return all
  }
  const auditEntries = async (op) => (await auditText()).split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.operation === op)

  // 1. Refusals with their texts, nothing stored.
  const name33 = '队'.repeat(33)
  assert.equal(await refused({ name: name33 }), '队名最多 32 个字。下一步:缩短队名后再保存')
  assert.equal(await refused({ name: '测试队', budgetUsd: -1 }), '金额必须是不小于 0 的数字。下一步:检查预算、每人额度与余额阈值')
  assert.equal(await refused({ name: '测试队', reach: 'byo', publicUrl: 'ftp://x' }),
    '自备隧道模式需要填写队员访问的公网地址(以 http:// 或 https:// 开头)。下一步:填好隧道地址再保存')
  assert.equal(await refused({ name: '测试队', reach: 'kavra' }), '官方中转(Kavra)还没开放。下一步:先选「局域网」「自备隧道」或「Tailscale 组网」')
  assert.equal(await refused({ name: '测试队', pack: { kind: 'Git', locator: 'https://h/r.git' } }),
    '团队资料包来源无效:资料包来源类型不认识。下一步:选 git 仓库或 https 快照')
  assert.equal(await sql('SELECT count(*) FROM team'), '0')

  // 2. The first save, the engine stopped: lan without a URL, the defaults, the audit entry.
  let team = await rpc('TeamSave', { name: '测试队', reach: '', publicUrl: 'http://x/', budgetUsd: 0 })
  assert.equal(team.reach, 'lan')
  assert.equal(team.publicUrl, '')
  assert.equal(await sql('SELECT count(*) || id FROM team'), '11')
  const [created, updated] = (await sql('SELECT created_at || char(10) || updated_at FROM team')).split('\n')
  assert.match(created, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$/)
  assert.match(updated, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$/)
  assert.equal(await sql("SELECT reach || '|' || public_url || '|' || default_models || '|' || min_balance_cny || '|' || min_balance_usd FROM team"),
    'lan||[]|5.0|1.0')
  assert.equal((await auditEntries('team.save')).length, 1)
  // The pack source alone: set, an unsafe one refused, cleared by a blank kind.
  await rpc('TeamSetPack', { kind: 'git', locator: 'git@host.example:org/pack.git', ref: 'main' })
  assert.deepEqual((await rpc('TeamOverview')).team.pack, { kind: 'git', locator: 'git@host.example:org/pack.git', ref: 'main' })
  assert.equal(await sql('SELECT pack_json FROM team'), '{"kind":"git","locator":"git@host.example:org/pack.git","ref":"main"}')
  await assert.rejects(rpc('TeamSetPack', { kind: 'http', locator: 'http://192.168.1.2/p.tar.gz', pubKey: 'a'.repeat(64) }),
    { message: 'TeamSetPack: 团队资料包来源无效:快照地址必须是 https://。下一步:改用 https 地址(仅本机环回允许 http)' })
  await rpc('TeamSetPack', { kind: ' ', locator: '' })
  assert.equal((await rpc('TeamOverview')).team.pack, undefined)
  assert.equal(await sql('SELECT pack_json FROM team'), '')

  // 3. With the engine ready the budget follows the settings.
  await rpc('TeamEngineStart')
  await engine.clearRequests()
  team = await rpc('TeamSave', { name: '测试队', budgetUsd: 100 })
  assert.equal(await rootQuota(), 50_000_000)
  assert.deepEqual((await manageCalls()).map((b) => [b.id, b.mode, b.value]), [[1, 'override', 50_000_000]])
  // Members spent 30 dollars.
  await fetch(`http://127.0.0.1:${prog.port}/__control/quota`, { method: 'POST', body: JSON.stringify({ quota: 35_000_000 }) })
  await rpc('TeamSave', { name: '测试队', budgetUsd: 150 })
  assert.equal(await rootQuota(), 60_000_000)
  await rpc('TeamSave', { name: '测试队', budgetUsd: 10 })
  assert.equal(await rootQuota(), 0)
  let o = await rpc('TeamOverview')
  assert.deepEqual(o.budget, { grantedUsd: 10, remainingUsd: 0 })
  assert.equal(o.sharing, false)
  assert.deepEqual(o.links, [])
  assert.deepEqual(o.channels, [])
  assert.equal(o.members, 0)
  assert.equal(o.engine.phase, 'ready')

  // The engine stopped: the save succeeds; the next save while ready syncs.
  await rpc('TeamEngineStop')
  await rpc('TeamSave', { name: '测试队', budgetUsd: 12 })
  await rpc('TeamEngineStart')
  await rpc('TeamSave', { name: '测试队', budgetUsd: 12 })
  assert.equal(await rootQuota(), 1_000_000) // 12 - 10 + 0

  // An engine set up anew: the whole budget, and the reset audited.
  await rpc('TeamEngineStop')
  await rm(path.join(engine.dir, 'engine.db'), { force: true })
  await rm(path.join(engine.dir, 'engine.json'), { force: true })
  await rpc('TeamEngineStart')
  await rpc('TeamSave', { name: '测试队', budgetUsd: 10 })
  assert.equal(await rootQuota(), 5_000_000)
  assert.equal((await auditEntries('team.engine.reset')).length, 1)
  const syncs = await auditEntries('team.budget.sync')
  assert.ok(syncs.length >= 5, `${syncs.length} budget syncs`)
  for (const e of syncs) {
    const after = typeof e.after === 'string' ? JSON.parse(e.after) : e.after
    for (const k of ['grantedUsd', 'remainingUsd', 'engineId']) assert.ok(k in after, `${k} missing in ${JSON.stringify(e)}`)
  }
  assert.equal((typeof syncs.at(-1).after === 'string' ? JSON.parse(syncs.at(-1).after) : syncs.at(-1).after).engineReinstalled, true)

  // 4. Paused by hand and open again.
  await rpc('TeamSetPaused', true)
  assert.equal(await sql("SELECT paused || '|' || pause_reason FROM team"), '1|manual')
  o = await rpc('TeamOverview')
  assert.equal(o.team.paused, true)
  assert.equal(o.team.pauseReason, 'manual')
  assert.equal((await auditEntries('team.pause.manual')).length, 1)
  await rpc('TeamSetPaused', false)
  assert.equal(await sql("SELECT paused || '|' || pause_reason FROM team"), '0|')
  await rpc('TeamEngineStop')
  await prog.child.stop(15_000)

  // 5. The end-user mode: refused, no team row.
  const locked = await startProgramWithEngine(requireProgram(), cleanups)
  const rpc2 = shellRPC(locked.url, locked.env.KAVRA_SHELL_TOKEN)
  await rpc2('SetAppMode', 'enduser')
  await assert.rejects(rpc2('TeamOverview'), { message: `TeamOverview: ${lockedText}` })
  await assert.rejects(rpc2('TeamSave', { name: '测试队' }), { message: `TeamSave: ${lockedText}` })
  const db2 = path.join(locked.env.APPDATA, 'kavra-deck', 'deck.db')
  assert.equal((await run('sqlite3', ['-readonly', db2, 'SELECT count(*) FROM team'])).stdout.trim(), '0')
  await locked.child.stop(15_000)
}
