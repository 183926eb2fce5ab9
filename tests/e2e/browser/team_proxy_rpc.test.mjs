// Members' model calls through the real front door to the loopback stand-in of the team engine,
// with a member key from a claim: the key in each of the five carriers reaching the engine alone,
// the door's forwarding fields and none of the member's cookies or secrets; the engine's cookies,
// cross-origin and source fields kept from the member; the refusals (no key, an unknown key up to
// the ban on every path, the paused team, a declared body over 8 MiB); a streamed answer arriving
// event by event; a WebSocket echo; paths forwarded as they were checked; the key's use and the
// engine's charge; a kicked member's key.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_proxy_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import { writeFile } from 'node:fs/promises'
import http from 'node:http'
import net from 'node:net'
import { engineSQL, withCleanups } from './team_e2e_util.mjs'
import { claimAs, request, sharingCaptain } from './team_join_util.mjs'
import { call, has, raw, sent, values } from './team_proxy_util.mjs'

test('members call the engine through the door', withCleanups(async (cleanups) => {
  const c = await sharingCaptain(cleanups)
  const { rpc, doorPort, engine } = c
  const link = await c.link({ maxJoins: 3 })
  const claim = await claimAs(doorPort, link.code, '198.51.100.1')
  assert.equal(claim.status, 200, claim.body)
  const key = JSON.parse(claim.body).key
  const lastSeen = async () => (await rpc('TeamMembers')).find((m) => m.linkCode === link.code).lastSeenAt
  const seenBefore = await lastSeen()
  const chat = JSON.stringify({ model: 'm-share', messages: [{ role: 'user', content: '你好' }] })
  const client = '198.51.100.20'
  const doorSource = sent(await call(doorPort, '/status'), 'X-Source-Code')
  assert.equal(doorSource.length, 1)

  // 1. Five carriers; the engine sees only the one tested.
  const carriers = ['Authorization', 'X-Api-Key', 'X-Goog-Api-Key', 'Sec-WebSocket-Protocol']
  const cases = [
    { path: '/v1/chat/completions?key=sk-other&z=1&a=b', headers: { Authorization: `Bearer ${key}`, 'X-Api-Key': key }, carrier: 'Authorization', query: 'a=b&z=1' },
    { path: '/v1/chat/completions', headers: { 'X-Api-Key': key }, carrier: 'X-Api-Key', query: '' },
    { path: '/v1/chat/completions', headers: { 'X-Goog-Api-Key': key }, carrier: 'X-Goog-Api-Key', query: '' },
    { path: '/v1/chat/completions', headers: { 'Sec-WebSocket-Protocol': `openai-insecure-api-key.${key}` }, carrier: 'Sec-WebSocket-Protocol', query: '' },
    { path: `/v1/chat/completions?key=${key}&b=x%20y`, headers: {}, carrier: '', query: `key=${key}&b=x%20y` },
  ]
  for (const cs of cases) {
    await engine.clearRequests()
    const headers = { 'Content-Type': 'application/json', 'X-Forwarded-For': client, Cookie: 'member=1', 'Mj-Api-Secret': 'secret', 'X-Real-Ip': '6.6.6.6', ...cs.headers }
    const res = await call(doorPort, cs.path, { method: 'POST', headers, body: chat })
    assert.equal(res.status, 200, `${cs.carrier}: ${res.body}`)
    assert.equal(JSON.parse(res.body).choices[0].message.content, '你好')
    assert.equal(res.headers['set-cookie'], undefined)
    assert.deepEqual(Object.keys(res.headers).filter((h) => h.startsWith('access-control-')), [])
    // The door's own source field, once; the engine's is not passed on.
    assert.deepEqual(sent(res, 'X-Source-Code'), doorSource)
    const seen = (await engine.requests()).filter((r) => r.path === '/v1/chat/completions')
    assert.equal(seen.length, 1)
    for (const h of carriers) assert.equal(has(seen[0], h), h === cs.carrier, `${h} with ${cs.carrier || 'query'}`)
    assert.equal(has(seen[0], 'Cookie'), false)
    assert.equal(has(seen[0], 'Mj-Api-Secret'), false)
    assert.deepEqual(values(seen[0], 'X-Forwarded-For'), [client])
    assert.deepEqual(values(seen[0], 'X-Real-Ip'), [client])
    assert.equal(seen[0].query, cs.query)
  }

  // 2. A streamed answer: the first event is here before the engine sends the last.
  await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: doorPort, path: '/v1/chat/completions', method: 'POST', headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' } }, (res) => {
      assert.equal(res.statusCode, 200)
      assert.equal(res.headers['content-type'], 'text/event-stream')
      let text = ''
      let first = true
      res.setEncoding('utf8')
      res.on('data', async (chunk) => {
        text += chunk
        if (first && text.includes('"n": 1')) {
          first = false
          assert.ok(!text.includes('"n": 3'), text)
          await writeFile(engine.file('fake-engine-stream-go'), '')
        }
      })
      res.on('end', () => {
        try {
          assert.ok(text.includes('"n": 3'), text)
          resolve()
        } catch (e) { reject(e) }
      })
    })
    req.on('error', reject)
    req.end(JSON.stringify({ model: 'm-share', stream: true }))
  })

  // 3. A WebSocket with the key in its protocol field echoes through the door.
  await new Promise((resolve, reject) => {
    const s = net.connect(doorPort, '127.0.0.1')
    const wsKey = crypto.randomBytes(16).toString('base64')
    s.on('connect', () => s.write(`GET /v1/realtime?model=m-share HTTP/1.1\r\nHost: 127.0.0.1:${doorPort}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${wsKey}\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: realtime, openai-insecure-api-key.${key}\r\n\r\n`))
    let buf = Buffer.alloc(0)
    let upgraded = false
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d])
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n')
        if (end < 0) return
        const head = buf.subarray(0, end).toString()
        buf = buf.subarray(end + 4)
        try {
          assert.match(head, /^HTTP\/1\.1 101 /)
          assert.match(head, /\r\nsec-websocket-protocol: realtime/i)
        } catch (e) { return reject(e) }
        upgraded = true
        const payload = Buffer.from('你好')
        const mask = crypto.randomBytes(4)
        const frame = Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))])
        s.write(frame)
      }
      if (buf.length >= 2 && buf.length >= 2 + (buf[1] & 0x7f)) {
        const text = buf.subarray(2, 2 + (buf[1] & 0x7f)).toString()
        s.destroy()
        try {
          assert.equal(text, 'echo:你好')
          resolve()
        } catch (e) { reject(e) }
      }
    })
    s.on('error', reject)
  })

  // 4. Refusals: no key, a declared body over 8 MiB before any rate token, a paused team.
  const missing = await request(doorPort, '/v1/chat/completions', { method: 'POST', headers: { 'X-Forwarded-For': client }, body: chat })
  assert.equal(missing.status, 401)
  assert.equal(JSON.parse(missing.body).error.code, 'missing_api_key')
  const big = await raw(doorPort, `POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: ${client}\r\nAuthorization: Bearer ${key}\r\nContent-Length: 8388609\r\nConnection: close\r\n\r\n`)
  assert.match(big, /^HTTP\/1\.1 413 /)
  assert.ok(big.includes('请求内容太大(上限 8 MiB)。下一步:精简上下文、减少附件后重试'), big)
  await rpc('TeamSetPaused', true)
  const paused = await request(doorPort, '/v1/chat/completions', { method: 'POST', headers: { 'X-Forwarded-For': client, 'X-Api-Key': key }, body: chat })
  assert.equal(paused.status, 503)
  assert.deepEqual(JSON.parse(paused.body).error, { message: '队长暂停了分享,请稍后再试或联系队长。', type: 'service_unavailable', code: 'team_paused' })
  const unknownPaused = await request(doorPort, '/v1/models', { headers: { 'X-Forwarded-For': client, 'X-Api-Key': 'sk-unknown' } })
  assert.equal(unknownPaused.status, 401)
  assert.equal(JSON.parse(unknownPaused.body).error.code, 'invalid_api_key')
  await rpc('TeamSetPaused', false)

  // 5. Unknown keys from one address: the tenth bans it on every path.
  const bad = '198.51.100.66'
  for (let i = 0; i < 10; i++) {
    const r = await request(doorPort, '/v1/models', { headers: { 'X-Forwarded-For': bad, 'X-Api-Key': `sk-wrong${i}` } })
    assert.equal(r.status, 401)
    assert.equal(JSON.parse(r.body).error.code, 'invalid_api_key')
  }
  for (const p of ['/', '/status', '/v1/models']) {
    const r = await request(doorPort, p, { headers: { 'X-Forwarded-For': bad, 'X-Api-Key': key } })
    assert.equal(r.status, 403, p)
    assert.equal(JSON.parse(r.body).error.code, 'ip_banned')
    assert.ok(JSON.parse(r.body).error.message.includes('约 30 分钟后解除'), r.body)
  }

  // 6. Unsafe paths never reach the engine.
  await engine.clearRequests()
  for (const p of ['/v1/../x', '/v1//x', '/v1/%2e%2e/x', '/v1/a\\b']) {
    const r = await raw(doorPort, `GET ${p} HTTP/1.1\r\nHost: x\r\nX-Api-Key: ${key}\r\nConnection: close\r\n\r\n`)
    assert.match(r, /^HTTP\/1\.1 404 /, p)
  }
  assert.deepEqual((await engine.requests()).filter((r) => r.path !== '/api/status'), [])

  // 7. A safe path and its query reach the engine exactly as the member sent them (the engine's
  // own answer comes back, here its not-found frame).
  for (const p of ['/v1beta/models/m-share:streamGenerateContent?alt=sse', '/dashboard/billing/usage?start_date=2024-01-01&end_date=2024-02-01', '/v1/files/a%20b']) {
    await engine.clearRequests()
    const r = await call(doorPort, p, { headers: { 'X-Goog-Api-Key': key } })
    assert.equal(r.status, 404, p)
    assert.deepEqual(r.json(), { success: false, message: 'not found' }, p)
    const seen = (await engine.requests()).filter((e) => e.path !== '/api/status')
    assert.deepEqual(seen.map((e) => (e.query ? `${e.path}?${e.query}` : e.path)), [p])
  }

  // 8. The key's use moved the member's last-seen time (the row is written at most once a minute,
  // the captain's list merges what is held); the engine charged six calls.
  const seenAfter = await lastSeen()
  assert.ok(Date.parse(seenAfter) >= Date.parse(seenBefore) && seenAfter !== seenBefore, `${seenBefore} -> ${seenAfter}`)
  assert.equal(await engineSQL(engine, 'SELECT used_quota FROM tokens'), '6000')

  // 9. A kicked member's key is refused.
  const member = (await rpc('TeamMembers')).find((m) => m.linkCode === link.code)
  await rpc('TeamKickMember', member.id)
  const kicked = await request(doorPort, '/v1/chat/completions', { method: 'POST', headers: { 'X-Forwarded-For': '198.51.100.30', 'X-Api-Key': key }, body: chat })
  assert.equal(kicked.status, 401)
  assert.equal(JSON.parse(kicked.body).error.code, 'invalid_api_key')
}))
