// Applying and restoring a starter pack through the real program's /rpc on a temporary HOME and
// APPDATA, with a stub `claude` and the real `npx` on PATH and a skills repository address that
// refuses connections: the skipped skill kept as missing, the files written with a restore record
// (0600) and a "pre-starter-pack" snapshot, the two stale cases, the applied and incomplete card,
// a restore refused over an edit and then forced with a copy of the edit kept.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test starterpack_apply_rpc.test.mjs
import { existsSync, readFileSync, realpathSync, statSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCleanups, shellRPC } from './harness.mjs'
import { refusedPort, startWithStarterPacks, userSettings } from './starterpack_fixture.mjs'

test('apply the web-frontend pack, then restore it keeping a copy of an edit', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const repo = `https://127.0.0.1:${await refusedPort()}/skills.git`
    const { url, env, home, dataDir } = await startWithStarterPacks(bin, cleanups, { repo })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const claude = path.join(home, '.claude')
    const settingsPath = path.join(claude, 'settings.json')
    const rulesPath = path.join(claude, 'CLAUDE.md')
    const globalPath = path.join(home, '.claude.json')

    // A file edited after its preview: nothing is written.
    const early = await rpc('PreviewStarterPack', 'web-frontend', 'claude', 'en')
    writeFileSync(settingsPath, userSettings.replace('dark', 'light'))
    const changed = await rpc('ApplyStarterPack', early.token, 'en')
    assert.equal(changed.success, false)
    assert.equal(changed.stale, true)
    assert.equal(changed.title, 'A file changed after the preview; please preview again')
    assert.equal(existsSync(rulesPath), false)
    assert.equal(existsSync(globalPath), false)
    writeFileSync(settingsPath, userSettings)

    const view = await rpc('PreviewStarterPack', 'web-frontend', 'claude', 'en')
    const skill = view.items.find((i) => i.kind === 'skill')
    assert.equal(skill.status, 'skip')
    assert.equal(skill.retry, true)
    assert.equal(skill.title, 'Frontend design')
    assert.ok(view.warnings.some((w) => w.startsWith('Could not fetch the skills from the official source: ')),
      JSON.stringify(view.warnings))

    const out = await rpc('ApplyStarterPack', view.token, 'en')
    assert.equal(out.success, true, JSON.stringify(out))
    assert.equal(out.title, 'Pack applied; you can restore it any time')
    assert.match(out.recordId, /^sp-\d{8}-\d{6}-[0-9a-f]{8}$/)
    for (const p of [rulesPath, settingsPath, globalPath]) assert.ok(out.files.includes(p), `${p} in ${out.files}`)
    assert.ok(readFileSync(rulesPath, 'utf8').includes('<!-- kavra-deck:starter-pack:web-frontend begin -->'))
    const settingsText = readFileSync(settingsPath, 'utf8')
    const settings = JSON.parse(settingsText)
    assert.deepEqual(settings.permissions.deny, ['Read(./secrets/**)', 'Read(./.env)', 'Read(./.env.*)'])
    assert.deepEqual(settings.hooks.PreToolUse.flatMap((m) => m.hooks),
      [{ type: 'command', command: realpathSync(bin), args: ['--bashguard'], _kavra: 'kavra-bashguard' }])
    assert.deepEqual(JSON.parse(readFileSync(globalPath, 'utf8')).mcpServers.context7,
      { type: 'stdio', command: 'npx', args: ['-y', '@upstash/context7-mcp'] })

    const recordPath = path.join(dataDir, 'starterpack', `${out.recordId}.json`)
    assert.equal(statSync(recordPath).mode & 0o777, 0o600)
    const record = JSON.parse(readFileSync(recordPath, 'utf8'))
    assert.equal(record.status, 'applied')
    assert.deepEqual(record.skipped, ['Frontend design'])
    assert.match(record.appliedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/)

    const snaps = await rpc('ListToolSnapshots', 'claude')
    const pre = snaps.filter((s) => s.label === 'pre-starter-pack')
    assert.equal(pre.length, 1, JSON.stringify(snaps))
    assert.equal(pre[0].size, Buffer.byteLength(userSettings))

    const again = await rpc('ApplyStarterPack', view.token, 'en')
    assert.equal(again.stale, true)
    assert.equal(again.title, '预览已过期，请重新预览 / Preview expired, please preview again')

    const card = (await rpc('ListStarterPacks', 'en')).find((c) => c.id === 'web-frontend')
    assert.equal(card.applied, true)
    assert.equal(card.appliedId, out.recordId)
    assert.equal(card.incomplete, true)
    assert.deepEqual(card.missing, ['Frontend design'])

    writeFileSync(rulesPath, 'my own rules\n')
    const refused = await rpc('RestoreStarterPack', out.recordId, 'en', false)
    assert.equal(refused.success, false)
    assert.equal(refused.needsForce, true)
    assert.ok(refused.conflicts.some((c) => c.path === rulesPath), JSON.stringify(refused.conflicts))
    assert.equal(readFileSync(rulesPath, 'utf8'), 'my own rules\n')
    assert.equal(readFileSync(settingsPath, 'utf8'), settingsText)

    const forced = await rpc('RestoreStarterPack', out.recordId, 'en', true)
    assert.equal(forced.success, true, JSON.stringify(forced))
    assert.equal(forced.title, 'Restored to how it was before')
    assert.equal(readFileSync(settingsPath, 'utf8'), userSettings)
    assert.equal(existsSync(rulesPath), false)
    const global = existsSync(globalPath) ? JSON.parse(readFileSync(globalPath, 'utf8')) : {}
    assert.equal(global.mcpServers?.context7, undefined)
    assert.equal(forced.keptCopy, true)
    assert.equal(readFileSync(path.join(forced.keptPath, '1-CLAUDE.md.bak'), 'utf8'), 'my own rules\n')
    assert.equal(readFileSync(path.join(forced.keptPath, 'README.txt'), 'utf8'), `1-CLAUDE.md.bak  <-  ${rulesPath}\n`)
    assert.equal(statSync(forced.keptPath).mode & 0o777, 0o700)

    const records = await rpc('ListStarterPackRecords', 'en')
    assert.equal(records.length, 1)
    assert.equal(records[0].id, out.recordId)
    assert.equal(records[0].status, 'restored')
    assert.equal(records[0].restorable, false)
    assert.equal(records[0].fileCount, 3)
    const twice = await rpc('RestoreStarterPack', out.recordId, 'en', false)
    assert.equal(twice.success, true)
    assert.equal(twice.title, 'This pack was already restored')
    assert.equal((await rpc('ListStarterPacks', 'en'))[0].applied, false)
  } finally {
    await runCleanups(cleanups)
  }
})
