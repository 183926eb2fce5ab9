// The Personal memory page's methods of the real program over /rpc, with the loopback test server as
// the memory server: feedback marks with the item's snapshot and their CSV export, a forget proposal
// queued by a real `kavra-deck --memory-mcp` confirmed into an instruction, clearing the synced copies
// only while both switches are off (and the next sync uploading again), an export format refused
// before any request, a dry-run import leaving the context cache alone, and a conversation deleted
// with its local transcript files.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test memory_methods.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { access, mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { requireProgram, runCleanups, until } from './harness.mjs'
import {
  claudeLine, launchWithMemory, notesDir, pendingDir, readJSONLines, session, startBridge, writeTestServerProgram,
} from './memory_harness.mjs'

const ms = 60_000
const exists = (p) => access(p).then(() => true, () => false)
const errorOf = (promise) => promise.then(() => null, (e) => e.message)

async function withCleanups(fn) {
  const cleanups = []
  try {
    await fn(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
}

async function launch(cleanups) {
  const notes = await notesDir(cleanups)
  const server = await writeTestServerProgram(path.join(notes.dir, 'bin', 'recallo-server'), notes)
  const prog = await launchWithMemory(cleanups, { prefs: '{"auto_start": true}', extraEnv: { KAVRA_RECALLO_BIN: server } })
  await until('the memory server running' + prog.child.describe(),
    async () => (await prog.rpc('MemoryStatus')).sidecar.state === 'running', ms, 200)
  const requests = () => readJSONLines(notes.requestLog)
  // The server's key, as the test server noted its launch: for calls of the test's own.
  const key = async () => (await readJSONLines(notes.launches)).at(-1).environ.RECALLO_API_KEY
  const port = async () => Number((await readFile(path.join(prog.dir, 'port'), 'utf8')).trim())
  return { ...prog, notes, requests, key, port }
}

test('feedback marks: validated, stored with the item snapshot, exported as guarded CSV', { timeout: 300_000 }, () => withCleanups(async (cleanups) => {
  const p = await launch(cleanups)
  const item = await p.rpc('MemoryCreateItem', { section: 'profile', name: '=SUM(A1)', description: '', body: 'likes tea' })
  assert.match(item.id, /^item-/)
  assert.deepEqual((await p.rpc('MemoryListItems', '')).map((i) => i.id), [item.id])

  await p.rpc('MemoryMarkItem', ` ${item.id} `, 'useful', ' works well ')
  const dir = path.join(p.dataDir, 'memory-feedback')
  const files = await readdir(dir)
  assert.equal(files.length, 1)
  assert.match(files[0], new RegExp(`^\\d{8}T\\d{6}\\.\\d{9}Z-${item.id}\\.json$`))
  const mark = JSON.parse(await readFile(path.join(dir, files[0]), 'utf8'))
  assert.deepEqual(Object.keys(mark), ['item_id', 'verdict', 'note', 'marked_at', 'snapshot'])
  assert.equal(mark.note, 'works well')
  assert.equal(mark.snapshot.id, item.id)
  assert.equal(mark.snapshot.body, 'likes tea')

  assert.equal(await errorOf(p.rpc('MemoryMarkItem', item.id, 'Useful', '')),
    'MemoryMarkItem: feedback_invalid: 反馈不合法: verdict 只能是 useful 或 wrong')
  assert.equal(await errorOf(p.rpc('MemoryMarkItem', 'item-gone', 'wrong', '')),
    'MemoryMarkItem: not_found: 这条记忆已不存在,没有打标')
  assert.equal((await readdir(dir)).length, 1, 'no mark for a refusal')

  const list = await p.rpc('MemoryFeedbackList')
  assert.deepEqual(list.map((m) => [m.item_id, m.verdict]), [[item.id, 'useful']])
  const csv = await p.rpc('MemoryExportFeedbackCSV')
  assert.ok(csv.startsWith('\uFEFFmarked_at,item_id,verdict,note,section,scope,project,name,body,origin,locked\n'), csv)
  const row = csv.split('\n')[1].split(',')
  assert.deepEqual(row.slice(1), [item.id, 'useful', 'works well', 'profile', 'global', '', "'=SUM(A1)", 'likes tea', 'user', 'false'])
}))

test('a forget proposal from the bridge confirmed into an instruction, then gone', { timeout: 300_000 }, () => withCleanups(async (cleanups) => {
  const p = await launch(cleanups)
  const b = startBridge(requireProgram(), p.env, cleanups)
  const queued = await b.call('f1', 'memory_forget', { text: 'my old address' })
  assert.ok(!queued.result.isError, JSON.stringify(queued))
  assert.equal((await b.end()).code, 0)

  const pending = await p.rpc('MemoryPendingList')
  assert.equal(pending.length, 1, JSON.stringify(pending))
  assert.equal(pending[0].kind, 'forget')
  const answer = await p.rpc('MemoryPendingConfirm', pending[0].id, '/w/x')
  assert.equal(answer.instruction.kind, 'forget')
  const posted = (await p.requests()).filter((r) => r.method === 'POST' && r.path === '/api/v1/personal/instructions')
  assert.equal(posted.length, 1)
  assert.deepEqual(JSON.parse(posted[0].body), { text: '忘掉 my old address', project: null }, 'no project for a forget')
  assert.deepEqual(await readdir(pendingDir(p.env)).then((l) => l.filter((n) => n.endsWith('.json'))), [], 'the proposal file is gone')
  assert.equal(await errorOf(p.rpc('MemoryPendingConfirm', pending[0].id, '/w/x')),
    'MemoryPendingConfirm: pending_gone: 这条提议已不存在(可能已确认、已忽略或过期被清理)')
}))

test('clearing synced copies waits for both switches; export and import rules', { timeout: 300_000 }, () => withCleanups(async (cleanups) => {
  const p = await launch(cleanups)
  const uploads = async () => (await p.requests()).filter((r) => r.method === 'POST' && r.path.includes(`/conversations/${session}/messages`))
  await p.rpc('MemorySyncNow')
  await until('the transcript uploaded', async () => (await uploads()).length >= 1, ms, 100)

  await p.rpc('MemoryUpdateSettings', { search_chats: true })
  assert.equal(await errorOf(p.rpc('MemoryClearSynced')),
    'MemoryClearSynced: sync_switch_on: 「搜索对话」或「生成记忆」开关还开着,清除后会马上重新同步;请先关闭两个开关再清除')
  const deletes = async () => (await p.requests()).filter((r) => r.method === 'DELETE' && r.path === '/api/v1/personal/conversations')
  assert.equal((await deletes()).length, 0, 'nothing cleared')
  await p.rpc('MemoryUpdateSettings', { search_chats: false, generate: false })
  const cleared = await p.rpc('MemoryClearSynced')
  assert.equal(cleared.conversations_removed, 1)
  assert.equal((await deletes()).length, 1)
  const before = (await uploads()).length
  await p.rpc('MemorySyncNow')
  assert.equal((await uploads()).length, before + 1, 'the next sync uploads the transcript again')

  const asked = (await p.requests()).length
  assert.equal(await errorOf(p.rpc('MemoryExport', 'JSON')),
    'MemoryExport: recallo: unsupported export format "JSON" (want json or markdown)')
  assert.equal((await p.requests()).length, asked, 'refused before any request')
  assert.ok((await p.rpc('MemoryExport', 'markdown')).startsWith('# Personal memory'))

  const epochFile = path.join(p.dir, 'context-cache', '.epoch')
  const epoch = async () => (await exists(epochFile)) ? (await readFile(epochFile, 'utf8')).trim() : ''
  await p.rpc('MemoryCreateItem', { section: 'notes', name: 'n', description: '', body: 'b' })
  await until('the cache rendered after a change', async () => (await epoch()) !== '', ms, 100)
  const e0 = await epoch()
  const dry = await p.rpc('MemoryImport', '[profile] editor: vim\nnot a line', true)
  assert.deepEqual(dry.parsed, [{ section: 'profile', name: 'editor', body: 'vim' }])
  assert.equal(dry.unparsed_chars, 'not a line'.length)
  assert.equal(await epoch(), e0, 'a dry run leaves the context cache alone')
  const real = await p.rpc('MemoryImport', '[profile] editor: vim', false)
  assert.equal(real.items_created.length, 1)
  assert.notEqual(await epoch(), e0, 'an import re-renders the cache')
  const sent = (await p.requests()).filter((r) => r.path === '/api/v1/personal/import').map((r) => JSON.parse(r.body))
  assert.deepEqual(sent.map((b) => [b.dry_run, b.source_label]), [[true, 'other-assistant'], [false, 'other-assistant']])
}))

test('a conversation deleted with its local transcript and side folder stays deleted', { timeout: 300_000 }, () => withCleanups(async (cleanups) => {
  const p = await launch(cleanups)
  const projects = path.join(p.env.HOME, '.claude', 'projects', '-work-app')
  const transcript = path.join(projects, 'sess 1.jsonl')
  await writeFile(transcript, claudeLine('s1-u', 'sess 1', 'user', 'hello there', p.files.cwd) +
    claudeLine('s1-a', 'sess 1', 'assistant', [{ type: 'text', text: 'hi' }], p.files.cwd))
  await mkdir(path.join(projects, 'sess 1', 'subagents'), { recursive: true })
  await writeFile(path.join(projects, 'sess 1', 'subagents', 'a.jsonl'), '')
  // The conversation as the server holds it under the id the user deletes.
  const res = await fetch(`http://127.0.0.1:${await p.port()}/api/v1/personal/conversations/${encodeURIComponent('sess 1')}/messages?user_id=local`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${await p.key()}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ source: 'claude-code', project: null, title: null,
      messages: [{ id: 'm1', role: 'user', ts: '2026-12-16T09:00:00Z', text: 'hello there' }] }),
  })
  assert.equal(res.status, 200, await res.text())

  const out = await p.rpc('MemoryDeleteConversation', 'sess 1', true)
  assert.equal(out.conversation_id, 'sess 1')
  assert.ok(!(await exists(transcript)), 'the transcript is removed')
  assert.ok(!(await exists(path.join(projects, 'sess 1'))), 'and its side folder')
  const denied = await readFile(path.join(p.dir, 'deleted-sessions.json'), 'utf8')
  assert.ok(denied.includes('"sess 1"') && denied.includes('"sess_1"'), denied)

  const before = (await p.requests()).length
  await p.rpc('MemorySyncNow')
  const later = (await p.requests()).slice(before)
  assert.ok(!later.some((r) => r.method === 'POST' && /\/conversations\/sess(%20|_| )1\/messages$/.test(r.path)), JSON.stringify(later))
}))
