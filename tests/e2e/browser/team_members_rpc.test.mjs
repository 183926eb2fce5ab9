// Invite links and members of the captain's team over the web shell's /rpc, with the loopback
// stand-in of the team engine as the program's child: the public-link risk notice before the
// first link, the link's code and defaults, its refusals, the invite URLs of a team on its own
// tunnel; members seeded into deck.db and the engine before the program starts, their usage from
// the engine (unknown with the engine stopped), the weekly digest's preview, the roster CSV, the
// quota and the kick. The LAN addresses of the door are read inside a network namespace of their
// own (tests/e2e/team/lan_netns.sh) with an "eth0" and a "docker0" of its own.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_members_rpc.test.mjs
//   tests/e2e/team/lan_netns.sh env KAVRA_DECK_BIN=<build>/kavra-deck node --test team_members_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import path from 'node:path'
import { promisify } from 'node:util'
import { requireProgram, shellRPC } from './harness.mjs'
import { startProgramWithEngine } from './team_harness.mjs'
import { auditLog, engineSQL, restartProgram, withCleanups } from './team_e2e_util.mjs'

const run = promisify(execFile)
const inLanNetns = process.env.KAVRA_TEAM_LAN_NETNS === '1'
const unitsPerUsd = 500_000

// A program with its engine ready and a team saved; rpc and sql of its deck.db.
async function captain(cleanups, team) {
  const prog = await startProgramWithEngine(requireProgram(), cleanups)
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const dbPath = path.join(prog.env.APPDATA, 'kavra-deck', 'deck.db')
  const sql = async (q, write = false) => (await run('sqlite3', write ? [dbPath, q] : ['-readonly', dbPath, q])).stdout.trim()
  await rpc('TeamEngineStart')
  await rpc('TeamSave', team)
  return { ...prog, rpc, sql }
}

test('invite links over /rpc: the risk notice, code and defaults, refusals, tunnel URLs', { skip: inLanNetns }, withCleanups(async (cleanups) => {
  const { rpc, sql, env } = await captain(cleanups, { name: '链接队', budgetUsd: 10, reach: 'byo', publicUrl: 'http://127.0.0.1:9/' })
  const audits = auditLog(env)

  await assert.rejects(rpc('TeamCreateLink', { maxJoins: 3 }),
    { message: 'TeamCreateLink: 还没确认公开链接的风险告知。下一步:阅读并确认风险告知后再生成链接' })
  assert.equal(await sql('SELECT count(*) FROM team_links'), '0')
  await rpc('TeamAckPublicRisk')
  assert.notEqual((await rpc('TeamOverview')).team.publicRiskAckAt, '0001-01-01T00:00:00Z')
  assert.equal((await audits('team.link.public.ack')).length, 1)

  const link = await rpc('TeamCreateLink', { maxJoins: 3 })
  assert.match(link.code, /^[a-z2-7]{13}$/)
  assert.equal(link.perMemberQuotaUsd, 0.5)
  assert.equal(link.maxJoins, 3)
  assert.equal(await sql("SELECT code || '|' || max_joins || '|' || per_member_quota_usd || '|' || revoked FROM team_links"),
    `${link.code}|3|0.5|0`)
  await assert.rejects(rpc('TeamCreateLink', { maxJoins: 3, expiresInHours: 8761 }),
    { message: 'TeamCreateLink: 有效期需在 0~8760 小时之间。下一步:调整有效期(0 = 不过期)' })
  assert.equal(await sql('SELECT count(*) FROM team_links'), '1')
  // Refusals before the insert are not audited.
  assert.equal((await audits('team.link.create')).length, 1)

  assert.deepEqual(await rpc('TeamLinkURLs', link.code), [`http://127.0.0.1:9/join/${link.code}`])

  await assert.rejects(rpc('TeamRevokeLink', 'nosuchcode'), { message: 'TeamRevokeLink: 找不到这条链接。下一步:刷新页面后重试' })
  await rpc('TeamRevokeLink', link.code)
  await rpc('TeamRevokeLink', link.code)
  assert.equal(await sql('SELECT revoked FROM team_links'), '1')
  assert.ok((await audits('team.link.revoke')).length >= 2)
  assert.equal((await rpc('TeamOverview')).links[0].revoked, true)
}))

