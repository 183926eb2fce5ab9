// What the join tests share: a captain whose team is shared on the loopback door (the team on its
// own tunnel, so the door listens on 127.0.0.1 and trusts X-Forwarded-For from loopback: each
// case can stand for a member at an address of its own), invite links, and plain HTTP to the door.
import { execFile } from 'node:child_process'
import http from 'node:http'
import path from 'node:path'
import { promisify } from 'node:util'
import { freePort } from './gateway_harness.mjs'
import { requireProgram, shellRPC } from './harness.mjs'
import { startProgramWithEngine } from './team_harness.mjs'

const run = promisify(execFile)

// One HTTP exchange: resolves with { status, headers, body }.
export function request(port, p, { method = 'GET', headers = {}, body = null, host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, path: p, method, headers }, (res) => {
      let text = ''
      res.setEncoding('utf8')
      res.on('data', (c) => { text += c })
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }))
    })
    req.on('error', reject)
    if (body !== null) req.write(body)
    req.end()
  })
}

// A program with its engine ready, a team named `name` shared on the loopback door, the risk
// notice acknowledged. rpc, sql of deck.db, doorPort, and link(input) making an invite link.
export async function sharingCaptain(cleanups, { name = '分享队', message = '晚上十点后别用', defaultModels = ['m-share'] } = {}) {
  const doorPort = await freePort()
  const prog = await startProgramWithEngine(requireProgram(), cleanups, { KAVRA_TEAM_DOOR_PORT: String(doorPort) })
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const dbPath = path.join(prog.env.APPDATA, 'kavra-deck', 'deck.db')
  const sql = async (q) => (await run('sqlite3', ['-readonly', dbPath, q])).stdout.trim()
  await rpc('TeamEngineStart')
  await rpc('TeamSave', { name, message, budgetUsd: 10, reach: 'byo', publicUrl: `http://127.0.0.1:${doorPort}/`, defaultModels })
  const custom = await rpc('SaveCustomProvider', {
    id: '', name: '本地上游', baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-share', defaultModels: ['m-share'],
    createdAt: '0001-01-01T00:00:00Z',
  })
  await prog.engine.control({ channel_test: { time: 0.05 } })
  await rpc('TeamSetSharedChannels', [`custom:${custom.id}`])
  const report = await rpc('TeamRunGate')
  await rpc('TeamAckChannelBalance', report.channels[0].id, true)
  await rpc('TeamAckPublicRisk')
  await rpc('TeamStartSharing')
  const link = (input) => rpc('TeamCreateLink', { perMemberQuotaUsd: 0.5, ...input })
  return { ...prog, rpc, sql, doorPort, link }
}

// A claim posted to the door as the member at `ip` (through the trusted loopback proxy header).
export function claimAs(port, code, ip, { nickname = '张三 (dev)!', cookie = '', type = 'application/json', body = null } = {}) {
  const headers = { 'Content-Type': type, 'X-Forwarded-For': ip }
  if (cookie) headers.Cookie = cookie
  return request(port, `/join/${code}`, { method: 'POST', headers, body: body ?? JSON.stringify({ nickname }) })
}

// The "team_claim=..." pair of an answer's Set-Cookie, for sending back.
export const claimCookie = (res) => (res.headers['set-cookie'] || [])[0]?.split(';')[0] || ''
