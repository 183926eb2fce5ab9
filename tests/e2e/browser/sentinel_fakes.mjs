// Loopback stand-ins of the LAN sentinel (kavra-wardle) and the Orvek run queue for the tests of
// their cards: the sentinel keeps its terms state, issues one token and refuses other tokens with
// 401; Orvek answers its health and a run submission the way `state.runs` says. Both record what
// they were sent.
import { createServer } from 'node:http'

function listen(cleanups, handler) {
  return new Promise((resolve) => {
    const server = createServer(handler)
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(() => new Promise((done) => server.close(done)))
      resolve(`http://127.0.0.1:${server.address().port}`)
    })
  })
}

function readBody(req) {
  return new Promise((resolve) => {
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', () => resolve(body))
  })
}

const json = (res, status, body) => res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body))

export const wardleToken = 'wt-issued-7f3a'
export const refusedBody = 'invalid or missing token'

export const wardleDevices = [
  { mac: 'aa:bb:cc:00:00:01', ip: '192.168.7.20', hostname: 'living-room-tv', label: '客厅电视', isolated: false, lastSeen: '2026-12-17T09:59:00Z', source: 'arp' },
  { mac: 'aa:bb:cc:00:00:02', ip: '192.168.7.31', hostname: 'cam-door', label: '门口摄像头', isolated: true, lastSeen: '2026-12-17T09:58:00Z', source: 'dhcp' },
]
export const wardleHits = [
  { id: 41, mac: 'aa:bb:cc:00:00:02', ip: '192.168.7.31', domain: 'telemetry.cam.example', action: 'block', at: '2026-12-17T09:57:00.5Z' },
]

export async function startWardle(cleanups) {
  const state = { accepted: false, policy: { mode: 'off', capturePayload: false }, requests: [] }
  const url = await listen(cleanups, async (req, res) => {
    const body = await readBody(req)
    state.requests.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? '', type: req.headers['content-type'] ?? '', body })
    const authorised = req.headers.authorization === `Bearer ${wardleToken}`
    if (req.method === 'GET' && req.url === '/v1/health') {
      return json(res, 200, {
        ok: true,
        service: 'kavra-wardle',
        accepted_terms: state.accepted,
        capture_enabled: false,
        policy: state.policy,
        time: '2026-12-17T10:00:00Z',
      })
    }
    if (req.method === 'POST' && req.url === '/v1/accept-terms') {
      if (JSON.parse(body || '{}').confirmOwnNetwork !== true) return json(res, 400, { error: 'confirm first' })
      state.accepted = true
      return json(res, 200, { ok: true, enrollToken: wardleToken })
    }
    if (!authorised) return res.writeHead(401, { 'Content-Type': 'text/plain' }).end(`  \n ${refusedBody} \n\n`)
    if (req.method === 'GET' && req.url === '/v1/devices') return json(res, 200, { devices: wardleDevices })
    if (req.method === 'GET' && req.url === '/v1/hits?limit=50') return json(res, 200, { hits: wardleHits })
    if (req.method === 'POST' && req.url === '/v1/policy') {
      const p = JSON.parse(body)
      state.policy = { mode: p.mode, capturePayload: p.capturePayload }
      return json(res, 200, { ...state.policy, enrollToken: 'policy-echo' })
    }
    if (req.method === 'POST' && req.url === '/v1/inventory/refresh') return res.writeHead(202).end('queued')
    res.writeHead(404).end('no such route')
  })
  return { url, state }
}

// state.runs: 'created' (201 with a run), 'empty' (201, no body), 'missing' (404), 'broken'
// (500) or 'html' (200 with another program's page).
export async function startOrvekQueue(cleanups) {
  const state = { runs: 'created', sent: [] }
  const url = await listen(cleanups, async (req, res) => {
    const body = await readBody(req)
    if (req.method === 'GET' && req.url === '/health') {
      return json(res, 200, { api_version: '3.0.2', components: { queue_engine: 'postgres', store: 'ok' } })
    }
    if (req.method === 'POST' && req.url === '/api/v1/runs') {
      state.sent.push({ body, type: req.headers['content-type'] ?? '' })
      switch (state.runs) {
        case 'created':
          return json(res, 201, { id: `run-${state.sent.length}`, status: 'queued' })
        case 'empty':
          return res.writeHead(201).end()
        case 'missing':
          return res.writeHead(404).end('not found')
        case 'broken':
          return res.writeHead(500, { 'Content-Type': 'text/plain' }).end('  queue offline  ')
        default:
          return res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><html><body>Dashboard</body></html>')
      }
    }
    res.writeHead(404).end()
  })
  return { url, state }
}
