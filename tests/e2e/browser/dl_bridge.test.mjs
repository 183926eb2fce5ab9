// The download bridge of the real program with the carried engine, as a WebSocket client sees it:
// the handshake refusals written by hand (method, Host, Origin, session token), the relayed
// answers of the engine with the client's own ids, the refusal frame for the engine calls the
// page may not make (the agent keeps running), a frame over 1 MiB closed with 1009, the agent
// killed with -9 reaching the client as 1012, and "engine not ready" while the engine stops.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test dl_bridge.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import net from 'node:net'
import path from 'node:path'
import WebSocket from 'ws'
import { requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const engineMs = 120_000
const refusal = (id) =>
  `{"jsonrpc":"2.0","id":${id},"error":{"code":-32000,"message":"unsupported","data":{"code":"unsupported","retryable":false}}}`
const tokenItem = (token) => 'ravozizu.token.' + Buffer.from(token).toString('base64url')

// One opening handshake written byte for byte; resolves with the status and the body of a
// refusal, or { refused: true } when nothing listens.
function handshake(port, { method = 'GET', host = `127.0.0.1:${port}`, origin = '', protocols = '' } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1')
    let got = Buffer.alloc(0)
    const timer = setTimeout(() => {
      sock.destroy()
      reject(new Error(`no answer to the handshake on ${port} within 30 s`))
    }, 30_000)
    const finish = (v) => {
      clearTimeout(timer)
      sock.destroy()
      resolve(v)
    }
    sock.on('error', (e) => (e.code === 'ECONNREFUSED' ? finish({ refused: true }) : reject(e)))
    sock.on('connect', () => {
      let req = `${method} /rpc HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n'
      if (origin) req += `Origin: ${origin}\r\n`
      if (protocols) req += `Sec-WebSocket-Protocol: ${protocols}\r\n`
      sock.write(req + '\r\n')
    })
    sock.on('data', (d) => {
      got = Buffer.concat([got, d])
      const text = got.toString('latin1')
      const end = text.indexOf('\r\n\r\n')
      if (end < 0) return
      const status = Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1])
      const length = Number(/\r\ncontent-length: *(\d+)/i.exec(text.slice(0, end))?.[1] ?? 0)
      if (status === 101 || got.length >= end + 4 + length) {
        finish({ status, head: text.slice(0, end), body: got.subarray(end + 4, end + 4 + length).toString('utf8') })
      }
    })
    sock.on('end', () => finish({ status: 0, head: got.toString('latin1'), body: '' }))
  })
}

// A client of the bridge: every message kept in order, the close code and reason when it ends.
async function connect(info, options = {}) {
  const ws = new WebSocket(info.wsUrl, ['ravozizu.rpc.v1', tokenItem(info.token)], { maxPayload: 8 << 20, ...options })
  const messages = []
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })))
  ws.on('message', (data) => messages.push(data.toString()))
  await new Promise((resolve, reject) => {
    ws.once('open', resolve)
    ws.once('error', reject)
  })
  ws.on('error', () => {}) // a close without a frame is reported by `closed`
  let seen = 0
  return {
    ws,
    closed,
    // The next message after the ones already taken.
    async next(what) {
      await until(what, () => messages.length > seen, 30_000)
      return messages[seen++]
    },
    // Sends one frame and gives the message that comes back.
    async call(frame) {
      ws.send(frame)
      return JSON.parse(await this.next(`an answer to ${frame.slice(0, 120)}`))
    },
  }
}

test('download bridge of the real program: handshake, relay, refusals and closes', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  const prepare = async ({ tmp, env }) => {
    env.LOCALAPPDATA = path.join(tmp, 'local')
    await mkdir(env.LOCALAPPDATA, { recursive: true })
  }
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
  cleanups.push(() => prog.child.stop(30_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const explain = () => prog.child.describe()

  const started = await rpc('DlEnsureEngine')
  assert.equal(started.state, 'running', explain())
  let info = await rpc('DlConnectInfo')
  const port = Number(new URL(info.wsUrl).port)
  assert.ok(port > 0, info.wsUrl)
  const good = `ravozizu.rpc.v1, ${tokenItem(info.token)}`

  // The handshake through the real server.
  const cases = [
    { name: 'POST with a good token', method: 'POST', protocols: good, status: 404, body: '404 page not found\n' },
    { name: 'upper-case host', host: `LOCALHOST:${port}`, protocols: good, status: 403, body: 'bad host\n' },
    { name: 'ipv6 host', host: `[::1]:${port}`, protocols: good, status: 403, body: 'bad host\n' },
    { name: 'localhost host', host: `localhost:${port}`, protocols: good, status: 101 },
    { name: 'null origin', origin: 'null', protocols: good, status: 403, body: 'bad origin\n' },
    { name: 'foreign origin', origin: 'http://evil.test', protocols: good, status: 403, body: 'bad origin\n' },
    { name: 'token protocol only', protocols: tokenItem(info.token), status: 401, body: 'unauthorized\n' },
    { name: 'token of another length', protocols: `ravozizu.rpc.v1, ${tokenItem(info.token + 'x')}`, status: 401, body: 'unauthorized\n' },
    { name: 'token not base64url', protocols: 'ravozizu.rpc.v1, ravozizu.token.' + Buffer.from(info.token).toString('base64'), status: 401, body: 'unauthorized\n' },
    { name: 'no origin, good token', protocols: good, status: 101 },
  ]
  for (const c of cases) {
    const got = await handshake(port, c)
    assert.equal(got.status, c.status, `${c.name}: ${JSON.stringify(got)}`)
    if (c.body !== undefined) assert.equal(got.body, c.body, c.name)
    if (c.status === 101) assert.match(got.head, /\r\nSec-WebSocket-Protocol: ravozizu\.rpc\.v1(\r\n|$)/i, c.name)
  }

  // A client without Origin: the engine's answers with the client's ids.
  const client = await connect(info)
  assert.equal(client.ws.protocol, 'ravozizu.rpc.v1')
  const list = await client.call('{"jsonrpc":"2.0","id":"t-1","method":"daemon.task.list","params":{}}')
  assert.equal(list.id, 't-1', JSON.stringify(list))
  assert.ok(list.result !== undefined && list.error === undefined, JSON.stringify(list))

  // The engine's shutdown never reaches it: the refusal, and the same agent answers the next frame.
  const pid = (await rpc('DlEngineStatus')).pid
  assert.ok(pid > 0)
  client.ws.send('{"jsonrpc":"2.0","id":"x1","method":"system.shutdown"}')
  assert.equal(await client.next('the shutdown refused'),
    '{"jsonrpc":"2.0","id":"x1","error":{"code":-32000,"message":"unsupported","data":{"code":"unsupported","retryable":false}}}')
  const after = await client.call('{"jsonrpc":"2.0","id":"t-2","method":"daemon.task.list","params":{}}')
  assert.equal(after.id, 't-2')
  assert.ok(after.result !== undefined, JSON.stringify(after))
  const status = await rpc('DlEngineStatus')
  assert.equal(status.state, 'running')
  assert.equal(status.pid, pid)
  process.kill(pid, 0)

  const refused = [
    ['{"jsonrpc":"2.0","id":"a1","method":"agent.auth.login","params":{}}', '"a1"'],
    ['[{"jsonrpc":"2.0","id":"b1","method":"daemon.task.list"}]', 'null'],
    ['{"jsonrpc":"2.0","id":"m1","method":42}', '"m1"'],
    ['{"jsonrpc":"2.0","id":"g1","method":"agent.gateway.patch","params":{"port":1}}', '"g1"'],
    ['{"jsonrpc":"2.0","id":"d1","method":"daemon.task.list","method":"system.shutdown"}', 'null'],
    ['{"jsonrpc":"2.0","id":"e1","method":"system\\u002eshutdown"}', '"e1"'],
  ]
  for (const [frame, id] of refused) {
    client.ws.send(frame)
    assert.equal(await client.next(`the refusal of ${frame}`), refusal(id), frame)
  }
  // Without the prefix's dot the name is the engine's to judge.
  const own = await client.call('{"jsonrpc":"2.0","id":"a2","method":"agent.authLogin","params":{}}')
  assert.equal(own.id, 'a2')
  assert.notEqual(own.error?.message, 'unsupported', JSON.stringify(own))
  assert.match(own.error?.message ?? '', /agent\.authLogin/, JSON.stringify(own))
  assert.equal((await rpc('DlEngineStatus')).pid, pid)

  // A frame one byte over 1 MiB closes that client with 1009; the others go on.
  const big = await connect(info)
  big.ws.send('x'.repeat(1_048_577))
  assert.equal((await big.closed).code, 1009)
  const still = await client.call('{"jsonrpc":"2.0","id":"t-3","method":"daemon.task.list","params":{}}')
  assert.equal(still.id, 't-3')

  // The agent killed: the client is told the engine went away, and the engine comes back.
  process.kill(pid, 'SIGKILL')
  assert.deepEqual(await client.closed, { code: 1012, reason: 'upstream closed' })
  await until('the engine back after the kill', async () => {
    const s = await rpc('DlEngineStatus')
    return s.state === 'running' && s.pid > 0 && s.pid !== pid
  }, engineMs).catch((err) => assert.fail(`${err.message}${explain()}`))
  info = await rpc('DlConnectInfo')
  const back = await connect(info)
  const relisted = await back.call('{"jsonrpc":"2.0","id":"t-4","method":"daemon.task.list","params":{}}')
  assert.equal(relisted.id, 't-4')
  back.ws.terminate()

  // While the engine stops the bridge answers "engine not ready" before any other check. The
  // agent is frozen so the stop waits on it and the bridge stays up long enough to be asked.
  const nowPort = Number(new URL(info.wsUrl).port)
  const agentPid = (await rpc('DlEngineStatus')).pid
  process.kill(agentPid, 'SIGSTOP')
  cleanups.push(() => {
    try {
      process.kill(agentPid, 'SIGCONT')
    } catch {
      // gone already
    }
  })
  const stopping = rpc('DlStopEngine')
  let notReady
  try {
    notReady = await until('"engine not ready" while stopping', async () => {
      const got = await handshake(nowPort, { host: 'evil.test', protocols: `ravozizu.rpc.v1, ${tokenItem(info.token)}` })
      return got.status === 503 ? got : null
    }, 30_000)
  } finally {
    process.kill(agentPid, 'SIGCONT')
  }
  assert.equal(notReady.body, 'engine not ready\n')
  assert.equal(await stopping, null)
  // The bridge does not outlive the engine.
  assert.deepEqual(await handshake(nowPort, { protocols: `ravozizu.rpc.v1, ${tokenItem(info.token)}` }), { refused: true })
}
