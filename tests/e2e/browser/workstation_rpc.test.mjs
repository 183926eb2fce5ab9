// My workstation through the real program's /rpc, with APPDATA unset (the data folder is then
// $XDG_CONFIG_HOME/kavra-deck) and Claude Code's folder moved by CLAUDE_CONFIG_DIR: the four
// instruction targets, a marked block written after a backup, the stale, repeated and misdirected
// plans refused, the block removed, a restore to the old bytes, backups pruned at 21, the timeline
// recorded once for an unchanged machine and a damaged timeline kept aside, and the delivered-file
// ledger in the data folder, never in the system's temporary folder.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test workstation_rpc.test.mjs
import { existsSync } from 'node:fs'
import { appendFile, mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'

const block = (id, body) => `<!-- kavra-deck:${id}:start -->\n${body}\n<!-- kavra-deck:${id}:end -->`

test('instruction blocks, backups, the timeline and the delivered-file ledger', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    let claudeDir = ''
    let sysTmp = ''
    const { url, env } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env }) => {
      delete env.APPDATA
      claudeDir = path.join(tmp, 'claude-config')
      sysTmp = path.join(tmp, 'systmp')
      await mkdir(sysTmp, { recursive: true })
      env.CLAUDE_CONFIG_DIR = claudeDir
      env.TMPDIR = sysTmp
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const home = env.HOME
    const dataDir = path.join(env.XDG_CONFIG_HOME, 'kavra-deck')

    // The four targets, in order, none there yet; then Codex's override file beside AGENTS.md.
    let targets = await rpc('GetInstructionTargets')
    assert.deepEqual(targets.map((t) => [t.target, t.path, t.exists, t.blocks]), [
      ['quarn', path.join(home, '.quarn', 'QUARN.md'), false, []],
      ['claude', path.join(claudeDir, 'CLAUDE.md'), false, []],
      ['codex', path.join(home, '.codex', 'AGENTS.md'), false, []],
      ['gemini', path.join(home, '.gemini', 'GEMINI.md'), false, []],
    ])
    await mkdir(path.join(home, '.codex'), { recursive: true })
    await writeFile(path.join(home, '.codex', 'AGENTS.override.md'), 'shadow\n')
    targets = await rpc('GetInstructionTargets')
    assert.equal(targets[2].overrideShadow, path.join(home, '.codex', 'AGENTS.override.md'))
    assert.equal(targets[1].overrideShadow, undefined)

    // A block after the user's text: a blank line, the block, one LF; one backup of the old text.
    const file = path.join(claudeDir, 'CLAUDE.md')
    const original = '# My rules\nBe kind.\n'
    await mkdir(claudeDir, { recursive: true })
    await writeFile(file, original)
    const notes = block('team-notes', 'Review every diff.')
    const plan = await rpc('PlanInstructionBlock', 'claude', 'team-notes', notes)
    assert.equal(plan.changes.length, 1)
    assert.equal(plan.changes[0].after, `${original}\n${notes}\n`)
    assert.equal(plan.description, `在 ${file} 写入 Deck 管理的「team-notes」区块（区块外内容不变）`)
    assert.deepEqual(plan.sideEffects, ['写入前自动备份原文件，可在「我的工作站 → 预设」一键还原'])

    const misdirected = await rpc('ApplyInstructionBlock', 'codex', plan)
    assert.equal(misdirected.success, false)
    assert.equal(misdirected.phase, 'validate')
    assert.equal(misdirected.whatHappened, '变更计划指向的不是该工具的指令文件，已拒绝。')
    assert.equal(await readFile(file, 'utf8'), original)

    const applied = await rpc('ApplyInstructionBlock', 'claude', plan)
    assert.equal(applied.success, true, JSON.stringify(applied))
    assert.equal(await readFile(file, 'utf8'), `${original}\n${notes}\n`)
    let backups = await rpc('ListInstructionBackups', 'claude')
    assert.equal(backups.length, 1)
    assert.equal(backups[0].size, Buffer.byteLength(original))
    assert.equal(backups[0].label, 'instruction-block')
    assert.match(backups[0].id, /^\d{8}T\d{9}-\d{2}$/)

    const again = await rpc('ApplyInstructionBlock', 'claude', plan)
    assert.equal(again.whatHappened, '文件在预览之后被修改过，请重新预览后再应用。')
    assert.equal(again.rawError, 'stale preview')
    const next = await rpc('PlanInstructionBlock', 'claude', 'team-notes', block('team-notes', 'Review twice.'))
    await appendFile(file, 'hand edit\n')
    const edited = await readFile(file, 'utf8')
    assert.equal((await rpc('ApplyInstructionBlock', 'claude', next)).rawError, 'stale preview')
    assert.equal(await readFile(file, 'utf8'), edited)
    assert.equal((await rpc('ListInstructionBackups', 'claude')).length, 1, 'refusals take no backup')

    // A blank text removes the block and leaves the user's text.
    const removal = await rpc('PlanInstructionBlock', 'claude', 'team-notes', '   ')
    assert.equal(removal.description, `从 ${file} 移除 Deck 管理的「team-notes」区块`)
    assert.equal((await rpc('ApplyInstructionBlock', 'claude', removal)).success, true)
    assert.equal(await readFile(file, 'utf8'), `${original}\nhand edit\n`)

    // The only block of a file that holds nothing else: one line is left, never no file.
    const gemini = path.join(home, '.gemini', 'GEMINI.md')
    const only = await rpc('PlanInstructionBlock', 'gemini', 'solo', block('solo', 'Alone.'))
    assert.equal(only.changes[0].kind, 'create')
    assert.equal((await rpc('ApplyInstructionBlock', 'gemini', only)).success, true)
    const emptied = await rpc('PlanInstructionBlock', 'gemini', 'solo', '')
    assert.equal(emptied.changes[0].kind, 'update')
    assert.equal((await rpc('ApplyInstructionBlock', 'gemini', emptied)).success, true)
    assert.equal(await readFile(gemini, 'utf8'), '\n')

    // Restoring the first backup gives the old bytes back.
    backups = await rpc('ListInstructionBackups', 'claude')
    const first = backups[backups.length - 1]
    const restore = await rpc('PlanInstructionRestore', 'claude', first.id)
    assert.equal(restore.description, `把 ${file} 还原到 ${first.takenAt} 的备份`)
    assert.equal((await rpc('ApplyInstructionBlock', 'claude', restore)).success, true)
    assert.equal(await readFile(file, 'utf8'), original)
    await assert.rejects(rpc('PlanInstructionRestore', 'claude', '..'), /invalid backup id/)

    // The 21st backup of a target prunes its oldest.
    const codexBackups = async () => (await rpc('ListInstructionBackups', 'codex')).length
    for (let i = 0; i < 21; i++) {
      const p = await rpc('PlanInstructionBlock', 'codex', 'count', block('count', `n=${i}`))
      assert.equal((await rpc('ApplyInstructionBlock', 'codex', p)).success, true)
    }
    assert.equal(await codexBackups(), 20)
    const listed = await rpc('ListInstructionBackups', 'codex')
    assert.ok(listed.every((b) => b.existed), 'the one of the missing file went first')

    // The timeline: an unchanged machine adds one entry; a damaged file is kept aside once.
    const one = await rpc('RecordWorkstationSnapshot')
    const two = await rpc('RecordWorkstationSnapshot')
    assert.equal(one.length, 1, JSON.stringify(one))
    assert.equal(two.length, 1)
    assert.deepEqual(await rpc('ListWorkstationSnapshots'), two)
    assert.ok(Array.isArray(two[0].facts) && typeof two[0].versions === 'object')
    const timeline = path.join(dataDir, 'workstation', 'timeline.json')
    await writeFile(timeline, '{"not": "an array"}')
    assert.deepEqual(await rpc('ListWorkstationSnapshots'), [])
    assert.equal((await rpc('RecordWorkstationSnapshot')).length, 1)
    const corrupt = (await readdir(path.dirname(timeline))).filter((f) => f.startsWith('timeline.json.corrupt-'))
    assert.equal(corrupt.length, 1, corrupt.join(' '))
    assert.equal(await readFile(path.join(path.dirname(timeline), corrupt[0]), 'utf8'), '{"not": "an array"}')

    // The delivered-file ledger: null before any record, one entry per path, the newer hash last.
    assert.equal(await rpc('DeliverLedgerList'), null)
    await rpc('DeliverLedgerRecord', '/h/a.md', 'hash-1', 'team-pack', 'claude')
    await rpc('DeliverLedgerRecord', '/h/b.md', 'hash-2', 'team-pack', '')
    await rpc('DeliverLedgerRecord', '/h/a.md', 'hash-3', 'team-pack', 'claude')
    const delivered = await rpc('DeliverLedgerList')
    assert.deepEqual(delivered.map((e) => [e.path, e.hash]), [['/h/b.md', 'hash-2'], ['/h/a.md', 'hash-3']])
    assert.equal(delivered[0].toolId, undefined)
    const onDisk = JSON.parse(await readFile(path.join(dataDir, 'deliver-ledger.json'), 'utf8'))
    assert.equal(onDisk.length, 2)
    assert.ok(!existsSync(path.join(sysTmp, 'kavra-deck')), 'nothing under the system temporary folder')
  } finally {
    await runCleanups(cleanups)
  }
})
