// The door's size, rate and concurrency limits on members' calls, through the real program and
// the engine stand-in, with member keys from claims: a fifth stream held at once refused while
// four run, the four streams walked away from giving their slots back, a chunked body passing
// 8 MiB refused while it streams, declared bodies over 8 MiB refused before any rate token is
// used, and the 31st call of a burst refused with the wait before the next.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_proxy_limits_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { rm, writeFile } from 'node:fs/promises'
import { performance } from 'node:perf_hooks'
import { engineSQL, withCleanups } from './team_e2e_util.mjs'
import { claimAs, sharingCaptain } from './team_join_util.mjs'
import { call, chatBody, chunkedUpload, openStream, raw } from './team_proxy_util.mjs'

const tooLarge = '请求内容太大(上限 8 MiB)。下一步:精简上下文、减少附件后重试'
const tooMany = '同时进行的请求太多(每个 key 最多 4 个)。下一步:等前面的请求完成后再试'
const tooOften = (secs) => `请求太频繁(每个 key 每分钟最多 30 次)。下一步:等 ${secs} 秒后重试`

test('the door limits members\' calls by size, rate and concurrency', withCleanups(async (cleanups) => {
  const c = await sharingCaptain(cleanups)
  const { doorPort, engine } = c
  const link = await c.link({ maxJoins: 8 })
  let members = 0
  // A new member's key, claimed from an address of its own.
  const newKey = async () => {
    const claim = await claimAs(doorPort, link.code, `198.51.100.${++members}`)
    assert.equal(claim.status, 200, claim.body)
    return JSON.parse(claim.body).key
  }
  const go = engine.file('fake-engine-stream-go')
  const client = '198.51.100.40'
  // The calls each key had let through to the engine, in claim order.
  const passed = []

  // 1. Four streams held at once; a fifth is refused while they run.
  const key = await newKey()
  passed.push(0)
  const hold = () => Promise.all([1, 2, 3, 4].map(() => openStream(doorPort, { 'X-Api-Key': key, 'X-Forwarded-For': client })))
  await rm(go, { force: true })
  const held = await hold()
  assert.deepEqual(held.map((h) => h.status), [200, 200, 200, 200], JSON.stringify(held.map((h) => h.body)))
  passed[0] += 4
  const fifth = await openStream(doorPort, { 'X-Api-Key': key, 'X-Forwarded-For': client })
  assert.equal(fifth.status, 429, fifth.body)
  assert.equal(fifth.headers['retry-after'], '1')
  assert.deepEqual(JSON.parse(fifth.body).error, { message: tooMany, type: 'rate_limit_error', code: 'concurrency_limit_exceeded' })

  // 2. The member walks away from the four: their slots come back, so four streams are held at
  // once again (the door may take a moment to see each connection go) and then run to their end.
  for (const h of held) h.abort()
  let again = null
  for (let tries = 1; !again; tries++) {
    const got = await hold()
    passed[0] += got.filter((g) => g.status === 200).length
    if (got.every((g) => g.status === 200)) {
      again = got
      break
    }
    for (const g of got) if (g.abort) g.abort()
    assert.ok(tries < 5, `slots still held: ${JSON.stringify(got.map((g) => g.body || g.status))}`)
    await new Promise((resolve) => setTimeout(resolve, 500))
  }
  await writeFile(go, '')
  for (const g of again) assert.ok((await g.done).includes('"n": 3'), g.text())

  // 3. A chunked body that passes 8 MiB is refused while it streams; the door is free after it.
  const chunked = await chunkedUpload(doorPort, '/v1/chat/completions', { 'X-Api-Key': key, 'X-Forwarded-For': client, 'Content-Type': 'application/json' }, 9, 1 << 20)
  assert.match(chunked, /^HTTP\/1\.1 413 /, chunked.slice(0, 300))
  assert.ok(chunked.includes(`"code":"request_too_large"`), chunked.slice(0, 600))
  assert.ok(chunked.includes(tooLarge), chunked.slice(0, 600))
  const after = await call(doorPort, '/v1/chat/completions', { method: 'POST', headers: { 'X-Api-Key': key, 'X-Forwarded-For': client, 'Content-Type': 'application/json' }, body: chatBody })
  assert.equal(after.status, 200, after.body)
  passed[0]++

  // 4. A key's burst: two declared bodies over 8 MiB first use no rate token, so 30 calls at once
  // all pass the rate (those over four at once meet the concurrency cap) and the 31st is refused,
  // with the whole seconds until the next token. The bucket gains a token every 2 s, so a burst
  // done within a second waits exactly 2; a slower one (a loaded machine) is tried again with a
  // fresh key.
  let exact = false
  for (let attempt = 1; attempt <= 4 && !exact; attempt++) {
    const k = await newKey()
    passed.push(0)
    for (let i = 0; i < 2; i++) {
      const big = await raw(doorPort, `POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: ${client}\r\nAuthorization: Bearer ${k}\r\nContent-Length: 8388609\r\nConnection: close\r\n\r\n`)
      assert.match(big, /^HTTP\/1\.1 413 /, big)
      assert.ok(big.includes(tooLarge), big)
    }
    const headers = { 'X-Api-Key': k, 'X-Forwarded-For': client, 'Content-Type': 'application/json' }
    const started = performance.now()
    const burst = await Promise.all(Array.from({ length: 30 }, () => call(doorPort, '/v1/chat/completions', { method: 'POST', headers, body: chatBody })))
    const last = await call(doorPort, '/v1/chat/completions', { method: 'POST', headers, body: chatBody })
    const took = performance.now() - started
    for (const r of burst) {
      assert.ok(r.status === 200 || (r.status === 429 && r.json().error.code === 'concurrency_limit_exceeded'), `${r.status} ${r.body}`)
    }
    passed[passed.length - 1] = burst.filter((r) => r.status === 200).length
    assert.ok(passed[passed.length - 1] > 0)
    assert.equal(last.status, 429, last.body)
    const secs = last.headers['retry-after']
    assert.deepEqual(last.json().error, { message: tooOften(secs), type: 'rate_limit_error', code: 'rate_limit_exceeded' })
    if (took < 1000) {
      assert.equal(secs, '2')
      assert.equal(last.json().error.message, '请求太频繁(每个 key 每分钟最多 30 次)。下一步:等 2 秒后重试')
      exact = true
    } else {
      assert.ok(secs === '1' || secs === '2', secs)
    }
  }
  assert.ok(exact, 'no burst of 31 calls fitted within a second')

  // 5. The engine charged each key for the calls let through (a stream when it began), and
  // nothing for a refusal or the cut-off chunked body.
  const used = (await engineSQL(engine, 'SELECT used_quota FROM tokens ORDER BY id')).split('\n').map(Number)
  assert.deepEqual(used, passed.map((n) => n * 1000))
}))
