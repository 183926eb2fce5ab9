// Gemini CLI pointed at the real program's gateway through ~/.gemini/.env and settings.json and
// back, over /rpc: the preview's base address and warnings, the refusal of a settings.json that
// is not plain JSON, and the restore that puts the user's values back and keeps a hand change.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test gemini_connect.test.mjs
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
let geminiDir

before(async () => {
  const upstream = await startFakeUpstream([], cleanups)
  const home = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-gemini-home-'))
  cleanups.push(() => rm(home, { recursive: true, force: true }))
  geminiDir = path.join(home, '.gemini')
  gw = await startGateway(requireProgram(), cleanups, upstream.url, { env: { HOME: home } })
})

after(() => runCleanups(cleanups))

const envPath = () => path.join(geminiDir, '.env')
const settingsPath = () => path.join(geminiDir, 'settings.json')
const backupPath = () => path.join(geminiDir, '.kavra-deck-connect.json')

async function clean() {
  await rm(geminiDir, { recursive: true, force: true })
  await mkdir(geminiDir, { recursive: true })
}

test('the preview gives the base address without /v1 and ends with folder-trust unless it is off', async () => {
  await rm(geminiDir, { recursive: true, force: true })
  const pv = await gw.rpc('GetGeminiConnectPreview')
  assert.equal(pv.baseUrl, gw.gatewayURL)
  assert.doesNotMatch(pv.baseUrl, /\/v1/)
  assert.equal(pv.blocked, false)
  assert.equal(pv.warnings.at(-1), 'folder-trust')
  assert.equal(existsSync(geminiDir), false, 'the preview wrote nothing')
  const none = await gw.rpc('RestoreOriginalToolConfig', 'gemini')
  assert.deepEqual(none, { tool: 'gemini', success: true, message: 'disconnected (no Deck-written Gemini settings found)' })

  await clean()
  await writeFile(settingsPath(), JSON.stringify({ security: { folderTrust: { enabled: false } } }))
  const off = await gw.rpc('GetGeminiConnectPreview')
  assert.ok(!off.warnings.includes('folder-trust'), JSON.stringify(off.warnings))
})

test('a settings.json with a trailing comment is refused and left byte for byte', async () => {
  await clean()
  const text = '{\n  "theme": "Dark"\n}\n// my note\n'
  await writeFile(settingsPath(), text)
  const pv = await gw.rpc('GetGeminiConnectPreview')
  assert.equal(pv.blocked, true)
  assert.match(pv.blockReason, /settings\.json is not plain JSON/)
  await assert.rejects(gw.rpc('ConnectGeminiToGateway'), /gemini settings\.json is not plain JSON/)
  assert.equal(await readFile(settingsPath(), 'utf8'), text)
  assert.equal(existsSync(envPath()), false)
  assert.equal(existsSync(backupPath()), false)
})

test('the restore puts the user values back and keeps a value changed by hand', async () => {
  await clean()
  const userEnv = '# mine\nGEMINI_API_KEY=AIza-user-key\nOTHER=1\n'
  await writeFile(envPath(), userEnv)
  await writeFile(settingsPath(), JSON.stringify({ security: { auth: { selectedType: 'oauth-personal' } }, theme: 'Dark' }))
  const res = await gw.rpc('ConnectGeminiToGateway')
  assert.equal(res.baseUrl, gw.gatewayURL)
  assert.equal(res.firstConnect, true)
  const env = await readFile(envPath(), 'utf8')
  assert.match(env, new RegExp(`GOOGLE_GEMINI_BASE_URL=${gw.gatewayURL}\n`))
  assert.match(env, /GEMINI_API_KEY=sk-deck-/)
  assert.equal(JSON.parse(await readFile(settingsPath(), 'utf8')).security.auth.selectedType, 'gemini-api-key')
  assert.equal((await gw.rpc('GetRegisteredApp', 'gemini')).connected, true)

  const back = await gw.rpc('RestoreOriginalToolConfig', 'gemini')
  assert.equal(back.success, true, back.message)
  assert.equal(back.message, 'disconnected (reverted ~/.gemini/.env and security.auth.selectedType)')
  assert.equal(await readFile(envPath(), 'utf8'), userEnv)
  assert.equal(JSON.parse(await readFile(settingsPath(), 'utf8')).security.auth.selectedType, 'oauth-personal')
  assert.equal(existsSync(backupPath()), false)
  assert.equal((await gw.rpc('GetRegisteredApp', 'gemini')).connected, false)

  await gw.rpc('ConnectGeminiToGateway')
  const connected = await readFile(envPath(), 'utf8')
  await writeFile(envPath(), connected.replace(/GEMINI_API_KEY=.*/, 'GEMINI_API_KEY=AIza-new-by-hand'))
  const kept = await gw.rpc('RestoreOriginalToolConfig', 'gemini')
  assert.equal(kept.success, true, kept.message)
  assert.equal(
    kept.message,
    'disconnected (reverted ~/.gemini/.env and security.auth.selectedType); kept values you changed by hand: GEMINI_API_KEY',
  )
  assert.equal(await readFile(envPath(), 'utf8'), '# mine\nGEMINI_API_KEY=AIza-new-by-hand\nOTHER=1\n')
})
