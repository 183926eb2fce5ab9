// The LAN sentinel and the Orvek run queue of the real program over the web shell's /rpc, against
// loopback stand-ins named by KAVRA_WARDLE_URL and KAVRA_ORVEK_URL: detection before the terms,
// the own-network acceptance with the issued token sealed in wardle.json, devices and hits asked
// with the token, a wrong token refused, the policy mode, the white-label lock that sends nothing,
// no sentinel at all; Orvek's health and a run answered as created, empty, missing, failed and by
// another program's page.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test sentinel_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile, stat, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'
import { freePort } from './edge_fake.mjs'
import { refusedBody, startOrvekQueue, startWardle, wardleDevices, wardleHits, wardleToken } from './sentinel_fakes.mjs'

const lockedText = '白标模式下不提供局域网哨兵功能'

test('LAN sentinel and run queue over /rpc', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const wardle = await startWardle(cleanups)
  const orvek = await startOrvekQueue(cleanups)
  const program = await startProgram(requireProgram(), cleanups, { KAVRA_WARDLE_URL: wardle.url, KAVRA_ORVEK_URL: orvek.url })
  const rpc = shellRPC(program.url, program.env.KAVRA_SHELL_TOKEN)
  const dataDir = path.join(program.env.APPDATA, 'kavra-deck')
  const wardleFile = path.join(dataDir, 'wardle.json')
  const asked = (route) => wardle.state.requests.filter((r) => r.url === route)

  // Nothing saved: the override is the address.
  assert.deepEqual(await rpc('WardleGetConfig'), { baseURL: wardle.url, token: '' })
  const found = await rpc('WardleDetect')
  assert.equal(found.reachable, true, JSON.stringify(found))
  assert.equal(found.locked, false)
  assert.equal(found.baseURL, wardle.url)
  assert.equal(found.health.service, 'kavra-wardle')
  assert.equal(found.health.accepted_terms, false)
  assert.deepEqual(found.health.policy, { mode: 'off', capturePayload: false })
  assert.equal(found.error, undefined)

  // Before the terms: the consent note and no devices asked for.
  const before = await rpc('WardleStatus')
  assert.deepEqual(before.notes, ['哨兵尚未确认「自有网络」同意书。'])
  assert.equal(before.devices, undefined)
  assert.equal(asked('/v1/devices').length, 0)

  // The own-network acceptance: the token issued, kept sealed.
  assert.deepEqual(await rpc('WardleAcceptTerms'), { baseURL: wardle.url, token: wardleToken })
  const accept = asked('/v1/accept-terms')
  assert.equal(accept.length, 1)
  assert.deepEqual([accept[0].method, accept[0].auth, accept[0].type], ['POST', '', 'application/json'])
  assert.deepEqual(JSON.parse(accept[0].body), { confirmOwnNetwork: true })
  const text = await readFile(wardleFile, 'utf8')
  assert.equal((await stat(wardleFile)).mode & 0o777, 0o600)
  assert.equal(text.includes(wardleToken), false, text)
  const saved = JSON.parse(text)
  assert.equal(saved.baseURL, wardle.url)
  assert.match(saved.token, /^sbx1:[A-Za-z0-9+/=]+$/)
  assert.equal(text.endsWith('\n'), false)

  // Devices and hits with the token.
  const status = await rpc('WardleStatus')
  assert.equal(status.error, undefined, JSON.stringify(status))
  assert.deepEqual(status.devices, wardleDevices)
  assert.deepEqual(status.hits, wardleHits)
  for (const r of [...asked('/v1/devices'), ...asked('/v1/hits?limit=50')]) assert.equal(r.auth, `Bearer ${wardleToken}`)
  assert.deepEqual((await rpc('WardleRefresh')).devices, wardleDevices)

  // The policy mode, sent with payload capture off.
  assert.deepEqual(await rpc('WardleSetPolicyMode', 'monitor'), { mode: 'monitor', capturePayload: false, enrollToken: 'policy-echo' })
  assert.equal(asked('/v1/policy').at(-1).body, '{"mode":"monitor","capturePayload":false}')
  assert.equal(await rpc('WardleRefreshInventory'), null)
  assert.equal(asked('/v1/inventory/refresh').at(-1).auth, `Bearer ${wardleToken}`)

  // A wrong token saved: the refusal is the report's error.
  await rpc('WardleSaveConfig', wardle.url, 'wrong-token')
  const refused = await rpc('WardleStatus')
  assert.equal(refused.error, `wardle 401 Unauthorized: ${refusedBody}`)
  assert.equal(refused.devices, undefined)
  assert.equal(refused.hits, undefined)
  assert.equal(asked('/v1/devices').at(-1).auth, 'Bearer wrong-token')

  // The white-label end-user mode: locked, nothing sent, the file left alone.
  const settingsPath = path.join(dataDir, 'app-settings.json')
  const settings = JSON.parse(await readFile(settingsPath, 'utf8').catch(() => '{}'))
  await writeFile(settingsPath, JSON.stringify({ ...settings, appMode: 'enduser' }, null, 2))
  const sent = wardle.state.requests.length
  const fileBefore = await readFile(wardleFile, 'utf8')
  const locked = await rpc('WardleDetect')
  assert.equal(locked.locked, true)
  assert.equal(locked.reachable, false)
  assert.equal(locked.baseURL, '')
  assert.deepEqual(locked.notes, [lockedText])
  assert.equal((await rpc('WardleStatus')).locked, true)
  await assert.rejects(rpc('WardleAcceptTerms'), { message: `WardleAcceptTerms: ${lockedText}` })
  await assert.rejects(rpc('WardleGetConfig'), { message: `WardleGetConfig: ${lockedText}` })
  await assert.rejects(rpc('WardleSaveConfig', 'http://127.0.0.1:1', 'x'), { message: `WardleSaveConfig: ${lockedText}` })
  await assert.rejects(rpc('WardleSetPolicyMode', 'off'), { message: `WardleSetPolicyMode: ${lockedText}` })
  assert.equal(wardle.state.requests.length, sent)
  assert.equal(await readFile(wardleFile, 'utf8'), fileBefore)

  // Orvek does not depend on the mode.
  assert.deepEqual(await rpc('OrvekStatus'), {
    online: true,
    baseUrl: orvek.url,
    apiVersion: '3.0.2',
    queueEngine: 'postgres',
    detail: 'orvek-rest ok',
  })
  assert.deepEqual(await rpc('OrvekSubmitRun', 'nightly', 'wf-1', 0), { id: 'run-1', name: 'nightly', status: 'queued' })
  assert.deepEqual(orvek.state.sent.at(-1), { body: '{"name":"nightly","workflowId":"wf-1"}', type: 'application/json' })
  orvek.state.runs = 'empty'
  assert.deepEqual(await rpc('OrvekSubmitRun', 'nightly', '', 1.5), { id: 'submitted', name: 'nightly', status: 'accepted' })
  assert.deepEqual(JSON.parse(orvek.state.sent.at(-1).body), { name: 'nightly', budgetUsd: 1.5 })
  orvek.state.runs = 'missing'
  assert.deepEqual(await rpc('OrvekSubmitRun', 'nightly', 'wf-1', 0), {
    id: 'degraded-local',
    name: 'nightly',
    status: 'unavailable',
    error: 'orvek /api/v1/runs not found',
  })
  orvek.state.runs = 'broken'
  await assert.rejects(rpc('OrvekSubmitRun', 'nightly', 'wf-1', 0), { message: 'OrvekSubmitRun: orvek run: HTTP 500: queue offline' })
  orvek.state.runs = 'html'
  await assert.rejects(rpc('OrvekSubmitRun', 'nightly', 'wf-1', 0), {
    message: 'OrvekSubmitRun: orvek run: unexpected answer (HTTP 200)',
  })

  // Back in the personal mode, with no sentinel at the saved address.
  await writeFile(settingsPath, JSON.stringify({ ...settings, appMode: 'personal' }, null, 2))
  const dead = `http://127.0.0.1:${await freePort()}`
  await rpc('WardleSaveConfig', dead, '')
  const none = await rpc('WardleDetect')
  assert.equal(none.reachable, false)
  assert.equal(none.baseURL, dead)
  assert.ok(none.error, JSON.stringify(none))
  assert.deepEqual(none.notes, ['未检测到局域网哨兵。请在本机或网关主机启动 kavra-wardle。'])
  assert.equal(none.health, undefined)

  assert.deepEqual(await program.child.stop(30_000), { code: 0, signal: null })
}
