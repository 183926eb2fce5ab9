// Members calling through the real front door with curl and with Python's urllib on loopback
// (tests/e2e/team/member_client.py), with a member key from a claim: a key carrier each reaching
// the engine stand-in alone, without the member's cookies, secrets or forwarding claims, with the
// door's forwarding fields; the door's own source field back and none of the engine's cookies or
// cross-origin fields; streamed answers arriving event by event in both clients; the key
// refusals; 502 with the engine stopped, and calls passing again once it is back.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_proxy_clients_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { runCLI } from './harness.mjs'
import { engineSQL, withCleanups } from './team_e2e_util.mjs'
import { claimAs, sharingCaptain } from './team_join_util.mjs'
import { call, chatBody, has, sent, streamBody, values } from './team_proxy_util.mjs'

const memberClient = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'team', 'member_client.py')
const unreachable = '暂时连不上队长电脑上的队伍引擎。下一步:稍等片刻重试;持续失败请联系队长确认 Deck 正在运行且已开始分享'

// What a client made of one exchange: { status, fields: [[name, value], ...], body, interim:
// the statuses of informational answers before it }.
function fromCurl(out) {
  assert.equal(out.code, 0, out.stderr)
  let rest = out.stdout
  const interim = []
  for (;;) {
    const end = rest.indexOf('\r\n\r\n')
    const lines = rest.slice(0, end).split('\r\n')
    const status = Number(lines[0].split(' ')[1])
    rest = rest.slice(end + 4)
    if (status >= 100 && status < 200) {
      interim.push(status)
      continue
    }
    return {
      status,
      fields: lines.slice(1).map((l) => [l.slice(0, l.indexOf(':')), l.slice(l.indexOf(':') + 1).trim()]),
      body: rest,
      interim,
    }
  }
}

const clients = {
  // A body beginning with "@" is the file of that name.
  async curl(url, headers, body) {
    const args = ['-sS', '--noproxy', '*', '--max-time', '60', '-i']
    for (const h of headers) args.push('-H', h)
    if (body !== null) args.push('--data-binary', body)
    return fromCurl(await runCLI('curl', [...args, url], process.env, undefined, 90_000))
  },
  async python(url, headers, body) {
    const args = [memberClient, 'call', url]
    for (const h of headers) args.push('-H', h)
    if (body !== null) args.push('-d', body)
    const out = await runCLI('python3', args, process.env, undefined, 90_000)
    assert.equal(out.code, 0, out.stderr)
    const got = JSON.parse(out.stdout)
    return { status: got.status, fields: got.headers, body: got.body }
  },
}
const field = (answer, name) => answer.fields.filter(([k]) => k.toLowerCase() === name.toLowerCase()).map(([, v]) => v)

// curl -N on a streamed call: once the first event is out of curl, the engine stand-in is let go
// on to the rest. Resolves with { code, text, lastBeforeGo }.
function curlStream(url, headers, go) {
  return new Promise((resolve, reject) => {
    const args = ['-sS', '-N', '--noproxy', '*', '--max-time', '60']
    for (const h of headers) args.push('-H', h)
    const proc = spawn('curl', [...args, '--data-binary', streamBody, url], { stdio: ['ignore', 'pipe', 'pipe'] })
    let text = ''
    let err = ''
    let lastBeforeGo = null
    proc.stdout.setEncoding('utf8').on('data', async (d) => {
      text += d
      if (lastBeforeGo === null && text.includes('"n": 1')) {
        lastBeforeGo = text.includes('"n": 3') || existsSync(go)
        await writeFile(go, '')
      }
    })
    proc.stderr.setEncoding('utf8').on('data', (d) => { err += d })
    proc.on('error', reject)
    proc.on('exit', (code) => resolve({ code, text, err, lastBeforeGo }))
  })
}

