// One-click servers of the real program over the web shell's /rpc, against a loopback stand-in
// that is both the sign-in issuer (subject "sub-1") and the hub's edge API: the built-in
// catalogue signed out, the hub's with the referral signed in, an order with its headers and
// failures, a ready instance written into the sealed tunnel settings, the releases, and the
// end-user lock.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test edge_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'
import { freePort, signIn, startEdgeHub } from './edge_fake.mjs'

test('one-click servers over /rpc', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  const hub = await startEdgeHub(cleanups)
  const program = await startProgram(bin, cleanups, {
    KAVRA_HUB_URL: hub.url,
    KAVRA_AUTH_ISSUER: hub.url,
    KAVRA_AUTH_CALLBACK_PORT: String(await freePort()),
    BROWSER: 'true',
  })
  const rpc = shellRPC(program.url, program.env.KAVRA_SHELL_TOKEN)

  // Signed out: the built-in list, nothing asked of the hub, and no order.
  let cat = await rpc('EdgeCatalog')
  assert.deepEqual(cat.items.map((i) => i.id), ['cn-light-generic', 'global-budget-vps', 'kavra-oneclick'])
  assert.equal(cat.source, 'embedded')
  assert.equal(cat.ref, undefined)
  await assert.rejects(rpc('EdgeCreateInstance', '', '', 'team_door'), {
    message: 'EdgeCreateInstance: 一键开通需要登录 Kavra 并连接 Hub。请先登录,或改用「自助购买」填入已有服务器',
  })
  assert.deepEqual(hub.edge(), [])

  await signIn(program, rpc, cleanups)

  // Signed in as sub-1: the hub's list with the referral in place of {ref}; a 500 gives the built-in one.
  hub.state.catalog.body = { items: [{ id: 'h1', name: 'Hub VPS', buyURL: 'https://vendor.example/buy?aff={ref}&x=1', ref: 'x' }], source: 'x' }
  cat = await rpc('EdgeCatalog')
  assert.equal(cat.source, 'hub')
  assert.equal(cat.ref, 'sub-1')
  assert.equal(cat.items[0].buyURL, 'https://vendor.example/buy?aff=sub-1&x=1&ref=sub-1')
  hub.state.catalog.body = { items: [{ id: 'h1', name: 'Hub VPS', buyURL: 'https://vendor.example/buy?ref={ref}' }] }
  cat = await rpc('EdgeCatalog')
  assert.equal(cat.items[0].buyURL, 'https://vendor.example/buy?ref=sub-1')
  assert.equal(cat.items[0].buyURL.split('ref=').length, 2)
  hub.state.catalog.status = 500
  cat = await rpc('EdgeCatalog')
  assert.equal(cat.source, 'embedded')
  assert.equal(cat.items[0].buyURL, 'https://www.aliyun.com/product/swas?ref=sub-1')

  // A hub failure leaves the order unsettled: the retry with the same region and size sends the same key.
  hub.state.order = { status: 500, body: { error: 'busy' } }
  const keys = []
  for (let i = 0; i < 2; i++) {
    await assert.rejects(rpc('EdgeCreateInstance', 'sg', 'edge-m', ''), { message: /busy/ })
    keys.push(hub.edge().filter((r) => r.method === 'POST').at(-1).headers['idempotency-key'])
  }
  assert.equal(keys[0], keys[1])

  // 402 with an empty body.
  hub.state.order = { status: 402, body: undefined }
  await assert.rejects(rpc('EdgeCreateInstance', '', '', ''), {
    message: 'EdgeCreateInstance: 开通失败(HTTP 402)。去账户充值,或改用自助购买一台云服务器',
  })

  hub.state.order = { status: 201, body: { id: 'i-1', status: 'provisioning', bootstrapSecret: 'one-time-pw-1' } }

  // An order: the defaults, the purpose, a 32-hex key and the bearer token; no secret comes back.
  const order = await rpc('EdgeCreateInstance', '', '', 'team_door')
  assert.deepEqual(order, { id: 'i-1', status: 'provisioning' })
  const sent = hub.edge().filter((r) => r.method === 'POST').slice(3)
  assert.equal(sent.length, 1)
  assert.notEqual(sent[0].headers['idempotency-key'], keys[0])
  assert.deepEqual(JSON.parse(sent[0].body), { region: 'auto', sku: 'edge-s', purposeHint: 'team_door' })
  assert.match(sent[0].headers['idempotency-key'], /^[0-9a-f]{32}$/)
  assert.equal(sent[0].headers.authorization, 'Bearer at-edge-1')
  const dataDir = path.join(program.env.APPDATA, 'kavra-deck')
  const kept = JSON.parse(await readFile(path.join(dataDir, 'edge', 'edge-order.json'), 'utf8'))
  assert.equal(kept.instanceId, 'i-1')
  // The kept order is what an empty id resumes (the page after a restart).
  hub.state.instances['i-1'] = { id: 'i-1', status: 'provisioning', bootstrapSecret: 'one-time-pw-1' }
  assert.deepEqual(await rpc('EdgeGetInstance', ''), { id: 'i-1', status: 'provisioning' })
  assert.equal(hub.edge().at(-1).path, '/api/v2/deck/edge/instances/i-1')

  // A ready instance: written into the tunnel settings, its secret sealed and never shown.
  hub.state.instances['i-1'] = { id: 'i-1', status: 'ready', host: '203.0.113.7', bootstrapSecret: 'one-time-pw-1' }
  const ready = await rpc('EdgeGetInstance', 'i-1')
  assert.equal(ready.host, '203.0.113.7')
  assert.equal(ready.bootstrapSecret, undefined)
  let cfg = await rpc('TunnelGetConfig')
  assert.equal(cfg.host, '203.0.113.7')
  assert.equal(cfg.sshPort, 22)
  assert.equal(cfg.user, 'root')
  assert.equal(cfg.authMethod, 'password')
  assert.equal(cfg.hasPassword, true)
  assert.equal(cfg.cloudInstanceId, 'i-1')
  const tunnelFile = await readFile(path.join(dataDir, 'edge', 'tunnel.json'), 'utf8')
  assert.ok(!tunnelFile.includes('one-time-pw-1'))
  // Applied: the order is settled, and an empty id has nothing to resume.
  await assert.rejects(readFile(path.join(dataDir, 'edge', 'edge-order.json')), { code: 'ENOENT' })
  assert.deepEqual(await rpc('EdgeGetInstance', ''), { id: '', status: '' })

  // Releasing another instance (hub 404) keeps the one in use; releasing it clears only its id.
  await rpc('EdgeReleaseInstance', 'i-other')
  assert.equal((await rpc('TunnelGetConfig')).cloudInstanceId, 'i-1')
  hub.state.release['i-1'] = 204
  await rpc('EdgeReleaseInstance', 'i-1')
  cfg = await rpc('TunnelGetConfig')
  assert.equal(cfg.cloudInstanceId, undefined)
  assert.equal(cfg.host, '203.0.113.7')
  assert.equal(cfg.user, 'root')
  assert.equal(cfg.hasPassword, true)
  assert.deepEqual(hub.edge().filter((r) => r.method === 'DELETE').map((r) => r.path), [
    '/api/v2/deck/edge/instances/i-other',
    '/api/v2/deck/edge/instances/i-1',
  ])

  assert.equal((await rpc('EdgeSetPurpose', 'local_gateway', true)).purpose, 'local_gateway')
  assert.equal((await rpc('EdgeOfficialRelayHint')).id, 'kavra-official-relay')

  // End-user mode: everything but the relay hint is locked.
  const settingsPath = path.join(dataDir, 'app-settings.json')
  const settings = JSON.parse(await readFile(settingsPath, 'utf8').catch(() => '{}'))
  await writeFile(settingsPath, JSON.stringify({ ...settings, appMode: 'enduser' }))
  const locked = '当前版本不提供小队长功能。下一步:如需组队共享,请安装 Kavra Deck 标准版'
  for (const [method, args] of [
    ['EdgeCatalog', []], ['EdgeCreateInstance', ['', '', '']], ['EdgeGetInstance', ['i-1']],
    ['EdgeReleaseInstance', ['i-1']], ['EdgeSetPurpose', ['team_door', false]],
  ]) {
    await assert.rejects(rpc(method, ...args), { message: `${method}: ${locked}` })
  }
  assert.equal((await rpc('EdgeOfficialRelayHint')).status, 'planned')
}
