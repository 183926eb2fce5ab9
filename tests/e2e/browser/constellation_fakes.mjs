// Loopback stand-ins for the sibling programs of the constellation tests: Brenn's status and
// Orvek's health on free ports, a listener for Recallo's port file, and presence records of
// siblings written the way they write their own.
import { createServer } from 'node:http'
import { createServer as createTCPServer } from 'node:net'
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'

function serveJSON(cleanups, route, body) {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      if (req.url !== route) {
        res.writeHead(404).end()
        return
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body))
    })
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(() => new Promise((done) => server.close(done)))
      resolve(`http://127.0.0.1:${server.address().port}`)
    })
  })
}

export const startBrenn = (cleanups) => serveJSON(cleanups, '/api/v1/status', { capabilities: ['kb.search'], version: 'x' })

export const startOrvek = (cleanups, apiVersion) =>
  serveJSON(cleanups, '/health', { api_version: apiVersion, components: { queue_engine: 'sqlite', store: 'ok' } })

// A TCP listener standing in for the Recallo daemon; resolves with its port.
export function startRecalloListener(cleanups) {
  return new Promise((resolve) => {
    const server = createTCPServer((sock) => sock.destroy())
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(() => new Promise((done) => server.close(done)))
      resolve(server.address().port)
    })
  })
}

export async function writeRecalloPort(home, port) {
  await mkdir(path.join(home, '.recallo-r'), { recursive: true })
  await writeFile(path.join(home, '.recallo-r', 'daemon.port'), `${port}\n`)
}

// A sibling's record in ~/.kavra/presence, its heartbeat `ageMs` old.
export async function writeSibling(home, product, { pid = process.pid, ageMs = 0, provides = [] } = {}) {
  const dir = path.join(home, '.kavra', 'presence')
  await mkdir(dir, { recursive: true })
  const now = Date.now()
  const rec = {
    schema: 1,
    product,
    version: '1.2.0',
    pid,
    device_id: 'sibling-device',
    startedAt: new Date(now - 600_000).toISOString(),
    heartbeatAt: new Date(now - ageMs).toISOString(),
    endpoints: {},
    provides,
    resources: {},
  }
  await writeFile(path.join(dir, `${product}.json`), JSON.stringify(rec, null, 2))
}

export async function mountRecallo(home) {
  await writeFile(
    path.join(home, '.claude.json'),
    JSON.stringify({ mcpServers: { memory: { command: '/opt/recallo/bin/recallo-server', args: ['mcp'] } } }),
  )
}
