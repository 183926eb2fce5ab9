// Configuration compatibility of the real program over /rpc and /events, with the real Codex CLI
// (@openai/codex, pinned in this folder's lock file) on the program's PATH: a `wire_api = "chat"`
// provider is refused by `codex features list`, found and confirmed by the probe, migrated
// through a plan after a backup (the sweep arriving as "compat:sweep"), loaded by the CLI
// afterwards, and restored from the backup; stale plans and foreign intents are refused.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test compat.test.mjs
import { existsSync, readdirSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { listenEvents, requireProgram, runCLI, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const binDir = path.join(here, 'node_modules', '.bin')
const codexBin = path.join(binDir, 'codex')
const cleanups = []
// Anything the CLI might try to reach goes to a loopback port where nothing listens.
const noOutside = {
  HTTPS_PROXY: 'http://127.0.0.1:1',
  HTTP_PROXY: 'http://127.0.0.1:1',
  ALL_PROXY: 'http://127.0.0.1:1',
  NO_PROXY: '127.0.0.1,localhost',
  NO_COLOR: '1',
}
const original =
  '# my Codex settings\nmodel = "gpt-5"\nmodel_provider = "relay"\n\n[model_providers.relay]\n' +
  'name = "Relay"\nbase_url = "https://relay.example/v1"\nwire_api = "chat"\n'

let prog
let rpc
let events
let codexHome
let backupsDir

const sweeps = () => events.text.split('compat:sweep').length - 1
const runCodex = () =>
  runCLI(codexBin, ['features', 'list'], { PATH: process.env.PATH, HOME: path.dirname(codexHome), CODEX_HOME: codexHome, ...noOutside }, path.dirname(codexHome), 60_000)

before(async () => {
  assert.ok(existsSync(codexBin), `${codexBin} is missing: scripts/deps.sh runs npm ci here`)
  prog = await startProgram(requireProgram(), cleanups, { PATH: `${binDir}:${process.env.PATH}`, ...noOutside }, 30_000, async ({ env }) => {
    codexHome = path.join(env.HOME, '.codex')
    await mkdir(codexHome, { recursive: true })
    await writeFile(path.join(codexHome, 'config.toml'), original)
  })
  cleanups.push(() => prog.child.stop(15_000))
  backupsDir = path.join(prog.env.APPDATA, 'kavra-deck', 'upgrade-backups', 'codex')
  const token = prog.env.KAVRA_SHELL_TOKEN
  rpc = shellRPC(prog.url, token)
  events = await listenEvents(prog.url, token, cleanups)
  await fetch(`${new URL(prog.url).origin}/emit`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ event: 'frontend:ready' }),
  })
  // The start-up pass probes every installed tool once and sends its sweep;
  // the tests below count the sweeps that come after it.
  await until('the start-up sweep', () => sweeps() >= 1, 60_000)
})

after(() => runCleanups(cleanups))

const config = () => readFile(path.join(codexHome, 'config.toml'), 'utf8')

test('the chat provider is refused by the CLI, migrated after a backup and then loaded', async () => {
  const refused = await runCodex()
  assert.notEqual(refused.code, 0, 'the CLI refuses the original file')

  const probe = await rpc('ProbeToolConfig', 'codex')
  assert.equal(probe.method, 'live', prog.child.describe())
  assert.equal(probe.command, 'codex features list')
  assert.notEqual(probe.exitCode, 0)
  assert.equal(probe.loadOk, false)
  const chat = probe.findings.find((f) => f.ruleId === 'codex.wire-api-chat')
  assert.ok(chat, JSON.stringify(probe.findings))
  assert.equal(chat.location, 'model_providers.relay')
  assert.equal(chat.confirmedLive, true)
  assert.equal(chat.applies, 'yes')
  assert.doesNotMatch(probe.rawOutput ?? '', /could not create PATH aliases/)
  // Gemini CLI sits beside Codex in this folder: the start-up pass probed it too.
  assert.deepEqual((await rpc('GetCompatSweep')).map((r) => r.tool), ['codex', 'gemini'])

  const migration = await rpc('PlanCompatMigration', 'codex', '0.146.0')
  assert.deepEqual(migration.fixed, ['codex.wire-api-chat'])
  assert.equal(migration.plan.intent, 'compat-migrate')
  assert.equal(migration.plan.changes.length, 1)
  assert.match(migration.plan.changes[0].unifiedDiff, /\+wire_api = "responses"/)
  assert.equal(await config(), original, 'planning wrote nothing')

  const before = sweeps()
  const applied = await rpc('ApplyCompatPlan', 'codex', migration.plan)
  assert.equal(applied.success, true, JSON.stringify(applied))
  const text = await config()
  assert.match(text, /^# my Codex settings\n/)
  assert.match(text, /wire_api = "responses"/)
  const folders = readdirSync(backupsDir).filter((d) => d.endsWith('-before-migrate'))
  assert.equal(folders.length, 1)
  assert.ok(existsSync(path.join(backupsDir, folders[0], 'manifest.json')))
  assert.equal(await readFile(path.join(backupsDir, folders[0], '00-config.toml'), 'utf8'), original)

  // The re-probe after the apply refreshes the sweep and tells the page.
  await until('compat:sweep after the apply', () => sweeps() > before, 60_000)
  const sweep = await until('the re-probed sweep', async () => {
    const [codex] = await rpc('GetCompatSweep')
    return codex?.loadOk ? codex : null
  }, 60_000)
  assert.equal(sweep.method, 'live')
  assert.equal(sweep.exitCode, 0)

  const loads = await runCodex()
  assert.equal(loads.code, 0, `codex features list after the migration\n${loads.stderr.slice(-2000)}`)
})

test('the backup brings the old text back', async () => {
  const backups = await rpc('ListConfigBackups', 'codex')
  assert.equal(backups.length, 1)
  assert.equal(backups[0].label, 'before-migrate')
  const plan = await rpc('PlanConfigBackupRestore', 'codex', backups[0].id)
  assert.equal(plan.intent, 'compat-restore')
  const restored = await rpc('ApplyCompatPlan', 'codex', plan)
  assert.equal(restored.success, true, JSON.stringify(restored))
  assert.equal(await config(), original)
  const now = await rpc('ListConfigBackups', 'codex')
  assert.deepEqual(now.map((b) => b.label), ['before-restore', 'before-migrate'])
})

test('a plan whose file changed since, and a foreign intent, are refused without a backup', async () => {
  const count = (await rpc('ListConfigBackups', 'codex')).length
  const { plan } = await rpc('PlanCompatMigration', 'codex', '0.146.0')
  await writeFile(path.join(codexHome, 'config.toml'), original + '# edited by hand\n')
  const stale = await rpc('ApplyCompatPlan', 'codex', plan)
  assert.equal(stale.success, false)
  assert.equal(stale.phase, 'validate')
  assert.match(stale.whatHappened, /file changed since the preview/)
  assert.equal(await config(), original + '# edited by hand\n')

  const foreign = await rpc('ApplyCompatPlan', 'codex', { ...plan, intent: 'save-single-file' })
  assert.equal(foreign.success, false)
  assert.equal(foreign.phase, 'validate')
  assert.equal(foreign.whatHappened, '不支持的变更类型 / unsupported intent: save-single-file')
  assert.equal((await rpc('ListConfigBackups', 'codex')).length, count, 'no backup was taken')
})
