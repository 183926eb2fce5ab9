// Codex pointed at the real program's gateway through its own config.toml and back, over /rpc:
// the preview of a fresh home, the refusal of a file that does not parse, a hand-written file
// (comments, byte-order mark, CRLF) restored byte for byte, a value changed by hand kept, and an
// old loopback "chat" provider migrated.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test codex_connect.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { startFakeUpstream, startGateway } from './gateway_harness.mjs'
import { requireProgram, runCleanups } from './harness.mjs'

const cleanups = []
let gw
let codexHome

before(async () => {
  const upstream = await startFakeUpstream([], cleanups)
  const home = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-codex-home-'))
  cleanups.push(() => rm(home, { recursive: true, force: true }))
  codexHome = path.join(home, '.codex')
  gw = await startGateway(requireProgram(), cleanups, upstream.url, { env: { HOME: home } })
})

after(() => runCleanups(cleanups))

const configPath = () => path.join(codexHome, 'config.toml')
const backupPath = () => path.join(codexHome, '.kavra-deck-connect.json')

async function clean() {
  await rm(codexHome, { recursive: true, force: true })
  await mkdir(codexHome, { recursive: true })
}

test('a fresh home previews the two changes and the gateway address', async () => {
  await rm(codexHome, { recursive: true, force: true })
  const pv = await gw.rpc('GetCodexConnectPreview')
  assert.deepEqual(pv.changes, ['set:model_provider', 'add-provider'])
  assert.equal(pv.baseUrl, `${gw.gatewayURL}/v1`)
  assert.equal(pv.configPath, configPath())
  assert.equal(pv.blocked, false)
  assert.equal(existsSync(codexHome), false, 'the preview wrote nothing')
  const none = await gw.rpc('RestoreOriginalToolConfig', 'codex')
  assert.deepEqual(none, { tool: 'codex', success: true, message: 'disconnected (no Deck-written Codex settings found)' })
})

test('a config.toml that does not parse blocks the preview and stays as it is', async () => {
  await clean()
  await writeFile(configPath(), 'model = \n[x\n')
  const pv = await gw.rpc('GetCodexConnectPreview')
  assert.equal(pv.blocked, true)
  assert.match(pv.blockReason, /拒绝改写无法解析的 config\.toml \/ refusing to rewrite/)
  await assert.rejects(gw.rpc('ConnectCodexToGateway'), /codex config\.toml is not valid TOML/)
  assert.equal(await readFile(configPath(), 'utf8'), 'model = \n[x\n')
})

test('a hand-written file comes back byte for byte; a value changed by hand is kept', async () => {
  await clean()
  const original = Buffer.from(
    '\uFEFF# my Codex settings\r\nmodel = "gpt-5" # pinned\r\nmodel_provider = "mine"\r\n\r\n' +
      '[model_providers.mine]\r\nname = "Mine"\r\nbase_url = "https://example.invalid/v1"\r\n',
  )
  await writeFile(configPath(), original)
  const res = await gw.rpc('ConnectCodexToGateway')
  assert.deepEqual(res.changes, ['set:model_provider', 'add-provider'])
  assert.equal(res.firstConnect, true)
  const connected = await readFile(configPath(), 'utf8')
  assert.match(connected, /^\uFEFF# my Codex settings\r\n/)
  assert.match(connected, /experimental_bearer_token = "sk-deck-[^"]+"\r\n/)
  assert.ok(existsSync(backupPath()))
  assert.equal((await gw.rpc('GetRegisteredApp', 'codex')).connected, true)

  const restored = await gw.rpc('RestoreOriginalToolConfig', 'codex')
  assert.equal(restored.success, true, restored.message)
  assert.equal(restored.message, 'disconnected (restored the original config.toml)')
  assert.deepEqual(await readFile(configPath()), original)
  assert.equal(existsSync(backupPath()), false)
  assert.equal((await gw.rpc('GetRegisteredApp', 'codex')).connected, false, 'the registry entry is marked not connected')

  await gw.rpc('ConnectCodexToGateway')
  const text = await readFile(configPath(), 'utf8')
  await writeFile(configPath(), text.replace('model_provider = "kavra-deck"', 'model_provider = "mine"'))
  const kept = await gw.rpc('RestoreOriginalToolConfig', 'codex')
  assert.equal(kept.success, true, kept.message)
  assert.equal(kept.message, 'disconnected (reverted ~/.codex/config.toml); kept values you changed by hand: model_provider')
  const after = await readFile(configPath(), 'utf8')
  assert.match(after, /model_provider = "mine"/)
  assert.doesNotMatch(after, /kavra-deck/)
  assert.equal(existsSync(backupPath()), false)
})

test('an old loopback chat provider named by a profile is migrated and reported', async () => {
  await clean()
  await writeFile(
    configPath(),
    'model_provider = "old"\n\n[model_providers.old]\nname = "Deck"\nbase_url = "http://127.0.0.1:19090/v1"\n' +
      'wire_api = "chat"\n\n[profiles.work]\nmodel_provider = "old"\n',
  )
  const pv = await gw.rpc('GetCodexConnectPreview')
  assert.deepEqual(pv.legacyMigrated, ['old'])
  const res = await gw.rpc('ConnectCodexToGateway')
  assert.deepEqual(res.changes, ['remove-legacy:old', 'repoint-profile:work', 'set:model_provider', 'add-provider'])
  const connected = await readFile(configPath(), 'utf8')
  assert.doesNotMatch(connected, /model_providers\.old/)
  assert.match(connected, /\[profiles\.work\]\nmodel_provider = "kavra-deck"/)
  const back = await gw.rpc('RestoreOriginalToolConfig', 'codex')
  assert.equal(back.success, true, back.message)
  assert.equal(
    back.message,
    'disconnected (restored the original config.toml); old Deck provider block(s) not restored because Codex can no longer load them: old',
  )
  assert.doesNotMatch(await readFile(configPath(), 'utf8'), /model_providers\.old/)
})
