// The conversation index of the real program over a home holding transcripts that the real
// claude, codex and gemini CLIs wrote (fixtures/transcripts, made by make_transcript_fixtures.mjs)
// beside small hand-made ones: reindex counts, filters, one conversation's events, a project's
// instruction files, the DLP link of a gateway request blocked for a named Claude session, the
// rows after a restart, and the Conversations page in headless Chromium.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test conversations.test.mjs
import { existsSync } from 'node:fs'
import { appendFile, cp, mkdir, readFile, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { startFakeUpstream, startGateway } from './gateway_harness.mjs'
import { browserPath, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const realTranscripts = path.join(here, 'fixtures', 'transcripts')
const pageMs = 60_000
const dlpSession = '0f8fad5b-d9cb-469f-a165-70867728950e'

// Claude Code names a project folder after its working folder, separators as "-".
const projectDir = (home, cwd) => path.join(home, '.claude', 'projects', cwd.replaceAll('/', '-'))
const line = (obj) => JSON.stringify(obj) + '\n'
const userLine = (text, extra = {}) =>
  line({ type: 'user', timestamp: '2025-05-01T10:00:00Z', message: { role: 'user', content: text }, ...extra })

// The hand-made part of the tree; the real CLIs' files are copied in beside it.
async function layTree(home, work) {
  await cp(path.join(realTranscripts, 'claude'), home, { recursive: true })
  await cp(path.join(realTranscripts, 'codex'), home, { recursive: true })
  // The Gemini CLI keeps its chats under .gemini/tmp/<project>/chats, which discovery does not
  // walk; they are copied to show they stay out of the rows.
  await cp(path.join(realTranscripts, 'gemini'), home, { recursive: true })
  await mkdir(work, { recursive: true })
  await writeFile(path.join(work, 'CLAUDE.md'), 'x'.repeat(300_000))
  const proj = projectDir(home, work)
  await mkdir(proj, { recursive: true })
  await writeFile(path.join(proj, 'dash.jsonl'), userLine('tidy the dashboard', { cwd: work }))
  await writeFile(path.join(proj, `${dlpSession}.jsonl`), userLine('ship the key', { cwd: work, timestamp: '2025-06-01T10:00:00Z' }))
  await writeFile(path.join(proj, 'empty.jsonl'), 'not json\n[1, 2]\n')
  await mkdir(path.join(home, '.quarn', 'projects', '-srv-q'), { recursive: true })
  await writeFile(path.join(home, '.quarn', 'projects', '-srv-q', 'q1.jsonl'), userLine('quarn work'))
  await mkdir(path.join(home, '.gemini', 'sessions', '2025', '05'), { recursive: true })
  await writeFile(path.join(home, '.gemini', 'sessions', '2025', '05', 'g1.jsonl'), line({ type: 'gemini', timestamp: '2025-05-03T00:00:00Z' }))
}

test('conversation index over /rpc, the DLP link and the Conversations page', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const upstream = await startFakeUpstream(['gemini'], cleanups)
  const gw = await startGateway(bin, cleanups, `${upstream.url}/v1`)
  // The program's home starts empty; the transcripts go in once the start-up rebuild over the
  // empty tree has saved its (empty) index, so the counts below are the first reindex's own.
  const indexFile = path.join(gw.root, 'appdata', 'kavra-deck', 'conversation-index.json')
  await until('the start-up rebuild', async () => existsSync(indexFile), 20_000)
  const rpc = gw.rpc
  const programHome = await homeOf(gw)
  const work = path.join(gw.root, 'work', 'my-app')
  await layTree(programHome, work)

  const first = await rpc('ReindexConversations')
  assert.deepEqual(first, { scanned: 7, added: 7, updated: 0, removed: 0, errors: 0 })
  assert.deepEqual(await rpc('ReindexConversations'), { scanned: 7, added: 0, updated: 0, removed: 0, errors: 0 })
  await appendFile(path.join(projectDir(programHome, work), 'dash.jsonl'), userLine('and the footer', { cwd: work }))
  assert.deepEqual(await rpc('ReindexConversations'), { scanned: 7, added: 0, updated: 1, removed: 0, errors: 0 })
  await rm(path.join(programHome, '.quarn'), { recursive: true })
  assert.deepEqual(await rpc('ReindexConversations'), { scanned: 6, added: 0, updated: 0, removed: 1, errors: 0 })
  const saved = await readFile(indexFile)
  assert.equal(JSON.parse(saved).length, 6)

  // Filters.
  const ids = async (filter) => (await rpc('ListConversations', filter)).map((r) => `${r.tool}:${r.sessionID}`)
  const all = await rpc('ListConversations', {})
  assert.equal(all.length, 6)
  const realClaude = all.find((r) => r.tool === 'claude' && r.model === 'claude-fixture')
  assert.ok(realClaude, `the real claude transcript is a row: ${JSON.stringify(all, null, 1)}`)
  assert.equal(realClaude.firstPrompt, 'Fix the build please')
  assert.match(realClaude.cwd, /\/user\/work\/my-app$/, 'the cwd its lines carry, not the decoded folder name')
  const codex = await rpc('ListConversations', { tool: 'codex' })
  assert.equal(codex.length, 1)
  assert.match(codex[0].sessionID, /^rollout-/)
  assert.equal(codex[0].firstPrompt, undefined, 'Codex lines stay meta events')
  assert.deepEqual(await ids({ tool: 'gemini' }), ['gemini:g1'])
  assert.deepEqual((await ids({ cwdSubstring: work })).sort(), [`claude:${dlpSession}`, 'claude:dash'].sort())
  // Without a cwd on its lines a row has only the lossy decoding of its folder name.
  assert.match(all.find((r) => r.sessionID === 'empty').cwd, /\/work\/my\/app$/)
  assert.deepEqual(await ids({ model: 'claude-fixture' }), [`claude:${realClaude.sessionID}`])
  assert.deepEqual(await ids({ search: 'FIX THE' }), [`claude:${realClaude.sessionID}`])
  assert.deepEqual(await ids({ startAfter: '2025-05-15T00:00:00Z', tool: 'claude', cwdSubstring: work }), [`claude:${dlpSession}`])
  await assert.rejects(rpc('ListConversations', { startAfter: '2025-01-01' }), (e) => {
    assert.match(e.message, /^ListConversations: invalid startAfter "2025-01-01": /)
    return true
  })

  // One conversation, parsed afresh; a transcript without an accepted line has null events.
  const conv = await rpc('GetConversation', 'claude', realClaude.sessionID)
  assert.equal(conv.meta.sessionID, realClaude.sessionID)
  assert.ok(conv.events.some((e) => e.type === 'user' && e.content === 'Fix the build please'))
  assert.ok(conv.events.some((e) => e.type === 'assistant' && /KAVRA-TRANSCRIPT-ANSWER/.test(e.content ?? '')))
  assert.equal((await rpc('GetConversation', 'claude', 'empty')).events, null)
  const codexConv = await rpc('GetConversation', 'codex', codex[0].sessionID)
  assert.ok(codexConv.events.length > 0 && codexConv.events.every((e) => e.type === 'meta'))

  // A "-" in the project folder name: the row keeps the real folder and finds its CLAUDE.md.
  const dash = all.find((r) => r.sessionID === 'dash')
  assert.equal(dash.cwd, work)
  const files = await rpc('GetProjectContextFiles', dash.cwd)
  assert.equal(files.length, 1)
  assert.equal(files[0].name, 'CLAUDE.md')
  assert.equal(files[0].content.length, 262_144)
  assert.equal(files[0].size, 300_000)
  assert.equal(files[0].truncated, true)

  // A request the DLP scanner blocks, naming its Claude session, links that session.
  await rpc('AddDLPPattern', { name: 'e2e-conv-secret', regex: 'KAVRA-SECRET-[0-9]+', policy: 'block' })
  const blocked = await fetch(`${gw.gatewayURL}/v1/messages`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-api-key': gw.token, 'anthropic-version': '2023-06-01' },
    body: JSON.stringify({
      model: 'gemini-e2e',
      max_tokens: 64,
      session_id: dlpSession,
      messages: [{ role: 'user', content: 'the deploy key is KAVRA-SECRET-4242' }],
    }),
  })
  assert.equal(blocked.status, 451, await blocked.text())
  const marked = await until('the DLP entry', async () => {
    const rows = await rpc('ListConversations', { onlyDLPHits: true })
    return rows.length > 0 ? rows : undefined
  })
  assert.deepEqual(marked.map((r) => r.sessionID), [dlpSession])
  assert.equal(marked[0].hasDLPHits, true)
  const hits = await rpc('GetDLPHitsForSession', 'claude', dlpSession)
  assert.equal(hits.length, 1)
  assert.equal(hits[0].metadata.conv_session_id, dlpSession)
  const linked = await rpc('GetSessionsForDLPHit', hits[0].id)
  assert.deepEqual(linked.map((r) => r.sessionID), [dlpSession])
  assert.deepEqual(await rpc('GetDLPHitsForSession', 'claude', 'dash'), [])

  // After a restart the rows come from the file: an unchanged transcript is not read again
  // (its edited prompt stays), a row of the old format (schemaV 2) is rebuilt.
  await gw.child.stop(15_000)
  // Edited as text: modification times in nanoseconds do not survive a trip through JS numbers.
  let text = await readFile(indexFile, 'utf8')
  text = text.replace('"firstPrompt": "Fix the build please"', '"firstPrompt": "KEPT-FROM-THE-FILE"')
  text = text.replace(/("sessionID": "dash",[\s\S]*?"firstPrompt": )"tidy the dashboard"([\s\S]*?"schemaV": )3/, (_, a, b) => `${a}"OLD-FORMAT"${b}2`)
  assert.match(text, /KEPT-FROM-THE-FILE[\s\S]*OLD-FORMAT|OLD-FORMAT[\s\S]*KEPT-FROM-THE-FILE/)
  assert.match(text, /"schemaV": 2/)
  await writeFile(indexFile, text)
  const again = await startProgram(bin, cleanups, { HOME: programHome, APPDATA: path.join(gw.root, 'appdata') })
  cleanups.push(() => again.child.stop(15_000))
  const rpc2 = shellRPC(again.url, again.env.KAVRA_SHELL_TOKEN)
  const afterRestart = await rpc2('ReindexConversations')
  assert.equal(afterRestart.added, 0)
  assert.equal(afterRestart.removed, 0)
  const kept = await rpc2('ListConversations', {})
  assert.equal(kept.length, 6)
  assert.equal(kept.find((r) => r.sessionID === realClaude.sessionID).firstPrompt, 'KEPT-FROM-THE-FILE')
  const rebuilt = kept.find((r) => r.sessionID === 'dash')
  assert.equal(rebuilt.firstPrompt, 'tidy the dashboard')
  assert.equal(rebuilt.schemaV, 3)

  // The page: filter the list, open one conversation.
  const context = await openBrowser(again.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${again.child.describe()}`
  const nav = await page.goto(again.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, explain())
  await page.locator('[data-testid="nav"]').getByText('会话', { exact: true }).click({ timeout: pageMs })
  const list = page.locator('[data-testid="conversations-list"] tbody tr')
  await until('six rows', async () => (await list.count()) === 6, pageMs).catch((e) => assert.fail(e.message + explain()))
  await page.locator('[data-testid="conversations-tool-codex"]').click()
  await until('the codex row alone', async () => (await list.count()) === 1, pageMs).catch((e) => assert.fail(e.message + explain()))
  assert.match((await list.first().getAttribute('data-testid')) ?? '', /^conversation-row-codex-rollout-/)
  await page.locator('[data-testid="conversations-tool"]').getByText('全部', { exact: true }).click()
  await page.locator('[data-testid="conversations-only-dlp"]').click()
  await page.locator('[data-testid="conversations-apply"]').click()
  // The journal keeps the conversation labels of its entries in memory only: after the restart
  // no row has a DLP hit.
  await page.locator('[data-testid="conversations-empty"]').waitFor({ timeout: pageMs })
  await page.locator('[data-testid="conversations-only-dlp"]').click()
  await page.locator('[data-testid="conversations-search"] input').fill('fix the build')
  await page.locator('[data-testid="conversations-apply"]').click()
  const row = page.locator(`[data-testid="conversation-row-claude-${realClaude.sessionID}"]`)
  await row.waitFor({ timeout: pageMs })
  await until('one row', async () => (await list.count()) === 1, pageMs)
  await row.click()
  const viewer = page.locator('[data-testid="conversation-events"]')
  await viewer.waitFor({ timeout: pageMs })
  assert.match((await viewer.textContent()) ?? '', /KAVRA-TRANSCRIPT-ANSWER/)
  assert.match((await viewer.textContent()) ?? '', /Fix the build please/)
  assert.deepEqual(pageLog, [])
  const shots = process.env.KAVRA_TEST_ARTIFACTS
  if (shots) {
    await mkdir(shots, { recursive: true })
    await page.setViewportSize({ width: 1280, height: 2000 })
    await page.screenshot({ path: path.join(shots, 'conversations-viewer.png') })
  }
}

// The HOME the program was started with (startGateway puts it inside its temporary folder).
async function homeOf(gw) {
  const env = await readFile(`/proc/${gw.child.proc.pid}/environ`, 'utf8')
  const home = env.split('\0').find((kv) => kv.startsWith('HOME='))
  assert.ok(home, 'the program has a HOME')
  return home.slice(5)
}
