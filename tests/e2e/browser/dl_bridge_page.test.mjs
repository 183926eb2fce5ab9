// The download bridge from Chromium: the web shell's own page opens its WebSocket with the two
// subprotocols and gets the engine's answer; a page served from another loopback port is refused
// at the handshake with 403, and the bridge logs the foreign origin.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test dl_bridge_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { mkdir, readFile } from 'node:fs/promises'
import path from 'node:path'
import { openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 90_000

// Runs in the page: one WebSocket to the bridge, one call; gives what the page learnt.
function pageCall({ wsUrl, token }) {
  const item = 'ravozizu.token.' + btoa(token).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
  return new Promise((resolve) => {
    const ws = new WebSocket(wsUrl, ['ravozizu.rpc.v1', item])
    ws.onopen = () => ws.send(JSON.stringify({ jsonrpc: '2.0', id: 'page-1', method: 'daemon.task.list', params: {} }))
    ws.onmessage = (e) => {
      resolve({ opened: true, protocol: ws.protocol, answer: String(e.data) })
      ws.close()
    }
    ws.onclose = (e) => resolve({ opened: false, code: e.code })
  })
}

test('download bridge from the page: its own origin answered, another port refused', async () => {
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
  assert.equal((await rpc('DlEnsureEngine')).state, 'running', prog.child.describe())
  const info = await rpc('DlConnectInfo')

  // Another loopback port serving a page of its own.
  const other = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
    res.end('<!doctype html><title>elsewhere</title><p>elsewhere</p>')
  })
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => other.close(resolve)))
  const otherOrigin = `http://127.0.0.1:${other.address().port}`

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  // The handshakes as the browser's network layer saw them: the Origin it sent, the status it got
  // (a refused one only shows as the handshake error).
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  const handshakes = new Map()
  const seen = (id) => handshakes.get(id) ?? handshakes.set(id, {}).get(id)
  cdp.on('Network.webSocketWillSendHandshakeRequest', (e) => (seen(e.requestId).origin = e.request.headers.Origin))
  cdp.on('Network.webSocketHandshakeResponseReceived', (e) => (seen(e.requestId).status = e.response.status))
  cdp.on('Network.webSocketFrameError', (e) => {
    const m = /Unexpected response code: (\d+)/.exec(e.errorMessage)
    if (m) seen(e.requestId).status = Number(m[1])
  })
  const sent = (origin) => [...handshakes.values()].find((h) => h.origin === origin && h.status)

  const answer = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(answer?.status(), 200)
  const own = await page.evaluate(pageCall, info)
  assert.equal(own.opened, true, JSON.stringify(own))
  assert.equal(own.protocol, 'ravozizu.rpc.v1')
  const reply = JSON.parse(own.answer)
  assert.equal(reply.id, 'page-1')
  assert.ok(reply.result !== undefined && reply.error === undefined, own.answer)
  const shellOrigin = new URL(prog.url).origin
  assert.equal((await until('the page handshake seen', () => sent(shellOrigin), 30_000)).status, 101)

  await page.goto(otherOrigin, { waitUntil: 'domcontentloaded', timeout: pageMs })
  const foreign = await page.evaluate(pageCall, info)
  assert.equal(foreign.opened, false, JSON.stringify(foreign))
  const refused = await until('the foreign page handshake seen', () => sent(otherOrigin), 30_000)
    .catch((err) => assert.fail(`${err.message} ${JSON.stringify([...handshakes.values()])}`))
  assert.equal(refused.status, 403)
  const log = path.join(prog.env.APPDATA, 'kavra-deck', 'download-engine', 'logs', 'manager.log')
  await until('the bridge log line', async () =>
    (await readFile(log, 'utf8')).includes(`dlengine/bridge: rejected /rpc: bad Origin "${otherOrigin}"`), 30_000)
}
