// What the close tests share: the web shell's close button (POST /close) and a captain with two
// members who joined, ready to share.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import path from 'node:path'
import { promisify } from 'node:util'
import { freePort } from './gateway_harness.mjs'
import { requireProgram, shellRPC } from './harness.mjs'
import { startProgramWithEngine } from './team_harness.mjs'
import { restartProgram } from './team_e2e_util.mjs'

const run = promisify(execFile)

export async function closeWindow(url, token) {
  const res = await fetch(`${new URL(url).origin}/close`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } })
  assert.equal(res.status, 200)
  return (await res.json()).closing
}

// A captain with a shared loopback channel whose balance is confirmed and two members who joined
// (their engine tokens and roster rows), the program running again; sharing not yet on.
export async function captainWithMembers(cleanups, { onFirstProgram = null } = {}) {
  const doorPort = await freePort()
  const prog = await startProgramWithEngine(requireProgram(), cleanups, { KAVRA_TEAM_DOOR_PORT: String(doorPort) })
  const { env, port, engine } = prog
  let rpc = shellRPC(prog.url, env.KAVRA_SHELL_TOKEN)
  await rpc('TeamEngineStart')
  await rpc('TeamSave', { name: '关窗队', budgetUsd: 10, reach: 'byo', publicUrl: `http://127.0.0.1:${doorPort}/`, keepAwake: false })
  const custom = await rpc('SaveCustomProvider', {
    id: '', name: '本地上游', baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-close', defaultModels: ['m-close'],
    createdAt: '0001-01-01T00:00:00Z',
  })
  await engine.control({ channel_test: { time: 0.05 } })
  await rpc('TeamSetSharedChannels', [`custom:${custom.id}`])
  const report = await rpc('TeamRunGate')
  await rpc('TeamAckChannelBalance', report.channels[0].id, true)
  const addToken = async (t) => {
    const res = await fetch(`http://127.0.0.1:${port}/__control/add_token`, { method: 'POST', body: JSON.stringify(t) })
    return (await res.json()).data.id
  }
  const tokA = await addToken({ name: 'member-a', used_quota: 0, remain_quota: 1_000_000 })
  const tokB = await addToken({ name: 'member-b', used_quota: 0, remain_quota: 1_000_000 })
  if (onFirstProgram) await onFirstProgram({ ...prog, rpc })
  else await prog.child.stop(30_000)
  const dbPath = path.join(env.APPDATA, 'kavra-deck', 'deck.db')
  const insert = (tok, nick) =>
    `INSERT INTO team_members (token_id, nickname, link_code, first_ip, key_hash, quota_usd, status, joined_at) VALUES ` +
    `(${tok}, '${nick}', 'abcdefghijklm', '127.0.0.1', 'hash-${tok}', 2, 'active', '2025-03-01T08:00:00Z');`
  await run('sqlite3', [dbPath, insert(tokA, '阿甲') + insert(tokB, '阿乙')])
  const again = await restartProgram(requireProgram(), prog, cleanups)
  rpc = shellRPC(again.url, env.KAVRA_SHELL_TOKEN)
  return { ...prog, ...again, rpc, doorPort }
}
