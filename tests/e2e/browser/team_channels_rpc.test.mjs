// The channels a captain shares, over the web shell's /rpc with the loopback stand-in of the team
// engine as the program's child: the candidates from a custom provider and relay channels with
// their block reasons, the engine's copy of a shared channel, its model prices in the engine, the
// balance gate with the captain's confirmation and a failing test call, and a changed local key
// pushed at the next gate (again once after a restart), and a runway warning from the channel's
// balance history.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_channels_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { requireProgram, runCleanups, shellRPC } from './harness.mjs'
import { startProgramWithEngine } from './team_harness.mjs'
import { auditLog, engineSQL, restartProgram } from './team_e2e_util.mjs'

const run = promisify(execFile)

test('shared channels over /rpc: candidates, engine copy, prices, gate, key re-sync', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await main(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function main(cleanups) {
  const bin = requireProgram()
  const prog = await startProgramWithEngine(bin, cleanups)
  const { engine, env } = prog
  let rpc = shellRPC(prog.url, env.KAVRA_SHELL_TOKEN)
  const dbPath = path.join(env.APPDATA, 'kavra-deck', 'deck.db')
  const sql = async (q) => (await run('sqlite3', ['-readonly', dbPath, q])).stdout.trim()
  const esql = (q) => engineSQL(engine, q)
  const audits = auditLog(env)
  const control = (c) => engine.control(c)

  await rpc('TeamEngineStart')
  await rpc('TeamSave', { name: '渠道队', budgetUsd: 20 })

  // The local channels: a custom provider on loopback, a relay channel without a key, and a
  // custom provider on a preset that needs a proxy.
  const custom = await rpc('SaveCustomProvider', {
    id: '', name: '本地上游', baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-team-first-key', defaultModels: ['m-priced', 'm-unpriced'],
    createdAt: '0001-01-01T00:00:00Z',
  })
  const proxied = await rpc('SaveCustomProvider', {
    id: '', name: '官方 OpenAI', baseUrl: 'https://api.openai.com/v1', apiKey: 'sk-proxy', defaultModels: ['gpt-4o'],
    createdAt: '0001-01-01T00:00:00Z',
  })
  await rpc('SaveRelayEndpoint', { id: 'nokey', name: '无钥渠道', kind: 'custom', url: 'http://127.0.0.1:9/v1' })

  // 1. The candidates.
  const cands = await rpc('TeamShareCandidates')
  const byId = Object.fromEntries(cands.map((c) => [c.sourceId, c]))
  const mine = byId[`custom:${custom.id}`]
  assert.ok(mine, JSON.stringify(cands))
  assert.equal(mine.shareable, true)
  assert.equal(mine.blockReason, '')
  assert.equal(mine.balanceSupported, false)
  assert.equal(mine.shared, false)
  assert.equal(byId['relay:nokey'].shareable, false)
  assert.equal(byId['relay:nokey'].blockReason, '这个渠道没有填写 API key。下一步:先在渠道设置里填上 key,再回来共享。')
  assert.equal(byId[`custom:${proxied.id}`].shareable, false)
  assert.match(byId[`custom:${proxied.id}`].blockReason, /^该厂商在中国大陆需要代理才能访问/)

  // 2. An unknown id changes nothing.
  await assert.rejects(rpc('TeamSetSharedChannels', ['x']),
    { message: 'TeamSetSharedChannels: 找不到渠道「x」,可能已被删除。下一步:刷新候选列表后重新勾选' })
  assert.equal(await sql('SELECT count(*) FROM team_channels'), '0')
  assert.equal(await esql('SELECT count(*) FROM channels'), '0')

  // The gate without shared channels.
  let report = await rpc('TeamRunGate')
  assert.equal(report.pass, false)
  assert.equal(report.reason, '还没有共享任何渠道。下一步:在「共享渠道」里勾选至少一个可共享的渠道。')
  assert.deepEqual(report.channels, [])

  // 3. Prices: m-priced at 3/15 per million tokens in the price table before sharing.
  const rules = (await rpc('PricingGetRules')).rules
  await rpc('PricingSaveRules', { ...rules, custom: [{ model: 'm-priced', inputPerMTok: 3, outputPerMTok: 15 }] })

  // 4. Shared: one engine channel with the marker, type 1, the base URL without /v1, key and models.
  const shared = await rpc('TeamSetSharedChannels', [`custom:${custom.id}`])
  assert.equal(shared.length, 1)
  const rows = (await esql("SELECT id || '|' || type || '|' || base_url || '|' || key || '|' || models || '|' || remark FROM channels")).split('\n')
  assert.equal(rows.length, 1, rows.join('\n'))
  const [engineId, type, baseUrl, key, models, remark] = rows[0].split('|')
  assert.equal(type, '1')
  assert.equal(baseUrl, 'http://127.0.0.1:9')
  assert.equal(key, 'sk-team-first-key')
  assert.deepEqual(models.split(','), ['m-priced', 'm-unpriced'])
  assert.match(remark, /^kavra-deck-team:[a-z0-9]{12}$/)
  assert.equal(await sql('SELECT source_id || \'|\' || engine_channel_id FROM team_channels'), `custom:${custom.id}|${engineId}`)
  assert.equal(shared[0].engineChannelId, Number(engineId))
  assert.equal((await audits('team.channels.set')).length, 1) // a refused request is not audited
  assert.equal((await rpc('TeamShareCandidates')).find((c) => c.sourceId === `custom:${custom.id}`).shared, true)

  // The shared model's price in the engine, the captain's own prices kept, the record in deck.db.
  const ratio = JSON.parse(await esql("SELECT value FROM options WHERE key = 'ModelRatio'"))
  const completion = JSON.parse(await esql("SELECT value FROM options WHERE key = 'CompletionRatio'"))
  assert.equal(ratio['m-priced'], 1.5)
  assert.equal(completion['m-priced'], 5)
  assert.equal(ratio['gpt-4o'], 1.25)
  assert.equal(completion['gpt-4o'], 4)
  assert.equal(ratio['m-unpriced'], undefined)
  assert.match(await sql('SELECT deck_priced_json FROM team'), /m-priced/)
  let o = await rpc('TeamOverview')
  assert.ok(o.notices.some((n) => n.startsWith('共享模型「m-unpriced」不在 Deck 价目表里,')), JSON.stringify(o.notices))
  assert.equal(o.channels.length, 1)

  // 5. The gate: the test call passes (123 ms), the balance of a loopback channel cannot be read.
  await control({ channel_test: { time: 0.123 } })
  report = await rpc('TeamRunGate')
  assert.equal(report.pass, false)
  assert.equal(report.channels.length, 1)
  let gate = report.channels[0].gate
  assert.equal(gate.testOk, true)
  assert.equal(gate.latencyMs, 123)
  assert.equal(gate.needsAck, true)
  assert.equal(gate.reason, '这个厂商不支持查询余额。下一步:确认账号里有余额后点「我确认有余额」。')
  const rowId = report.channels[0].id
  await rpc('TeamAckChannelBalance', rowId, true)
  assert.equal(await sql('SELECT balance_acked FROM team_channels'), '1')
  assert.ok((await audits('team.channel.balance.ack')).length >= 1)
  report = await rpc('TeamRunGate')
  assert.equal(report.pass, true, JSON.stringify(report))
  assert.equal(report.channels[0].gate.pass, true)
  const stored = JSON.parse(await sql('SELECT last_gate FROM team'))
  assert.equal(stored.pass, true)
  assert.equal(stored.channels.length, 1)
  assert.equal((await rpc('TeamOverview')).gate.pass, true)

  // A failing test call.
  await control({ channel_test: { fail: 'upstream said no' } })
  report = await rpc('TeamRunGate')
  assert.equal(report.pass, false)
  assert.match(report.channels[0].gate.reason, /^真实调用失败:/)
  await control({ channel_test: { time: 0.123 } })

  // 6. A new local key is pushed at the next gate, once, and audited.
  await rpc('SaveCustomProvider', { ...custom, apiKey: 'sk-team-second-key' })
  await engine.clearRequests()
  report = await rpc('TeamRunGate')
  const puts = (await engine.requests()).filter((r) => r.method === 'PUT' && r.path === '/api/channel/')
  assert.equal(puts.length, 1, JSON.stringify(puts))
  assert.equal(JSON.parse(puts[0].body).key, 'sk-team-second-key')
  assert.equal(await esql('SELECT key FROM channels'), 'sk-team-second-key')
  assert.equal((await audits('team.channel.key.resync')).length, 1)
  assert.equal(report.pass, true, JSON.stringify(report))
  // Nothing changed: nothing pushed.
  await engine.clearRequests()
  await rpc('TeamRunGate')
  assert.equal((await engine.requests()).filter((r) => r.method === 'PUT' && r.path === '/api/channel/').length, 0)

  // 7. After a restart the first gate pushes the channel once, without the re-sync audit.
  await rpc('TeamEngineStop')
  await prog.child.stop(15_000)
  // The shared channel's balance history: 2 dollars a day over three days, 4 left.
  const hour = 3600_000
  const points = []
  for (let h = 72; h >= 1; h--) points.push({ at: new Date(Date.now() - h * hour).toISOString(), amount: 4 + (2 * (h - 1)) / 24 })
  await writeFile(path.join(env.APPDATA, 'kavra-deck', 'balance-history.json'),
    JSON.stringify({ version: 1, series: { [`custom:${custom.id}|USD`]: points } }), { mode: 0o600 })
  const again = await restartProgram(bin, prog, cleanups)
  rpc = shellRPC(again.url, env.KAVRA_SHELL_TOKEN)
  await rpc('TeamEngineStart')
  await engine.clearRequests()
  report = await rpc('TeamRunGate')
  assert.equal((await engine.requests()).filter((r) => r.method === 'PUT' && r.path === '/api/channel/').length, 1)
  assert.equal((await audits('team.channel.key.resync')).length, 1)
  assert.equal(report.pass, true, JSON.stringify(report))
  // The runway line among the overview's notices, after the price notices.
  o = await rpc('TeamOverview')
  const runway = o.notices.findIndex((n) => n.startsWith('共享渠道「本地上游」按近期消耗约 '))
  assert.ok(runway >= 0, JSON.stringify(o.notices))
  assert.match(o.notices[runway], /^共享渠道「本地上游」按近期消耗约 [23] 天内可能触线\(USD\)。下一步:充值或暂停分享,避免队员突然断流$/)
  assert.ok(runway > o.notices.findIndex((n) => n.startsWith('共享模型「m-unpriced」')))

  // 8. [] takes the engine channel and the row away.
  await rpc('TeamSetSharedChannels', [])
  assert.equal(await esql('SELECT count(*) FROM channels'), '0')
  assert.equal(await sql('SELECT count(*) FROM team_channels'), '0')
  o = await rpc('TeamOverview')
  assert.deepEqual(o.channels, [])
  await rpc('TeamEngineStop')
  await again.child.stop(15_000)
}
