// Team templates over the web shell's /rpc between two programs on one machine, each with its own
// data folders and the loopback stand-in of the engine as its child: the export of the first
// captain's team, its import as JSON and in three base64 forms by the second, the refusals that
// save nothing, and an import into an existing team with the engine running and stopped.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_bundle_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import path from 'node:path'
import { promisify } from 'node:util'
import { requireProgram, runCleanups, shellRPC } from './harness.mjs'
import { startProgramWithEngine } from './team_harness.mjs'
import { auditLog, engineSQL } from './team_e2e_util.mjs'

const run = promisify(execFile)

test('team templates over /rpc: export, import in four forms, refusals, existing team', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await main(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

const customProvider = (name, key, models) => ({
  id: '', name, baseUrl: 'http://127.0.0.1:9/v1', apiKey: key, defaultModels: models, createdAt: '0001-01-01T00:00:00Z',
})

// A second data folder: a fresh program with its own engine, a custom provider "openai main".
async function secondCaptain(bin, cleanups) {
  const prog = await startProgramWithEngine(bin, cleanups)
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  await rpc('TeamEngineStart')
  const local = await rpc('SaveCustomProvider', customProvider('openai main', 'sk-second', ['gpt-4o-mini']))
  const dbPath = path.join(prog.env.APPDATA, 'kavra-deck', 'deck.db')
  const sql = async (q) => (await run('sqlite3', ['-readonly', dbPath, q])).stdout.trim()
  return { prog, rpc, local, sql }
}

async function main(cleanups) {
  const bin = requireProgram()

  // 1. The first captain.
  const first = await startProgramWithEngine(bin, cleanups)
  const rpc1 = shellRPC(first.url, first.env.KAVRA_SHELL_TOKEN)
  await assert.rejects(rpc1('TeamExportBundle'), { message: 'TeamExportBundle: 还没建队。下一步:先在「队伍设置」里填写队名并保存' })
  await rpc1('TeamEngineStart')
  await rpc1('TeamSave', { name: 'A<B', budgetUsd: 25, defaultMemberQuotaUsd: 3, pack: { kind: 'git', locator: 'https://git.example/team/pack.git' } })
  const main1 = await rpc1('SaveCustomProvider', customProvider('OpenAI Main', 'sk-first', ['gpt-4o']))
  await rpc1('TeamSetSharedChannels', [`custom:${main1.id}`])
  const out = await rpc1('TeamExportBundle')
  const text = out.text
  assert.match(text, /^\{"v":1,"name":"A\\u003cB",/)
  assert.ok(!/\s/.test(text.replaceAll('OpenAI Main', '')), text)
  assert.ok(text.includes('"channels":[{"name":"OpenAI Main","models":["gpt-4o"]}]'), text)
  assert.ok(text.includes('"pack":{"kind":"git","locator":"https://git.example/team/pack.git"}'), text)
  assert.ok(!text.includes('defaultModels'), text)
  assert.ok(!text.includes('sk-first') && !text.includes('127.0.0.1'), text)
  assert.equal(out.bundle.name, 'A<B')
  assert.equal(out.bundle.budgetUsd, 25)
  const exported = await auditLog(first.env)('team.bundle.export')
  assert.equal(exported.length, 1)
  assert.deepEqual(exported[0].after, { channels: 1, models: 0 })

  // 2. The second captain, in JSON and in three base64 forms: the same result each time.
  const std64 = Buffer.from(text).toString('base64')
  const forms = [
    ['json', text],
    ['standard base64', std64],
    ['base64url without padding', Buffer.from(text).toString('base64url')],
    ['wrapped base64', std64.replace(/(.{60})/g, '$1\n')],
  ]
  for (const [form, pasted] of forms) {
    const second = await secondCaptain(bin, cleanups)
    const res = await second.rpc('TeamApplyBundle', pasted)
    assert.deepEqual(res, { createdTeam: true, matchedChannels: ['OpenAI Main'], unmatched: [] }, form)
    const team = (await second.rpc('TeamOverview')).team
    assert.equal(team.name, 'A<B', form)
    assert.equal(team.budgetUsd, 25, form)
    assert.equal(team.defaultMemberQuotaUsd, 3, form)
    assert.equal(team.reach, 'lan', form)
    assert.equal(team.pack.locator, 'https://git.example/team/pack.git', form)
    assert.equal(await second.sql('SELECT source_id FROM team_channels'), `custom:${second.local.id}`, form)
    assert.equal(await engineSQL(second.prog.engine, 'SELECT name || \'|\' || key FROM channels'), 'openai main|sk-second', form)
    const applied = await auditLog(second.prog.env)('team.bundle.apply')
    assert.deepEqual(applied.map((e) => e.after), [{ created: true, matched: ['OpenAI Main'], unmatched: [] }], form)
    if (form !== 'json') {
      await second.rpc('TeamEngineStop')
      await second.prog.child.stop(15_000)
      continue
    }

    // 3. Refusals save nothing (here into an existing team: its row stays as it was).
    const before = await second.sql('SELECT updated_at FROM team')
    const models = (n) => Array.from({ length: n }, (_, i) => `m${i}`)
    const refusals = [
      ['   \n ', '粘贴内容为空。下一步:从另一位队长处复制队伍模板后再导入'],
      ['x'.repeat(65_537), '粘贴内容过长(上限 65536 字节)。下一步:确认复制的是完整模板'],
      ['{"v":2,"name":"x"}', '不支持的队伍模板版本 2。下一步:升级 Deck 后再导入,或请对方用当前版本重新导出'],
      ['{"v":1,"budgetUsd":-1}', '模板里的金额无效。下一步:请对方检查预算/额度/阈值后重新导出'],
      [JSON.stringify({ v: 1, defaultModels: models(65) }), '模板默认模型过多(上限 64)。下一步:请对方精简后再导出'],
      [JSON.stringify({ v: 1, channels: [{ name: 'x', models: models(65) }] }), '渠道 "x" 的模型过多。下一步:请对方精简后再导出'],
      [Buffer.from('not json at all').toString('base64'), '无法识别队伍模板。下一步:确认复制的是导出的完整 JSON 或 Base64 文本'],
    ]
    for (const [pasted, message] of refusals) {
      await assert.rejects(second.rpc('TeamApplyBundle', pasted), { message: `TeamApplyBundle: ${message}` })
    }
    assert.equal(await second.sql('SELECT updated_at FROM team'), before)
    assert.equal((await auditLog(second.prog.env)('team.bundle.apply')).length, 1)

    // 4. Into an existing team: a byo team whose message, name and URL stay, one more channel
    // matched, the one shared before kept.
    await second.rpc('TeamSave', { ...team, reach: 'byo', publicUrl: 'https://team.example', message: '原来的留言' })
    const other = await second.rpc('SaveCustomProvider', customProvider('Backup', 'sk-backup', ['m-b']))
    const bundle2 = JSON.stringify({ v: 1, name: '别的名字', message: ' ', budgetUsd: 40, channels: [{ name: 'backup' }, { name: 'Nowhere' }] })
    const res2 = await second.rpc('TeamApplyBundle', bundle2)
    assert.deepEqual(res2, { createdTeam: false, matchedChannels: ['backup'], unmatched: ['Nowhere'] })
    const team2 = (await second.rpc('TeamOverview')).team
    assert.deepEqual([team2.name, team2.reach, team2.publicUrl, team2.message, team2.budgetUsd],
      ['A<B', 'byo', 'https://team.example', '原来的留言', 40])
    assert.deepEqual((await second.sql('SELECT source_id FROM team_channels ORDER BY source_id')).split('\n').sort(),
      [`custom:${other.id}`, `custom:${second.local.id}`].sort())

    // 5. The engine stopped: saved, every hint unmatched with the note, no channel changed.
    await second.rpc('TeamEngineStop')
    const res3 = await second.rpc('TeamApplyBundle', JSON.stringify({ v: 1, budgetUsd: 50, channels: [{ name: 'OpenAI Main' }, { presetId: 'deepseek' }] }))
    assert.deepEqual(res3, {
      createdTeam: false, matchedChannels: null, unmatched: ['OpenAI Main', 'deepseek'],
      note: '设置已导入,但队伍引擎未就绪,共享渠道提示未自动勾选。下一步:启动引擎后在「共享渠道」里按提示勾选,或再次粘贴导入',
    })
    assert.equal((await second.rpc('TeamOverview')).team.budgetUsd, 50)
    assert.equal(await second.sql('SELECT count(*) FROM team_channels'), '2')
    await second.prog.child.stop(15_000)
  }
  await rpc1('TeamEngineStop')
  await first.child.stop(15_000)
}
