// The local constellation of the real program over the web shell's /rpc: its own presence
// record (device id, mode, fields, the gateway's address after a later beat, gone at exit), the
// products found from sibling records and loopback stand-ins of Brenn, Orvek and the Recallo
// daemon, the same products in the system profile, and the memory feature once Claude Code mounts
// the memory server.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test constellation_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile, stat } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { requireProgram, runCleanups, settledProfile, shellRPC, startProgram, until } from './harness.mjs'
import { freePort } from './edge_fake.mjs'
import { mountRecallo, startBrenn, startOrvek, startRecalloListener, writeRecalloPort, writeSibling } from './constellation_fakes.mjs'

test('constellation over /rpc', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

const product = (c, id) => c.products.find((p) => p.product === id)
const feature = (c, id) => c.features.find((f) => f.id === id)

async function run(cleanups) {
  const bin = requireProgram()
  const brenn = await startBrenn(cleanups)
  const orvek = await startOrvek(cleanups, '2.3.1')
  const program = await startProgram(bin, cleanups, {
    KAVRA_BRENN_URL: brenn,
    KAVRA_ORVEK_URL: orvek,
    // No local model server answers.
    KAVRA_OLLAMA_URL: 'http://127.0.0.1:1',
    KAVRA_LMSTUDIO_URL: 'http://127.0.0.1:1',
  })
  const rpc = shellRPC(program.url, program.env.KAVRA_SHELL_TOKEN)
  const home = program.env.HOME
  const recordFile = path.join(home, '.kavra', 'presence', 'deck.json')

  // The record at start-up.
  const record = await until('deck.json', async () => JSON.parse(await readFile(recordFile, 'utf8')), 30_000)
  const deviceId = await readFile(path.join(home, '.kavra', 'device_id'), 'utf8')
  assert.match(deviceId, /^[0-9a-f]{32}\n$/)
  assert.equal((await stat(recordFile)).mode & 0o777, 0o644)
  assert.equal(record.schema, 1)
  assert.equal(record.product, 'deck')
  assert.equal(record.pid, program.child.proc.pid)
  assert.equal(record.device_id, deviceId.trim())
  assert.deepEqual(record.provides, ['llm.gateway'])
  assert.equal(record.deeplink, 'deck://')
  assert.equal(record.dataDir, path.join(program.env.APPDATA, 'kavra-deck'))
  assert.deepEqual(record.endpoints, {})

  // Nothing of Recallo yet; the other stand-ins answer.
  let c = await rpc('GetConstellation')
  assert.deepEqual(
    c.products.map((p) => p.product),
    ['deck', 'recallo', 'brenn', 'orvek', 'corlan', 'fabrin', 'local-models', 'tollen', 'davro'],
  )
  assert.equal(c.devices[0].id, deviceId.trim())
  assert.equal(c.devices[0].os, 'linux')
  assert.deepEqual([product(c, 'deck').status, product(c, 'deck').source], ['online', 'self-reported'])
  assert.deepEqual([product(c, 'orvek').status, product(c, 'orvek').source, product(c, 'orvek').version], ['online', 'probed', '2.3.1'])
  assert.deepEqual([product(c, 'brenn').status, product(c, 'brenn').endpoints.rest], ['online', brenn])
  assert.deepEqual([product(c, 'recallo').status, product(c, 'recallo').source], ['offline', 'catalog'])
  assert.equal(product(c, 'local-models').status, 'offline')
  assert.equal(feature(c, 'durable-tasks').state, 'complete')

  // The system profile lists the same products.
  const profile = await settledProfile(rpc)
  const products = await rpc('GetSystemProfileSection', 'products')
  const orvekItem = products.items.find((i) => i.id === 'orvek')
  assert.deepEqual([orvekItem?.status, orvekItem?.source, orvekItem?.version], ['online', 'probed', '2.3.1'],
    `${JSON.stringify(products)}\nprobes: ${JSON.stringify(profile.probes)}`)
  assert.equal(products.items.length, 9)

  // The Recallo daemon once its port file names a listening port.
  await writeRecalloPort(home, await startRecalloListener(cleanups))
  c = await rpc('GetConstellation')
  assert.deepEqual([product(c, 'recallo').status, product(c, 'recallo').source], ['online', 'probed'])
  const memory = feature(c, 'memory-claude')
  assert.equal(memory.state, 'unavailable')
  const recall = memory.caps.find((k) => k.cap === 'memory.recall')
  assert.deepEqual(recall.fixes, [{ kind: 'configure-mcp', product: 'recallo', target: 'builtin-kavra-recallo' }])

  // Mounted into Claude Code: the feature is complete.
  await mountRecallo(home)
  c = await rpc('GetConstellation')
  assert.equal(feature(c, 'memory-claude').state, 'complete')
  assert.deepEqual(feature(c, 'memory-claude').products, ['deck', 'recallo'])

  // A sibling's own record: fresh and alive, then a minute old.
  await writeSibling(home, 'fabrin', { provides: ['content.generate'] })
  c = await rpc('GetConstellation')
  assert.deepEqual([product(c, 'fabrin').status, product(c, 'fabrin').source], ['online', 'self-reported'])
  assert.equal(product(c, 'fabrin').pid, process.pid)
  await writeSibling(home, 'fabrin', { provides: ['content.generate'], ageMs: 60_000 })
  c = await rpc('GetConstellation')
  assert.deepEqual([product(c, 'fabrin').status, product(c, 'fabrin').detail], ['offline', 'presence record stale'])

  // The gateway's address reaches the record at a later beat.
  const port = await freePort()
  await rpc('SaveProxySettings', { apiEndpoint: 'http://127.0.0.1:1/v1', apiKey: 'sk-constellation' })
  await rpc('SaveGatewayConfig', { port })
  await rpc('StartGateway')
  const withRest = await until(
    'rest in deck.json',
    async () => {
      const r = JSON.parse(await readFile(recordFile, 'utf8'))
      return r.endpoints.rest ? r : null
    },
    60_000,
    250,
  )
  assert.equal(withRest.endpoints.rest, `http://localhost:${port}`)
  assert.ok(Date.parse(withRest.heartbeatAt) > Date.parse(record.heartbeatAt))

  // Gone when the program stops.
  const status = await program.child.stop(30_000)
  assert.ok(status, 'the program did not stop')
  assert.equal(existsSync(recordFile), false)
}
