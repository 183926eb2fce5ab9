// Full-text search, export and fork of conversations in the real program, over /rpc with HOME
// and APPDATA in a temporary folder and hand-made Claude Code transcripts (fixtures/convsearch):
// the status after the first sync, queries that look like FTS syntax or LIKE wildcards matched
// as literal text, Chinese queries of two and four characters, the limits, text appended to a
// transcript found after a reindex, the three exports compared with checked-in files, a fork
// and its index row, and the search box of the Conversations page in headless Chromium.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test conversation_search.test.mjs
import { existsSync } from 'node:fs'
import { appendFile, copyFile, mkdir, readFile, stat, utimes, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const fixtures = path.join(here, 'fixtures', 'convsearch')
const session = '5d2c8f1e-7a3b-4c9d-8e1f-2a3b4c5d6e7f'
const pageMs = 60_000
// The transcripts' modification time, so the exported rows are the same on every run.
const fixedTime = new Date('2025-04-02T01:17:30Z')

test('conversation search, export and fork over /rpc and on the page', async () => {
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
  let project = ''
  const prog = await startProgram(bin, cleanups, { TZ: 'UTC' }, 30_000, async ({ env }) => {
    project = path.join(env.HOME, '.claude', 'projects', '-home-dev-shop')
    await mkdir(project, { recursive: true })
    for (const name of [`${session}.jsonl`, 'filler.jsonl']) {
      await copyFile(path.join(fixtures, name), path.join(project, name))
      await utimes(path.join(project, name), fixedTime, fixedTime)
    }
  })
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const transcript = path.join(project, `${session}.jsonl`)

  // The start-up sync indexes both transcripts: 5 messages (the tool call is not one) and 70.
  const status = await until('the first sync', async () => {
    const s = await rpc('ConversationSearchStatus')
    return s.available && !s.syncing && !s.lastSync.startsWith('0001-') ? s : undefined
  }, pageMs)
  assert.equal(status.files, 2, JSON.stringify(status))
  assert.equal(status.messages, 75, JSON.stringify(status))
  assert.equal(status.error, undefined)
  // The rows the exports and the fork read, whatever the start-up rebuild has reached.
  await rpc('ReindexConversations')

  const uuids = async (q, limit = 60) => (await rpc('SearchConversations', q, limit)).map((h) => h.messageUuid).sort()
  const cases = [
    ['"a" OR b', ['u-1']],
    ['NEAR(', ['a-1']],
    ['%', ['a-1']],
    ['0%', ['a-1']],
    ['_', ['a-1']],
    ['e_c', ['a-1']],
    ['\\', ['u-2']],
    ['数据', ['a-3', 'u-3']],
    ['数据库连', ['a-3']],
    ['no such text', []],
    ['  ', []],
  ]
  for (const [q, want] of cases) assert.deepEqual(await uuids(q), want, `query ${JSON.stringify(q)}`)
  const [hit] = await rpc('SearchConversations', '数据库连', 10)
  assert.equal(hit.tool, 'claude')
  assert.equal(hit.sessionId, session)
  assert.equal(hit.cwd, '/home/dev/shop')
  assert.equal(hit.role, 'assistant')
  assert.equal(hit.at, '2025-04-02T01:16:00Z')
  assert.match(hit.snippet, /\u0001.*\u0002/)
  assert.equal((await rpc('SearchConversations', 'filler', 0)).length, 50)
  assert.equal((await rpc('SearchConversations', 'filler', -1)).length, 50)
  assert.equal((await rpc('SearchConversations', 'filler', 500)).length, 70)
  // Two characters scan with LIKE: the 70 fillers and "Please fix".
  assert.equal((await rpc('SearchConversations', 'fi', 500)).length, 71)

  // Exports of the fixture, byte for byte; the transcript's path differs per run.
  const exported = {}
  for (const [name, format, redact] of [
    ['export.md', 'markdown', false],
    ['export.json', 'json', false],
    ['export-redacted.md', 'MD', true],
    ['export-redacted.json', 'json', true],
  ]) {
    const file = await rpc('ExportConversation', 'claude', session, format, redact)
    assert.equal(path.dirname(file), path.join(prog.env.APPDATA, 'kavra-deck', 'conversation-exports'))
    assert.equal((await stat(file)).mode & 0o777, 0o600, file)
    const text = (await readFile(file, 'utf8')).replaceAll(transcript, '@TRANSCRIPT@')
    exported[name] = text
    const want = await readFile(path.join(fixtures, name), 'utf8').catch(() => '<missing>')
    if (text !== want && process.env.KAVRA_TEST_ARTIFACTS) {
      await mkdir(process.env.KAVRA_TEST_ARTIFACTS, { recursive: true })
      await writeFile(path.join(process.env.KAVRA_TEST_ARTIFACTS, `convsearch-${name}`), text)
    }
    assert.equal(text, want, `${name} differs from fixtures/convsearch/${name}`)
  }
  for (const name of ['export-redacted.md', 'export-redacted.json']) {
    for (const secret of ['TOOL-OUTPUT-SECRET', 'grep -rn']) assert.ok(!exported[name].includes(secret), `${name} holds ${secret}`)
  }
  assert.ok(exported['export.md'].includes('TOOL-OUTPUT-SECRET'))

  // A fork at the assistant's tool call keeps the first three lines; after the reindex its row
  // names the parent and the fork point.
  const fork = await rpc('ForkConversation', 'claude', session, 'a-2')
  assert.match(fork.newSessionID, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  assert.equal(fork.messagesKept, 3)
  assert.equal(fork.parentPath, transcript)
  assert.equal(fork.newPath, path.join(project, `${fork.newSessionID}.jsonl`))
  const parentLines = (await readFile(transcript, 'utf8')).split('\n')
  assert.equal(await readFile(fork.newPath, 'utf8'), parentLines.slice(0, 3).join('\n') + '\n')
  await assert.rejects(rpc('ForkConversation', 'claude', session, 'no-such-uuid'), /fork: messageUUID "no-such-uuid" not found in parent/)
  await rpc('ReindexConversations')
  const child = (await rpc('ListConversations', {})).find((r) => r.sessionID === fork.newSessionID)
  assert.ok(child, 'the fork is a conversation of its own')
  assert.equal(child.parentSessionID, session)
  assert.equal(child.forkPointUUID, 'a-2')

  // Text appended to a transcript is found once the sync after a reindex has run.
  await appendFile(transcript, JSON.stringify({
    type: 'user', uuid: 'u-4', sessionId: session, cwd: '/home/dev/shop', timestamp: '2025-04-02T09:20:00+08:00',
    message: { role: 'user', content: 'one more thing: the zebra-crossing widget' },
  }) + '\n')
  await rpc('ReindexConversations')
  await until('the appended message', async () => (await uuids('zebra-cross')).includes('u-4'), pageMs)

  // The page: typing a query shows the highlighted hit under its conversation.
  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const nav = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, explain())
  await page.locator('[data-testid="nav"]').getByText('会话', { exact: true }).click({ timeout: pageMs })
  await page.locator('[data-testid="conversations-fts-input"] input').fill('数据', { timeout: pageMs })
  const mark = page.locator('[data-testid="conversations-fts-mark"]')
  await until('two highlighted hits', async () => (await mark.count()) === 2, pageMs).catch((e) => assert.fail(e.message + explain()))
  assert.deepEqual(await mark.allTextContents(), ['数据', '数据'])
  const group = page.locator('[data-testid="conversations-fts-group"]')
  assert.equal(await group.count(), 1)
  assert.match((await group.first().textContent()) ?? '', /修复数据库连接问题已经完成/)
  assert.match((await group.first().textContent()) ?? '', /再检查一下数据/)
  assert.deepEqual(pageLog, [])
  const shots = process.env.KAVRA_TEST_ARTIFACTS
  if (shots) {
    await mkdir(shots, { recursive: true })
    await page.screenshot({ path: path.join(shots, 'conversations-search.png') })
  }
}
