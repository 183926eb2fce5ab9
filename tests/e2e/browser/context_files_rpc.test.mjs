// The context-file editor's methods over the web shell's /rpc on temporary folders: a tool's
// file (or its template) read, a project folder picked in the folder dialog scanned, a project
// CLAUDE.md saved through a change plan, an outside edit between preview and apply kept, the
// undo from the journal, the path and size rules, an altered plan refused, and the white-label
// end-user mode refusing to plan and apply.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test context_files_rpc.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'

const exitMs = 15_000
const template = '# Project Context\n\nDescribe your project, coding standards, and any relevant context here.\n'
const endUser = '当前为白标终端用户模式,不能编辑工具的上下文文件;如需修改请联系你的服务提供方'
const MiB = 1048576

test('context files over /rpc: read, scan, save, stale apply, undo, rules and the end-user mode', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  let proj = ''
  let dataDir = ''
  const { child, url, env } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env: e, dataDir: d }) => {
    proj = path.join(tmp, 'proj')
    dataDir = d
    await mkdir(path.join(proj, '.gemini'), { recursive: true })
    await writeFile(path.join(proj, '.gemini', 'GEMINI.md'), 'project gem\n')
    // The folder dialog answers the project folder once, then is cancelled.
    const dialogs = path.join(tmp, 'dialogs.json')
    await writeFile(dialogs, JSON.stringify([proj, null]))
    e.KAVRA_SHELL_DIALOGS = dialogs
  })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const home = env.HOME

  // 1. The user's own file without one: the template, not there yet, where the tool keeps it.
  assert.deepEqual(await rpc('GetContextFile', 'claude', 'user'), {
    tool: 'claude', scope: 'user', path: path.join(home, '.claude', 'CLAUDE.md'), content: template, exists: false,
  })
  await assert.rejects(rpc('GetContextFile', 'Claude', 'user'), { message: 'GetContextFile: unknown tool: Claude' })
  await mkdir(path.join(home, '.gemini'), { recursive: true })
  await writeFile(path.join(home, '.gemini', 'GEMINI.md'), 'gem rules\n')
  const gem = await rpc('GetContextFile', 'gemini', 'global')
  assert.equal(gem.content, 'gem rules\n')
  assert.equal(gem.exists, true)

  // A project folder picked in the dialog: its five files in order, the missing ones as templates.
  const scan = await rpc('OpenFolderAndScanContext')
  assert.deepEqual(scan.map((f) => [f.tool, f.scope, f.exists]), [
    ['quarn', 'project', false], ['claude', 'project', false], ['gemini', 'project', true],
    ['picoclaw', 'project', false], ['nullclaw', 'project', false],
  ])
  assert.equal(scan[1].content, template)
  assert.equal(scan[2].path, path.join(proj, '.gemini', 'GEMINI.md'))
  assert.equal(scan[2].content, 'project gem\n')
  assert.equal(scan[3].path, path.join(proj, '.picoclaw', 'SYSTEM.md'))
  await assert.rejects(rpc('OpenFolderAndScanContext'), { message: 'OpenFolderAndScanContext: no directory selected' })

  // 2. Plan, apply, undo of a project CLAUDE.md.
  const file = path.join(proj, 'CLAUDE.md')
  await writeFile(file, 'old rules\n')
  const plan = await rpc('BuildContextFilePlan', file, 'new rules\n')
  assert.equal(plan.intent, 'save-context-file')
  assert.equal(plan.description, `保存上下文文件 ${file}`)
  assert.equal(plan.changes.length, 1)
  assert.equal(plan.changes[0].kind, 'update')
  assert.match(plan.changes[0].unifiedDiff, /^-old rules$/m)
  assert.match(plan.changes[0].unifiedDiff, /^\+new rules$/m)
  const applied = await rpc('ApplyContextFilePlan', plan)
  assert.equal(applied.success, true, JSON.stringify(applied))
  assert.equal(await readFile(file, 'utf8'), 'new rules\n')

  // An outside edit after the preview: a failed result (not an error), the edit stays.
  const plan2 = await rpc('BuildContextFilePlan', file, 'mine\n')
  await writeFile(file, 'edited outside\n')
  const stale = await rpc('ApplyContextFilePlan', plan2)
  assert.equal(stale.success, false)
  assert.equal(stale.phase, 'pending')
  assert.equal(stale.planID, plan2.id)
  assert.equal(await readFile(file, 'utf8'), 'edited outside\n')

  // The undo finds the file changed since the save and keeps it; once it holds the save's text
  // again the undo puts the old text back.
  const conflict = await rpc('UndoContextFileSave', applied.txID, false)
  assert.equal(conflict.success, false)
  assert.equal(conflict.conflicts?.length, 1, JSON.stringify(conflict))
  assert.equal(await readFile(file, 'utf8'), 'edited outside\n')
  await writeFile(file, 'new rules\n')
  const undone = await rpc('UndoContextFileSave', applied.txID, false)
  assert.equal(undone.success, true, JSON.stringify(undone))
  assert.equal(await readFile(file, 'utf8'), 'old rules\n')
  const unknown = await rpc('UndoContextFileSave', 'tx-19990101-000000.000', false)
  assert.equal(unknown.success, false)
  assert.match(unknown.rawError, /^找不到这次保存的记录\(超过 14 天的记录会被清理\): /)

  // 3. Paths and sizes.
  await assert.rejects(rpc('BuildContextFilePlan', path.join(proj, 'README.md'), 'x'), (e) => {
    assert.match(e.message, /^BuildContextFilePlan: refusing to write ".*README\.md": not a known context file/)
    return true
  })
  await assert.rejects(rpc('BuildContextFilePlan', 'proj/CLAUDE.md', 'x'), {
    message: 'BuildContextFilePlan: context file path must be an absolute, clean path: "proj/CLAUDE.md"',
  })
  await assert.rejects(rpc('BuildContextFilePlan', file, 'x'.repeat(MiB + 1)), {
    message: 'BuildContextFilePlan: 上下文文件内容过大(1048577 字节,上限 1048576):请精简后再保存',
  })
  const big = await rpc('BuildContextFilePlan', file, 'x'.repeat(MiB))
  assert.equal(big.changes[0].after.length, MiB)
  assert.equal((await rpc('ApplyContextFilePlan', big)).success, true)
  assert.equal((await stat(file)).size, MiB)

  // A plan whose intent was changed is refused before anything is written.
  const plan3 = await rpc('BuildContextFilePlan', file, 'short\n')
  const altered = await rpc('ApplyContextFilePlan', { ...plan3, intent: 'save-single-file' })
  assert.equal(altered.success, false)
  assert.equal(altered.phase, 'pending')
  assert.equal(altered.whatHappened, '这份变更计划不是合法的上下文文件保存,已拒绝写入。')
  assert.match(altered.rawError, /^变更计划的意图 "save-single-file" 不是上下文文件保存/)
  assert.equal((await stat(file)).size, MiB)

  // 4. The white-label end-user mode.
  await writeFile(path.join(dataDir, 'app-settings.json'), JSON.stringify({ appMode: 'enduser' }))
  await assert.rejects(rpc('BuildContextFilePlan', file, 'x'), { message: `BuildContextFilePlan: ${endUser}` })
  const refused = await rpc('ApplyContextFilePlan', plan3)
  assert.equal(refused.whatHappened, '白标终端用户模式下不能编辑上下文文件。')
  assert.equal(refused.rawError, endUser)
  assert.equal((await rpc('UndoContextFileSave', applied.txID, true)).rawError, endUser)
  assert.equal((await stat(file)).size, MiB)
  assert.ok(!existsSync(path.join(proj, 'README.md')))

  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
