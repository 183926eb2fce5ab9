// Devices without a browser on the real front door over plain HTTP, with the loopback stand-in of
// the team engine as the program's child and the team shared on the loopback door: a ticket minted
// over /rpc; the enrolment with its device id, secret and member key (answered by the engine through
// the door on /v1/chat/completions), the member's label and the device online in the list;
// heartbeats and their refusals; a spent token, the wrong method, the path's letter case, the
// fingerprint and body limits, a ticket of a revoked link, the allowance shared with claims; taking
// the device back with a new ticket (same id and key, a new secret, the ticket spent); revoking it
// (the engine token disabled, the member kicked) and the same gadget enrolling anew.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_devices_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { auditLog, engineSQL, withCleanups } from './team_e2e_util.mjs'
import { claimAs, request, sharingCaptain } from './team_join_util.mjs'

const fingerprint = 'aa:bb:cc:dd:ee:ff'
let nextIP = 1
// Each exchange from an address of its own, unless one is given, so the enrolment allowance of an
// address only counts where the test means it to.
const ip = () => `198.51.100.${nextIP++}`

function post(port, p, body, from = ip()) {
  const text = typeof body === 'string' ? body : JSON.stringify(body)
  return request(port, p, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Forwarded-For': from }, body: text })
}
const enroll = (port, body, from) => post(port, '/device/enroll', body, from)
const beat = (port, body) => post(port, '/device/heartbeat', body)
const errorCode = (res) => JSON.parse(res.body).error.code

test('devices enrol, beat, come back and are revoked at the door', withCleanups(async (cleanups) => {
  const c = await sharingCaptain(cleanups)
  const { rpc, doorPort, engine } = c
  const link = await c.link({ maxJoins: 5 })

  // 1. The ticket.
  const before = Date.now()
  const ticket = await rpc('TeamMintDeviceEnroll', link.code)
  assert.match(ticket.token, /^[A-Za-z0-9_-]{32}$/)
  assert.equal(ticket.linkCode, link.code)
  assert.equal(ticket.enrollPath, '/device/enroll')
  const ahead = Date.parse(ticket.expiresAt) - before
  assert.ok(ahead > 14 * 60_000 && ahead <= 15 * 60_000 + 5_000, ticket.expiresAt)

  // 2. The enrolment and the key through the door.
  const first = await enroll(doorPort, { token: ticket.token, class: 'ESP8266', fingerprint, nickname: '' })
  assert.equal(first.status, 200, first.body)
  const dev = JSON.parse(first.body)
  assert.match(dev.deviceId, /^[0-9a-f]{24}$/)
  assert.match(dev.deviceSecret, /^[A-Za-z0-9_-]{32}$/)
  assert.equal(dev.reclaimed, false)
  assert.equal(dev.baseUrl, `http://127.0.0.1:${doorPort}`)
  assert.deepEqual(dev.models, ['m-share'])
  assert.match(dev.key, /^sk-/)
  const chat = await request(doorPort, '/v1/chat/completions', {
    method: 'POST', headers: { Authorization: `Bearer ${dev.key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'm-share', messages: [{ role: 'user', content: 'hi' }] }),
  })
  assert.equal(chat.status, 200, chat.body)
  assert.equal(JSON.parse(chat.body).choices[0].message.content, '你好')
  const member = (await rpc('TeamMembers')).find((m) => m.linkCode === link.code)
  assert.equal(member.nickname, 'esp32-device')
  let list = await rpc('TeamListDevices')
  assert.equal(list.length, 1)
  assert.deepEqual({ id: list[0].id, class: list[0].class, label: list[0].label, memberId: list[0].memberId, online: list[0].online, status: list[0].status },
    { id: dev.deviceId, class: 'esp32', label: 'esp32-device', memberId: member.id, online: true, status: 'active' })
  assert.equal((await auditLog(c.env)('team.device.enroll')).length, 1)

  // 3. Heartbeats.
  const ok = await beat(doorPort, { deviceId: dev.deviceId, deviceSecret: dev.deviceSecret })
  assert.equal(ok.status, 200, ok.body)
  assert.deepEqual(JSON.parse(ok.body), { ok: true })
  for (const [body, status, code] of [
    [{ deviceId: dev.deviceId, deviceSecret: 'wrong' }, 401, 'device_auth'],
    [{ deviceId: '', deviceSecret: dev.deviceSecret }, 401, 'device_auth'],
    [{ deviceId: '0123456789abcdef01234567', deviceSecret: dev.deviceSecret }, 404, 'device_not_found'],
  ]) {
    const res = await beat(doorPort, body)
    assert.equal(res.status, status, res.body)
    assert.equal(errorCode(res), code)
  }

  // 4. Refusals at the door.
  const spent = await enroll(doorPort, { token: ticket.token, class: 'esp32', fingerprint: 'another' })
  assert.equal(spent.status, 400)
  assert.equal(errorCode(spent), 'enroll_bad')
  const get = await request(doorPort, '/device/enroll', { headers: { 'X-Forwarded-For': ip() } })
  assert.equal(get.status, 405)
  assert.equal(errorCode(get), 'method_not_allowed')
  assert.equal(get.headers.allow, undefined)
  const upper = await post(doorPort, '/device/Enroll', { token: 'x', fingerprint: 'y' })
  assert.equal(upper.status, 404)
  assert.equal(errorCode(upper), 'not_found')
  const long = await enroll(doorPort, { token: 'x', fingerprint: 'f'.repeat(257) })
  assert.equal(long.status, 400)
  assert.equal(errorCode(long), 'fingerprint_required')
  const big = JSON.stringify({ token: 'x', fingerprint: 'y', pad: '' })
  const huge = await enroll(doorPort, big.slice(0, -2) + 'p'.repeat(8193 - big.length) + '"}')
  assert.equal(huge.status, 400)
  assert.equal(errorCode(huge), 'bad_request')
  const doomed = await c.link({ maxJoins: 2 })
  const doomedTicket = await rpc('TeamMintDeviceEnroll', doomed.code)
  await rpc('TeamRevokeLink', doomed.code)
  const gone = await enroll(doorPort, { token: doomedTicket.token, class: 'phone', fingerprint: 'gone-link-device' })
  assert.equal(gone.status, 404, gone.body)
  assert.equal(errorCode(gone), 'link_not_found')
  assert.equal(JSON.parse(gone.body).en, 'This invite link does not exist or was revoked. Ask the team leader for a new one.')
  // One address: three enrolments and two claims use the hour's allowance; the sixth is refused.
  const busy = ip()
  for (let i = 0; i < 3; i++) assert.equal((await enroll(doorPort, { token: `nope-${i}`, fingerprint: 'f' }, busy)).status, 400)
  for (let i = 0; i < 2; i++) assert.equal((await claimAs(doorPort, 'nosuchlink', busy)).status, 404)
  const throttled = await enroll(doorPort, { token: 'nope', fingerprint: 'f' }, busy)
  assert.equal(throttled.status, 429)
  assert.equal(errorCode(throttled), 'join_throttled')
  assert.ok(Number(throttled.headers['retry-after']) >= 1, JSON.stringify(throttled.headers))

  // 5. The same gadget with a new ticket takes its device back; that ticket is spent after.
  const again = await rpc('TeamMintDeviceEnroll', link.code)
  const back = await enroll(doorPort, { token: again.token, class: 'esp32', fingerprint, nickname: '' })
  assert.equal(back.status, 200, back.body)
  const reclaimed = JSON.parse(back.body)
  assert.equal(reclaimed.reclaimed, true)
  assert.equal(reclaimed.deviceId, dev.deviceId)
  assert.equal(reclaimed.key, dev.key)
  assert.notEqual(reclaimed.deviceSecret, dev.deviceSecret)
  assert.equal((await beat(doorPort, { deviceId: dev.deviceId, deviceSecret: dev.deviceSecret })).status, 401)
  assert.equal((await beat(doorPort, { deviceId: dev.deviceId, deviceSecret: reclaimed.deviceSecret })).status, 200)
  const reused = await enroll(doorPort, { token: again.token, class: 'esp32', fingerprint: 'someone-else' })
  assert.equal(reused.status, 400)
  assert.equal(errorCode(reused), 'enroll_bad')
  assert.equal((await rpc('TeamMembers')).length, 1)

  // 6. Revoking: the engine token disabled, the member kicked, heartbeats refused; the same
  //    gadget then enrols as a new device with a new member.
  await rpc('TeamRevokeDevice', dev.deviceId)
  const tokenID = (await c.sql(`SELECT token_id FROM team_members WHERE id = ${member.id}`))
  assert.equal(await engineSQL(engine, `SELECT status FROM tokens WHERE id = ${tokenID}`), '2')
  assert.equal(await c.sql(`SELECT status FROM team_members WHERE id = ${member.id}`), 'kicked')
  list = await rpc('TeamListDevices')
  assert.equal(list[0].status, 'revoked')
  assert.equal(list[0].online, false)
  const refused = await beat(doorPort, { deviceId: dev.deviceId, deviceSecret: reclaimed.deviceSecret })
  assert.equal(refused.status, 403)
  assert.equal(errorCode(refused), 'device_revoked')
  assert.equal((await auditLog(c.env)('team.device.revoke')).length, 1)
  const anew = await enroll(doorPort, { token: (await rpc('TeamMintDeviceEnroll', link.code)).token, class: 'esp32', fingerprint })
  assert.equal(anew.status, 200, anew.body)
  const fresh = JSON.parse(anew.body)
  assert.equal(fresh.reclaimed, false)
  assert.notEqual(fresh.deviceId, dev.deviceId)
  assert.notEqual(fresh.key, dev.key)
  assert.equal((await rpc('TeamMembers')).length, 2)
  assert.notEqual((await rpc('TeamListDevices')).find((d) => d.id === fresh.deviceId).memberId, member.id)

  await rpc('TeamStopSharing')
  await c.child.stop(30_000)
}))
