// The hub console of the real program over the web shell's /rpc, against the loopback fake hub:
// the request a list makes and the hub's failures, the missing hub, a journalled channel update
// and its undo (also after a restart, and refused once the reseller settings name another hub),
// token keys kept out of the journal, a batch delete and its undo, and the user updates.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hub_console_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'
import { startFakeHub } from './fake_hub.mjs'

const exitMs = 15_000
const token = 'raw-admin-token-7f3a'
const noHub = 'Hub 地址未配置，请先在经销商设置中填写 Hub 地址: Hub URL 未配置 — 请先在 Reseller 设置中填写'

test('hub console over /rpc: requests, failures, journalled writes and their undo', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

// The fake's log as "METHOD path[?query]" lines, and the bodies parsed.
const lines = (reqs) => reqs.map((r) => `${r.method} ${r.path}${r.query ? '?' + r.query : ''}`)
const body = (r) => JSON.parse(r.body)
const latest = async (rpc, operation) => (await rpc('ListAuditEntries', 100, { operation }))[0]
const withoutKeys = (rec, keys) => Object.fromEntries(Object.entries(rec).filter(([k]) => !keys.includes(k)))

async function run(cleanups) {
  const bin = requireProgram()
  const hub = await startFakeHub(cleanups)
  const other = await startFakeHub(cleanups)
  const first = await startProgram(bin, cleanups)
  let rpc = shellRPC(first.url, first.env.KAVRA_SHELL_TOKEN)

  // No hub in the reseller settings yet: the console says so and nothing is sent.
  await assert.rejects(rpc('HubListChannels', 1, 20, '1'), { message: `HubListChannels: ${noHub}` })
  assert.deepEqual(await hub.requests(), [])

  await rpc('SaveHubEndpoint', hub.url, token, '', '')

  // 1. A list: the query in order, the token exactly as stored, no user header; the page back.
  const page = await rpc('HubListChannels', 1, 20, '1')
  assert.equal(page.total, 2)
  assert.deepEqual(page.items.map((c) => c.name), ['openai-main', 'claude-pool'])
  let reqs = await hub.requests()
  assert.deepEqual(lines(reqs), ['GET /api/channel/?p=1&page_size=20&status=1'])
  assert.equal(reqs[0].authorization, token)
  assert.equal(reqs[0].new_api_user, null)
  for (const [fail, text] of [
    ['401', 'hub admin: access token invalid (HTTP 401)'],
    ['502', 'hub admin: non-JSON response (81 bytes) (HTTP 502)'],
  ]) {
    await hub.mode({ fail })
    await assert.rejects(rpc('HubListChannels', 1, 20, '1'), { message: `HubListChannels: ${text}` })
  }
  await hub.mode({ fail: '' })

  // 2. A channel update: read, then written; the journal holds the channel read before.
  const channel7 = (await hub.state()).channels.find((c) => c.id === 7)
  await hub.clear()
  await rpc('HubUpdateChannel', { id: 7, name: 'renamed' })
  reqs = await hub.requests()
  assert.deepEqual(lines(reqs), ['GET /api/channel/7', 'PUT /api/channel/'])
  assert.deepEqual(body(reqs[1]), { id: 7, name: 'renamed' })
  let entry = await latest(rpc, 'channel.update')
  assert.equal(entry.target, '7')
  assert.equal(entry.outcome, 'ok')
  assert.equal(entry.reversible, true)
  assert.deepEqual(entry.before, channel7)
  assert.deepEqual(entry.after, { id: 7, name: 'renamed', hubUrl: hub.url })

  await hub.clear()
  await rpc('UndoAuditEntry', entry.id)
  reqs = await hub.requests()
  assert.deepEqual(lines(reqs), ['PUT /api/channel/'])
  assert.deepEqual(body(reqs[0]), channel7)
  assert.equal((await hub.state()).channels.find((c) => c.id === 7).name, 'claude-pool')

  // The same from the day file after a restart; whole numbers go back without a fraction.
  await rpc('HubUpdateChannel', { id: 7, name: 'renamed again' })
  const again = (await latest(rpc, 'channel.update')).id
  await rpc('HubUpdateChannel', { id: 1, name: 'stays renamed' })
  const kept = (await latest(rpc, 'channel.update')).id
  assert.equal((await first.child.stop(exitMs))?.code, 0)
  const keep = {}
  for (const k of ['HOME', 'APPDATA', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME']) keep[k] = first.env[k]
  const second = await startProgram(bin, cleanups, keep)
  rpc = shellRPC(second.url, second.env.KAVRA_SHELL_TOKEN)
  await hub.clear()
  await rpc('UndoAuditEntry', again)
  reqs = await hub.requests()
  assert.deepEqual(lines(reqs), ['PUT /api/channel/'])
  assert.deepEqual(body(reqs[0]), channel7)
  assert.match(reqs[0].body, /"used_quota":7000[,}]/)
  assert.match(reqs[0].body, /"created_time":1700000007[,}]/)

  // Another hub in the settings: the entry recorded on the first is not undone there.
  await rpc('SaveHubEndpoint', other.url, token, '', '')
  await hub.clear()
  await assert.rejects(rpc('UndoAuditEntry', kept), (e) => {
    assert.match(e.message, new RegExp(`undo channel\\.update: recorded on hub ${hub.url}, the configured hub is ${other.url}$`))
    return true
  })
  assert.deepEqual(await hub.requests(), [])
  assert.deepEqual(await other.requests(), [])
  await rpc('SaveHubEndpoint', hub.url, token, '', '')

  // 3. Token keys stay out of the journal, and the undo writes none back.
  const token1 = (await hub.state()).tokens.find((t) => t.id === 1)
  assert.match(token1.key, /^sk-/)
  await rpc('HubUpdateToken', { id: 1, name: 'alice2', key: 'sk-typed-by-hand' })
  entry = await latest(rpc, 'token.update')
  assert.equal(entry.before.key, '***')
  assert.equal(entry.after.key, '***')
  assert.deepEqual(withoutKeys(entry.before, ['key']), withoutKeys(token1, ['key']))
  await hub.clear()
  await rpc('UndoAuditEntry', entry.id)
  reqs = await hub.requests()
  assert.deepEqual(lines(reqs), ['PUT /api/token/'])
  assert.equal('key' in body(reqs[0]), false)
  assert.equal(body(reqs[0]).name, 'alice')

  // A batch delete where token 2 cannot be read: two states recorded, three deleted.
  await hub.reset()
  const before = (await hub.state()).tokens
  await hub.mode({ unreadable_tokens: [2] })
  await hub.clear()
  await rpc('HubDeleteTokenBatch', [1, 2, 3])
  reqs = await hub.requests()
  assert.deepEqual(lines(reqs), ['GET /api/token/1', 'GET /api/token/2', 'GET /api/token/3', 'POST /api/token/batch'])
  assert.deepEqual(body(reqs[3]), { ids: [1, 2, 3] })
  entry = await latest(rpc, 'token.delete_batch')
  assert.deepEqual(entry.before.map((t) => [t.id, t.key]), [[1, '***'], [3, '***']])
  assert.deepEqual((await hub.state()).tokens, [])
  await hub.clear()
  await rpc('UndoAuditEntry', entry.id)
  reqs = await hub.requests()
  assert.deepEqual(lines(reqs), ['POST /api/token/', 'POST /api/token/'])
  const dropped = ['id', 'created_time', 'accessed_time', 'key']
  assert.deepEqual(body(reqs[0]), withoutKeys(before[0], dropped))
  assert.deepEqual(body(reqs[1]), withoutKeys(before[2], dropped))
  assert.deepEqual((await hub.state()).tokens.map((t) => t.name), ['alice', 'carol'])

  // 4. Users: a text id is refused before any request; a quota goes with the eight fields.
  await hub.clear()
  await assert.rejects(rpc('HubUpdateUser', { id: '7' }), { message: 'HubUpdateUser: hub admin: update has an unusable "id": 7' })
  assert.deepEqual(await hub.requests(), [])
  await rpc('HubSetUserQuota', 7, 500)
  reqs = await hub.requests()
  assert.deepEqual(lines(reqs), ['GET /api/user/7', 'PUT /api/user/'])
  assert.deepEqual(body(reqs[1]), {
    id: 7, username: 'ana', display_name: 'Ana', group: 'default', quota: 500, remark: '', role: 1, status: 1,
  })
  assert.equal((await second.child.stop(exitMs))?.code, 0)
}
