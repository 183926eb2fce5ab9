// Members joining through an invite link on the real front door over plain HTTP, with the loopback
// stand-in of the team engine as the program's child and the team shared on the loopback door: the
// join page and its view counted in the overview's funnel, HEAD and a malformed code; the claim with
// its key (accepted by the engine on /v1/models), quota, snippets, import link, claim cookie, engine
// token, member row and audit entry; the reclaim through the cookie, a full link, two claims racing
// for the last seat; the claim allowance per address, a wrong media type, a kicked member, a paused
// team; an escaped team name; the funnel beacons.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_join_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { auditLog, engineSQL, withCleanups } from './team_e2e_util.mjs'
import { claimAs, claimCookie, request, sharingCaptain } from './team_join_util.mjs'

const notFoundZh = '这个加入链接不存在或已被队长作废。下一步:向队长要一个新链接'
const notFoundEn = 'This invite link does not exist or was revoked. Ask the team leader for a new one.'
const clients = ['Cherry Studio', 'ChatBox', 'Cursor', 'Claude Code', 'OpenAI 兼容(通用)']

test('joining through an invite link on the door', withCleanups(async (cleanups) => {
  const c = await sharingCaptain(cleanups)
  const { rpc, doorPort, engine } = c
  const link = await c.link({ maxJoins: 3 })
  const base = `http://127.0.0.1:${doorPort}`

  // 1. The page: the team, the model chips, the form; one view counted; HEAD counts nothing.
  const page = await request(doorPort, `/join/${link.code}`)
  assert.equal(page.status, 200)
  assert.match(page.body, /<h1 id="team-name">分享队<\/h1>/)
  assert.match(page.body, /<span class="chip">m-share<\/span>/)
  assert.match(page.body, /<input id="nickname" name="nickname" maxlength="32"/)
  assert.equal((await rpc('TeamOverview')).funnel.joinViews, 1)
  const head = await request(doorPort, `/join/${link.code}`, { method: 'HEAD' })
  assert.equal(head.status, 200)
  assert.equal(head.body, '')
  assert.equal(head.headers['content-type'], 'text/html; charset=utf-8')
  assert.equal((await rpc('TeamOverview')).funnel.joinViews, 1)
  const bad = await request(doorPort, '/join/ab!c')
  assert.equal(bad.status, 404)
  assert.ok(bad.body.includes(notFoundZh) && bad.body.includes(notFoundEn), bad.body)

  // 2. The claim.
  const first = await claimAs(doorPort, link.code, '198.51.100.1')
  assert.equal(first.status, 200, first.body)
  const r = JSON.parse(first.body)
  assert.equal(r.baseUrl, base)
  assert.match(r.key, /^sk-/)
  assert.equal(r.quotaUsd, 0.5)
  assert.equal(r.reclaimed, false)
  assert.deepEqual(r.snippets.map((s) => s.client), clients)
  assert.equal(r.snippets[0].body, `API 地址: ${base}/v1\nAPI 密钥: ${r.key}\n模型: m-share`)
  assert.ok(r.importUrl.startsWith('deck://import?type=team&data='), r.importUrl)
  const payload = JSON.parse(Buffer.from(r.importUrl.slice('deck://import?type=team&data='.length), 'base64url').toString())
  assert.deepEqual(payload, { teamName: '分享队', baseUrl: base, key: r.key, models: ['m-share'] })
  const setCookie = first.headers['set-cookie']
  assert.equal(setCookie.length, 1)
  assert.match(setCookie[0], /^team_claim=[A-Za-z0-9_-]{43}; Path=\/join; Max-Age=2592000; HttpOnly; SameSite=Lax$/)
  const models = await request(c.port, '/v1/models', { headers: { Authorization: `Bearer ${r.key}` } })
  assert.equal(models.status, 200, models.body)
  assert.deepEqual(JSON.parse(models.body).data.map((m) => m.id), ['m-share'])
  const token = (await engineSQL(engine, 'SELECT id, name, remain_quota FROM tokens')).split('|')
  assert.match(token[1], /^m-张三dev-[a-z2-7]{6}-[A-Za-z0-9]{6}$/)
  assert.equal(token[2], '250000')
  assert.equal(await c.sql('SELECT nickname, key_hash, token_id FROM team_members'),
    `张三 (dev)!|${createHash('sha256').update(r.key.slice(3)).digest('hex')}|${token[0]}`)
  const joins = await auditLog(c.env)('team.member.join')
  assert.equal(joins.length, 1)
  assert.equal((await rpc('TeamOverview')).funnel.joins, 1)

  // 3. The same cookie again: the same key, no new seat or token.
  const cookie = claimCookie(first)
  const again = await claimAs(doorPort, link.code, '198.51.100.1', { nickname: '别名', cookie })
  assert.equal(again.status, 200, again.body)
  assert.equal(JSON.parse(again.body).key, r.key)
  assert.equal(JSON.parse(again.body).reclaimed, true)
  assert.equal(await c.sql(`SELECT joins FROM team_links WHERE code = '${link.code}'`), '1')
  assert.equal(await engineSQL(engine, 'SELECT count(*) FROM tokens'), '1')
  assert.equal((await auditLog(c.env)('team.member.join')).length, 1)

  // 4. One seat: a second browser is refused; two at once get one seat.
  const one = await c.link({ maxJoins: 1 })
  assert.equal((await claimAs(doorPort, one.code, '198.51.100.2')).status, 200)
  const full = await claimAs(doorPort, one.code, '198.51.100.3')
  assert.equal(full.status, 409)
  assert.equal(JSON.parse(full.body).error.code, 'link_full')
  assert.equal(JSON.parse(full.body).en, 'All seats on this invite link are taken. Ask the team leader for more seats or a new link.')
  const race = await c.link({ maxJoins: 1 })
  const both = await Promise.all([claimAs(doorPort, race.code, '198.51.100.4'), claimAs(doorPort, race.code, '198.51.100.5')])
  assert.deepEqual(both.map((b) => b.status).sort(), [200, 409])

  // 5. The claim allowance: a text/plain POST counts, the sixth answers 429.
  const wrongType = await claimAs(doorPort, link.code, '198.51.100.6', { type: 'text/plain' })
  assert.equal(wrongType.status, 415)
  for (let i = 0; i < 4; i++) assert.equal((await claimAs(doorPort, 'nosuchlink', '198.51.100.6')).status, 404)
  const throttled = await claimAs(doorPort, link.code, '198.51.100.6')
  assert.equal(throttled.status, 429)
  assert.equal(JSON.parse(throttled.body).error.code, 'join_throttled')
  assert.ok(Number(throttled.headers['retry-after']) >= 1, JSON.stringify(throttled.headers))

  // 6. A kicked member's cookie; a paused team with the gate's reason.
  const member = (await rpc('TeamMembers')).find((m) => m.linkCode === link.code)
  await rpc('TeamKickMember', member.id)
  const kicked = await claimAs(doorPort, link.code, '198.51.100.7', { cookie })
  assert.equal(kicked.status, 403)
  assert.equal(JSON.parse(kicked.body).error.code, 'member_kicked')
  await rpc('TeamSetPaused', true)
  const paused = await claimAs(doorPort, link.code, '198.51.100.8')
  assert.equal(paused.status, 503)
  assert.equal(JSON.parse(paused.body).error.message, '队长暂停了分享,请稍后再试或联系队长。')
  assert.equal(JSON.parse(paused.body).en, 'The team is paused. Try again after the team leader resumes sharing.')
  await rpc('TeamSetPaused', false)

  // 7. The beacons.
  const beacon = (event) => request(doorPort, `/join/${link.code}/funnel`,
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ event }) })
  const imported = await beacon('import_click')
  assert.equal(imported.status, 204)
  assert.equal(imported.body, '')
  assert.equal((await rpc('TeamOverview')).funnel.imports, 1)
  const view = await beacon('join_view')
  assert.equal(view.status, 400)
  assert.equal(JSON.parse(view.body).error.code, 'bad_event')
  assert.equal((await rpc('TeamOverview')).funnel.joinViews, 1)
  await rpc('TeamStopSharing')
  await c.child.stop(30_000)
}))

test('a team name with markup is shown escaped on the join page', withCleanups(async (cleanups) => {
  const c = await sharingCaptain(cleanups, { name: '<script>x</script></style>队', message: '' })
  const link = await c.link({ maxJoins: 2 })
  const page = await request(c.doorPort, `/join/${link.code}`)
  assert.equal(page.status, 200)
  assert.ok(page.body.includes('&lt;script&gt;x&lt;/script&gt;&lt;/style&gt;队'), page.body)
  assert.ok(!page.body.includes('<script>x'), page.body)
  assert.equal(page.body.split('</style>').length, 2)
  await c.child.stop(30_000)
}))