test('members over /rpc: engine usage, digest preview, roster CSV, quota and kick', { skip: inLanNetns }, withCleanups(async (cleanups) => {
  const name = '名单\n队'
  const prog = await captain(cleanups, { name, budgetUsd: 50 })
  const { engine, env, port } = prog
  const audits = auditLog(env)
  const addToken = async (t) => {
    const res = await fetch(`http://127.0.0.1:${port}/__control/add_token`, { method: 'POST', body: JSON.stringify(t) })
    return (await res.json()).data.id
  }
  // Three members: two on the roster who used 10 and 5 dollars, one removed earlier.
  const tokA = await addToken({ name: 'member-a', used_quota: 10 * unitsPerUsd, remain_quota: 10 * unitsPerUsd })
  const tokB = await addToken({ name: 'member-b', used_quota: 5 * unitsPerUsd, remain_quota: 15 * unitsPerUsd })
  const tokC = await addToken({ name: 'member-c', used_quota: 0, remain_quota: 0, status: 2 })
  await prog.rpc('TeamEngineStop')
  await prog.child.stop(15_000)
  const insert = (tok, nick, status, joined, quota) =>
    `INSERT INTO team_members (token_id, nickname, link_code, first_ip, key_hash, quota_usd, status, joined_at) VALUES ` +
    `(${tok}, '${nick}', 'abcdefghijklm', '192.168.1.20', 'hash-${tok}', ${quota}, '${status}', '${joined}');`
  await prog.sql(insert(tokC, 'old', 'kicked', '2025-02-01T08:00:00Z', 1) +
    insert(tokA, '=HYPERLINK(1)', 'active', '2025-03-01T08:00:00Z', 20) +
    insert(tokB, 'a,b', 'active', '2025-03-02T08:00:00Z', 20), true)

  const again = await restartProgram(requireProgram(), prog, cleanups)
  const rpc = shellRPC(again.url, env.KAVRA_SHELL_TOKEN)
  await rpc('TeamEngineStart')

  // Newest first, usage from the engine's units, the removed one listed.
  let members = await rpc('TeamMembers')
  assert.deepEqual(members.map((m) => [m.nickname, m.status, m.usedUsd, m.remainUsd, m.usageUnknown]), [
    ['a,b', 'active', 5, 15, false],
    ['=HYPERLINK(1)', 'active', 10, 10, false],
    ['old', 'kicked', 0, 0, false],
  ])
  assert.equal(members[1].joinedAt, '2025-03-01T08:00:00Z')
  assert.equal((await rpc('TeamOverview')).members, 2)

  // The digest as it would be sent.
  const digest = await rpc('TeamPreviewDigest')
  assert.equal(digest.title, `队伍周报「${name}」`)
  assert.equal(digest.body, '在册 2 人·已移出 1。预算授予 $50.00·剩余 $50.00。队员已用合计约 $15.00。下一步:打开小队长控制台查看明细')

  // The roster.
  const roster = await rpc('TeamExportRoster')
  const lines = roster.text.split('\n')
  assert.equal(lines[0], '# team: 名单 队')
  assert.equal(lines[1], `# ${roster.note}`)
  assert.ok(roster.note.length > 0)
  assert.equal(lines[2], 'nickname,status,quota_usd,used_usd,usage_unknown,joined_at,link_code')
  assert.ok(lines.includes('"a,b",active,20.0000,5.0000,false,2025-03-02T08:00:00Z,abcdefghijklm'), roster.text)
  assert.ok(lines.includes("'=HYPERLINK(1),active,20.0000,10.0000,false,2025-03-01T08:00:00Z,abcdefghijklm"), roster.text)
  assert.equal(lines.at(-1), '')
  assert.equal(roster.activeCount, 2)
  assert.equal((await audits('team.roster.export')).length, 1)

  // A quota: the engine first, then the row.
  const a = members[1]
  await assert.rejects(rpc('TeamSetMemberQuota', a.id, -1))
  await rpc('TeamSetMemberQuota', a.id, 25)
  assert.equal(await engineSQL(engine, `SELECT remain_quota FROM tokens WHERE id = ${tokA}`), String(25 * unitsPerUsd))
  assert.equal(await prog.sql(`SELECT quota_usd FROM team_members WHERE id = ${a.id}`), '25.0')
  assert.equal((await audits('team.member.quota')).length, 1)

  // The kick: the engine token disabled, the row kicked; a second kick sends nothing.
  await engine.clearRequests()
  await rpc('TeamKickMember', a.id)
  assert.equal(await engineSQL(engine, `SELECT status FROM tokens WHERE id = ${tokA}`), '2')
  assert.equal(await prog.sql(`SELECT status FROM team_members WHERE id = ${a.id}`), 'kicked')
  assert.equal((await audits('team.member.kick')).length, 1)
  assert.equal((await rpc('TeamOverview')).members, 1)
  await engine.clearRequests()
  await rpc('TeamKickMember', a.id)
  assert.deepEqual(await engine.calls(), [])

  // With the engine stopped every member's usage is unknown, and the digest says so.
  await rpc('TeamEngineStop')
  members = await rpc('TeamMembers')
  assert.equal(members.length, 3)
  assert.ok(members.every((m) => m.usageUnknown), JSON.stringify(members))
  assert.match((await rpc('TeamPreviewDigest')).body, /部分队员用量暂不可读/)
  const unknownRoster = await rpc('TeamExportRoster')
  assert.ok(unknownRoster.text.split('\n').includes('"a,b",active,20.0000,,true,2025-03-02T08:00:00Z,abcdefghijklm'), unknownRoster.text)
  await again.child.stop(15_000)
}))

// Inside lan_netns.sh: "eth0" 192.168.1.5 and "docker0" 172.17.0.1 belong to this namespace alone.
test('the door\'s LAN addresses: the real adapter first, no loopback', { skip: !inLanNetns && 'needs lan_netns.sh' }, withCleanups(async (cleanups) => {
  const { rpc } = await captain(cleanups, { name: '局域网队', budgetUsd: 5, reach: 'lan' })
  await rpc('TeamAckPublicRisk')
  const link = await rpc('TeamCreateLink', { maxJoins: 1 })
  const urls = await rpc('TeamLinkURLs', link.code)
  assert.match(urls[0], new RegExp(`^http://192\\.168\\.1\\.5:\\d+/join/${link.code}$`))
  assert.ok(urls.every((u) => !u.includes('127.0.0.1')), urls.join(' '))
  assert.ok(urls.some((u) => u.includes('172.17.0.1')), urls.join(' '))
  const door = (await rpc('TeamOverview')).door.urls
  assert.match(door[0], /^http:\/\/192\.168\.1\.5:\d+$/)
}))