test('curl and Python members call the engine through the door', withCleanups(async (cleanups) => {
  const c = await sharingCaptain(cleanups)
  const { rpc, doorPort, engine } = c
  const link = await c.link({ maxJoins: 2 })
  const claim = await claimAs(doorPort, link.code, '198.51.100.1')
  assert.equal(claim.status, 200, claim.body)
  const key = JSON.parse(claim.body).key
  const base = `http://127.0.0.1:${doorPort}`
  const doorSource = sent(await call(doorPort, '/status'), 'X-Source-Code')
  assert.equal(doorSource.length, 1)
  const go = engine.file('fake-engine-stream-go')

  // 1. One carrier per call; the engine sees that one alone and the door's forwarding fields.
  const member = ['Content-Type: application/json', 'Cookie: member=1', 'Mj-Api-Secret: secret', 'X-Real-Ip: 6.6.6.6',
    'X-Forwarded-Host: elsewhere.example', 'Forwarded: for=6.6.6.6']
  const carriers = ['Authorization', 'X-Api-Key', 'X-Goog-Api-Key', 'Sec-WebSocket-Protocol']
  const cases = [
    { client: 'curl', path: '/v1/chat/completions', headers: [`Authorization: Bearer ${key}`], carrier: 'Authorization', query: '' },
    { client: 'curl', path: `/v1/chat/completions?model=m&key=${key}`, headers: [], carrier: '', query: `model=m&key=${key}` },
    { client: 'python', path: '/v1/chat/completions?z=2&key=sk-other&a=x%20y', headers: [`X-Api-Key: ${key}`], carrier: 'X-Api-Key', query: 'a=x+y&z=2' },
    // A key item of the protocol field goes when the key came in another carrier; the protocol stays.
    { client: 'python', path: '/v1/chat/completions', headers: [`X-Goog-Api-Key: ${key}`, 'Sec-WebSocket-Protocol: realtime, openai-insecure-api-key.sk-other'], carrier: 'X-Goog-Api-Key', query: '', protocol: 'realtime' },
  ]
  for (const cs of cases) {
    const what = `${cs.client} with ${cs.carrier || 'the query'}`
    await engine.clearRequests()
    const a = await clients[cs.client](base + cs.path, [...member, ...cs.headers], chatBody)
    assert.equal(a.status, 200, `${what}: ${a.body}`)
    assert.equal(JSON.parse(a.body).choices[0].message.content, '你好')
    assert.deepEqual(field(a, 'Set-Cookie'), [], what)
    assert.deepEqual(a.fields.filter(([k]) => k.toLowerCase().startsWith('access-control-')), [], what)
    assert.deepEqual(field(a, 'X-Source-Code'), doorSource, what)
    const seen = (await engine.requests()).filter((r) => r.path === '/v1/chat/completions')
    assert.equal(seen.length, 1, what)
    for (const h of carriers) {
      if (h === 'Sec-WebSocket-Protocol' && cs.protocol) assert.deepEqual(values(seen[0], h), [cs.protocol], what)
      else assert.equal(has(seen[0], h), h === cs.carrier, `${h}: ${what}`)
    }
    for (const h of ['Cookie', 'Mj-Api-Secret', 'Forwarded']) assert.equal(has(seen[0], h), false, `${h}: ${what}`)
    assert.deepEqual(values(seen[0], 'X-Forwarded-For'), ['127.0.0.1'], what)
    assert.deepEqual(values(seen[0], 'X-Real-Ip'), ['127.0.0.1'], what)
    assert.deepEqual(values(seen[0], 'X-Forwarded-Host'), [`127.0.0.1:${doorPort}`], what)
    assert.deepEqual(values(seen[0], 'X-Forwarded-Proto'), ['http'], what)
    assert.equal(seen[0].query, cs.query, what)
  }

  // 2. A 2 MiB body from curl, which asks for "100 Continue" before sending it, arrives whole.
  const long = path.join(c.tmp, 'long.json')
  await writeFile(long, JSON.stringify({ model: 'm-share', messages: [{ role: 'user', content: 'a'.repeat(2 << 20) }] }))
  await engine.clearRequests()
  const big = await clients.curl(`${base}/v1/chat/completions`, ['Content-Type: application/json', `Authorization: Bearer ${key}`], `@${long}`)
  assert.equal(big.status, 200, big.body)
  assert.deepEqual(big.interim, [100])
  const bigSeen = (await engine.requests()).filter((r) => r.path === '/v1/chat/completions')
  assert.equal(bigSeen.length, 1)
  assert.equal(JSON.parse(bigSeen[0].body).messages[0].content.length, 2 << 20)

  // 3. Streamed answers: the first event is out of each client before the engine sends the rest.
  await rm(go, { force: true })
  const viaCurl = await curlStream(`${base}/v1/chat/completions`, ['Content-Type: application/json', `Authorization: Bearer ${key}`], go)
  assert.equal(viaCurl.code, 0, viaCurl.err)
  assert.equal(viaCurl.lastBeforeGo, false, viaCurl.text)
  assert.deepEqual(viaCurl.text.split('\n').filter(Boolean), ['data: {"n": 1}', 'data: {"n": 2}', 'data: {"n": 3}'])
  await rm(go, { force: true })
  const py = await runCLI('python3', [memberClient, 'stream', `${base}/v1/chat/completions`, go,
    '-H', 'Content-Type: application/json', '-H', `X-Api-Key: ${key}`, '-d', streamBody], process.env, undefined, 90_000)
  assert.equal(py.code, 0, py.stderr)
  const viaPython = JSON.parse(py.stdout)
  assert.equal(viaPython.status, 200)
  assert.equal(viaPython.go_was_there, false)
  assert.deepEqual(viaPython.events, ['data: {"n": 1}', 'data: {"n": 2}', 'data: {"n": 3}'])
  assert.deepEqual(viaPython.headers.filter(([k]) => k.toLowerCase() === 'content-type').map(([, v]) => v), ['text/event-stream'])

  // 4. Key refusals, from either client.
  const refusals = [
    { client: 'python', headers: [], status: 401, code: 'missing_api_key' },
    { client: 'curl', headers: ['Authorization: Basic dXNlcjpwYXNz'], status: 401, code: 'missing_api_key' },
    { client: 'curl', headers: ['X-Api-Key: sk-unknown'], status: 401, code: 'invalid_api_key' },
    { client: 'python', headers: ['Authorization: Bearer', 'X-Goog-Api-Key: sk-unknown'], status: 401, code: 'invalid_api_key' },
  ]
  for (const r of refusals) {
    const a = await clients[r.client](`${base}/v1/chat/completions`, ['Content-Type: application/json', ...r.headers], chatBody)
    assert.equal(a.status, r.status, `${r.client} ${r.headers}: ${a.body}`)
    assert.equal(JSON.parse(a.body).error.code, r.code, `${r.client} ${r.headers}`)
  }

  // 5. The engine stopped: 502 to both clients; started again, calls pass.
  await rpc('TeamEngineStop')
  for (const name of ['curl', 'python']) {
    const a = await clients[name](`${base}/v1/chat/completions`, ['Content-Type: application/json', `X-Api-Key: ${key}`], chatBody)
    assert.equal(a.status, 502, `${name}: ${a.body}`)
    assert.deepEqual(JSON.parse(a.body).error, { message: unreachable, type: 'server_error', code: 'engine_unreachable' })
    assert.deepEqual(field(a, 'X-Source-Code'), doorSource)
  }
  await rpc('TeamEngineStart')
  const back = await clients.python(`${base}/v1/chat/completions`, ['Content-Type: application/json', `X-Api-Key: ${key}`], chatBody)
  assert.equal(back.status, 200, back.body)

  // 6. The engine charged the token per call that reached it: four, the long one, two streams,
  // one after the restart.
  assert.equal(await engineSQL(engine, 'SELECT used_quota FROM tokens'), '8000')
}))
