// One JSON-RPC call through the download bridge, the way the page makes it:
// the session token in the subprotocol list, system.hello first.
// usage: node bridge_call.cjs <wsUrl> <token> <origin> <method> <params JSON>
const WebSocket = require('ws')

const [wsUrl, token, origin, method, params] = process.argv.slice(2)
// The token itself travels base64url-encoded.
const item = 'ravozizu.token.' + Buffer.from(token).toString('base64url')
const ws = new WebSocket(wsUrl, ['ravozizu.rpc.v1', item], { headers: { Origin: origin } })
let id = 0
const pending = new Map()
const call = (m, p) =>
  new Promise((resolve, reject) => {
    const n = ++id
    pending.set(n, { resolve, reject })
    ws.send(JSON.stringify({ jsonrpc: '2.0', id: n, method: m, params: p }))
  })
ws.on('message', (raw) => {
  const msg = JSON.parse(raw.toString())
  const p = pending.get(msg.id)
  if (!p) return
  pending.delete(msg.id)
  if (msg.error) p.reject(new Error(msg.error.message))
  else p.resolve(msg.result)
})
ws.on('error', (e) => {
  console.error(String(e))
  process.exit(2)
})
ws.on('open', async () => {
  try {
    await call('system.hello', {
      clientName: 'e2e', clientVersion: '1', minProtocolVersion: 8, maxProtocolVersion: 8,
      requestedRole: 'agent', capabilities: [],
    })
    const out = await call(method, JSON.parse(params || '{}'))
    console.log(JSON.stringify(out ?? null))
    ws.close()
    process.exit(0)
  } catch (e) {
    console.error(String(e))
    process.exit(1)
  }
})
