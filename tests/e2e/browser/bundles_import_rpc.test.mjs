// Importing from share bundles over the web shell's /rpc on temporary folders without any
// configuration-folder variable: permission rules and a skill planned as changes and applied,
// the import records with their file, taking an import back, and a damaged record file.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test bundles_import_rpc.test.mjs
import { readFile, stat, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'

test('share bundle import over /rpc: plans, records, removal', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function rejects(promise, text) {
  await assert.rejects(promise, (e) => {
    assert.ok(e.message.includes(text), e.message)
    return true
  })
}

async function run(cleanups) {
  const bin = requireProgram()
  const { url, env } = await startProgram(bin, cleanups, { QUARN_CONFIG_DIR: '', CLAUDE_CONFIG_DIR: '' }, 30_000)
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const home = env.HOME
  const dataDir = path.join(env.APPDATA, 'kavra-deck')

  // 1. Permission rules: twins collapse, the plan targets Quarn's settings, applying writes it.
  const settings = path.join(home, '.quarn', 'settings.json')
  const plan = await rpc('BundlePlanPermissions', ['Bash(npm test)', ' Bash(npm test) '], ['Read(./.env)'])
  assert.equal(plan.changes.length, 1)
  assert.equal(plan.changes[0].path, settings)
  const after = JSON.parse(plan.changes[0].after)
  assert.deepEqual(after.permissions, { allow: ['Bash(npm test)'], deny: ['Read(./.env)'] })
  assert.ok(plan.changes[0].unifiedDiff.includes('+'), plan.changes[0].unifiedDiff)
  const applied = await rpc('ApplyChangePlan', plan)
  assert.equal(applied.success, true, JSON.stringify(applied))
  const written = await readFile(settings, 'utf8')
  assert.equal(written, plan.changes[0].after)
  const again = await rpc('BundlePlanPermissions', ['Bash(npm test)'], ['Read(./.env)'])
  assert.equal(again.changes[0].after, written)
  await rejects(rpc('BundlePlanPermissions', Array.from({ length: 201 }, (_, i) => `R${i}`), []), 'too many permission rules')

  // 2. Skills.
  const skill = await rpc('BundlePlanSkill', 'My Skill!', '# hello\n', 'claude')
  assert.equal(skill.changes[0].path, path.join(home, '.claude', 'skills', 'my-skill', 'SKILL.md'))
  assert.equal(skill.changes[0].after, '# hello\n')
  const quarnSkill = await rpc('BundlePlanSkill', 'x', 'y', '')
  assert.equal(quarnSkill.changes[0].path, path.join(home, '.quarn', 'skills', 'x', 'SKILL.md'))
  await rpc('BundlePlanSkill', 'big', 'a'.repeat(32768), 'claude')
  await rejects(rpc('BundlePlanSkill', 'big', 'a'.repeat(32769), 'claude'), 'skill content is empty or too large')
  await rejects(rpc('BundlePlanSkill', 'x', 'y', ' claude'), 'tool " claude" has no known skills directory')

  // 3. Records: what the libraries saved, then the record of the import.
  await rpc('SaveUserPreset', { id: 'cp1', name: 'Team config', toolType: 'claude', config: { model: 'x' } })
  await rpc('SaveMCPPreset', { id: 'mcp1', name: 'db', server: { name: 'db', command: 'npx', args: [] } })
  const first = await rpc('BundleRecordImport', {
    bundleName: 'Team kit',
    author: 'ann',
    items: [
      { type: 'config-preset', name: 'Team config', localId: 'cp1', tool: 'claude' },
      { type: 'mcp', name: 'db', localId: 'mcp1' },
      { type: 'skill', name: 'My Skill!' },
    ],
  })
  assert.match(first.id, /^imp-\d{10,}$/)
  assert.match(first.importedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/)
  const file = path.join(dataDir, 'bundle-imports.json')
  assert.equal((await stat(file)).mode & 0o777, 0o600)
  const later = await rpc('BundleRecordImport', {
    bundleName: 'Later kit',
    importedAt: '2999-01-01T00:00:00Z',
    items: [{ type: 'permissions', name: 'rules' }],
  })
  const listed = await rpc('BundleListImports')
  assert.deepEqual(listed.map((r) => r.id), [later.id, first.id])
  assert.deepEqual(JSON.parse(await readFile(file, 'utf8')).map((r) => r.id), [first.id, later.id])
  await rejects(rpc('BundleRecordImport', { bundleName: '  ', items: [{ type: 'prompt', name: 'p' }] }), 'bundle: import record needs a bundle name')

  // 4. Taking the first import back after its MCP preset was deleted by hand.
  await rpc('DeleteMCPPreset', 'mcp1')
  assert.equal((await rpc('ListUserPresets', 'claude')).filter((p) => p.id === 'cp1').length, 1)
  const removed = await rpc('BundleRemoveImport', first.id)
  assert.deepEqual(removed, {
    removed: [
      { type: 'config-preset', name: 'Team config', localId: 'cp1', tool: 'claude' },
      { type: 'mcp', name: 'db', localId: 'mcp1' },
    ],
    manual: [{ type: 'skill', name: 'My Skill!' }],
    failed: [],
  })
  assert.equal((await rpc('ListUserPresets', 'claude')).filter((p) => p.id === 'cp1').length, 0)
  assert.deepEqual((await rpc('BundleListImports')).map((r) => r.id), [later.id])
  await rejects(rpc('BundleRemoveImport', first.id), 'import record not found: file does not exist')

  // 5. A damaged record file keeps failing and is never overwritten.
  await writeFile(file, '[{"id": ')
  await rejects(rpc('BundleListImports'), 'bundle: corrupt bundle-imports.json: ')
  await rejects(rpc('BundleRecordImport', { bundleName: 'x', items: [{ type: 'prompt', name: 'p' }] }), 'bundle: corrupt bundle-imports.json: ')
  assert.equal(await readFile(file, 'utf8'), '[{"id": ')
}
