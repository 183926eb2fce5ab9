// Live sessions of the real program over a home holding Claude Code transcripts that the test
// appends to: livesession:update on /events after an appended line, the status through a tool
// call and its result, a half-written last line and a truncated file, the transcript tail with
// its refusals, and the Live page in headless Chromium showing an appended line.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test live_sessions.test.mjs
import { existsSync } from 'node:fs'
import { appendFile, mkdir, symlink, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, listenEvents, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const line = (obj) => JSON.stringify(obj) + '\n'
const nowISO = () => new Date().toISOString()
const assistant = (text, at = nowISO()) =>
  line({ type: 'assistant', timestamp: at, cwd: '/work/app', message: { role: 'assistant', content: [{ type: 'text', text }] } })
const toolUse = (id, command) =>
  line({
    type: 'assistant',
    timestamp: nowISO(),
    message: { id: `msg-${id}`, role: 'assistant', content: [{ type: 'tool_use', id, name: 'Bash', input: { command } }] },
  })
const toolResult = (id) =>
  line({ type: 'user', timestamp: nowISO(), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: id, content: 'ok' }] } })

const updates = (stream) => stream.text.split('livesession:update').length - 1

test('live sessions over /rpc and /events, and the Live page', async () => {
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
  let proj = ''
  let outside = ''
  const prog = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env }) => {
    proj = path.join(env.HOME, '.claude', 'projects', '-work-app')
    outside = path.join(tmp, 'outside')
    await mkdir(proj, { recursive: true })
    await mkdir(outside, { recursive: true })
    let big = ''
    for (let i = 1; i <= 800; i++) big += assistant(`event ${i}`, '2025-05-01T10:00:00Z')
    await writeFile(path.join(proj, 'big.jsonl'), big)
    await writeFile(path.join(proj, 'live.jsonl'), assistant('hello'))
    await writeFile(path.join(proj, 'other.jsonl'), assistant('other'))
    await writeFile(path.join(outside, 'secret.jsonl'), assistant('secret'))
    await symlink(path.join(outside, 'secret.jsonl'), path.join(proj, 'link-out.jsonl'))
    await symlink(path.join(proj, 'big.jsonl'), path.join(outside, 'link-in.jsonl'))
  })
  cleanups.push(() => prog.child.stop(15_000))
  const token = prog.env.KAVRA_SHELL_TOKEN
  const rpc = shellRPC(prog.url, token)
  const explain = () => prog.child.describe()
  const live = path.join(proj, 'live.jsonl')
  const session = async (id) => (await rpc('GetAllLiveSessions')).find((s) => s.sessionId === id)

  const stream = await listenEvents(prog.url, token, cleanups)
  await fetch(`${new URL(prog.url).origin}/emit`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ event: 'frontend:ready' }),
  })
  // The first poll reads every transcript.
  await until('the first poll', async () => (await session('live'))?.messageCount === 1, 20_000).catch((e) =>
    assert.fail(e.message + explain()),
  )
  const first = await rpc('GetLiveSessions')
  assert.deepEqual(first.map((s) => s.sessionId).sort(), ['link-out', 'live', 'other'], 'big.jsonl is a year old: not active')
  const liveNow = first.find((s) => s.sessionId === 'live')
  assert.equal(liveNow.status, 'running')
  assert.equal(liveNow.projectName, 'app')
  assert.equal(liveNow.tool, 'claude')
  const bigAll = await session('big')
  assert.equal(bigAll.status, 'idle')
  assert.equal(bigAll.messageCount, 800)

  // An appended assistant line brings a livesession:update (the watcher polls every 2 s; how
  // soon is measured by bench/livesession, not here, so a busy machine cannot fail this).
  const before = updates(stream)
  await appendFile(live, assistant('second'))
  await until('livesession:update after an append', async () => updates(stream) > before, 20_000).catch((e) =>
    assert.fail(e.message + explain()),
  )
  assert.match(stream.text, /event: livesession:update|"livesession:update"/)
  // The update seen may be an earlier poll's: the append's own one follows.
  await until('the appended line counted', async () => (await session('live'))?.messageCount === 2, 20_000).catch((e) =>
    assert.fail(e.message + explain()),
  )

  // A tool call, then its result inside a user line.
  await appendFile(live, toolUse('toolu_9', 'make test'))
  const calling = await until('tool_call', async () => {
    const s = await session('live')
    return s.status === 'tool_call' && s
  })
  assert.equal(calling.pendingTool.name, 'Bash')
  assert.equal(calling.pendingTool.preview, 'make test')
  assert.deepEqual(calling.bashCommands, ['make test'])
  await appendFile(live, toolResult('toolu_9'))
  const answered = await until('the result clears the call', async () => {
    const s = await session('live')
    return s.status === 'running' && s
  })
  assert.equal(answered.pendingTool, undefined)
  assert.equal(answered.messageCount, 2, 'neither the call nor its result line is a message')
  assert.equal(answered.toolCallCount, 1)

  // A half-written last line waits for its line end, then counts once.
  const half = assistant('half')
  await appendFile(live, half.slice(0, 25))
  const mark = updates(stream)
  await appendFile(path.join(proj, 'other.jsonl'), assistant('poke'))
  await until('a poll after the half line', async () => updates(stream) > mark)
  assert.equal((await session('live')).messageCount, 2)
  await appendFile(live, half.slice(25))
  await until('the completed line', async () => (await session('live')).messageCount === 3)
  const markAfter = updates(stream)
  await appendFile(path.join(proj, 'other.jsonl'), assistant('poke again'))
  await until('another poll', async () => updates(stream) > markAfter)
  assert.equal((await session('live')).messageCount, 3, 'read exactly once')

  // A truncated transcript is read again from its start.
  await writeFile(live, assistant('rewritten'))
  const rebuilt = await until('the rebuilt state', async () => {
    const s = await session('live')
    return s.messageCount === 1 && s
  })
  assert.match(rebuilt.recent.at(-1).label, /rewritten/)

  // Transcript tails and their refusals.
  const tail = await rpc('GetSessionTranscript', path.join(proj, 'big.jsonl'))
  assert.equal(tail.length, 500)
  assert.equal(tail[0].content, 'event 301')
  assert.equal(tail[499].content, 'event 800')
  assert.equal((await rpc('GetSessionTranscript', path.join(outside, 'link-in.jsonl'))).length, 500, 'a link pointing in is read')
  const refused = async (p, why) =>
    assert.rejects(rpc('GetSessionTranscript', p), (e) => {
      assert.equal(e.message, `GetSessionTranscript: ${why}`)
      return true
    })
  const outsideText = 'transcript path is outside the allowed CLI session directories'
  await refused('', 'transcript path is empty')
  await refused(path.join(outside, 'secret.jsonl'), outsideText)
  await refused(`${proj}/../../../../outside/secret.jsonl`, outsideText)
  await refused(path.join(proj, 'link-out.jsonl'), outsideText)

  // The page: the session is listed, its transcript opens, an appended line appears.
  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const why = () => `\n--- page ---\n${pageLog.join('\n')}${explain()}`
  const nav = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, why())
  await page.locator('[data-testid="nav"]').getByText('实时', { exact: true }).click({ timeout: pageMs })
  const card = page.locator('[data-testid="live-session-claude-live"]')
  await card.waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + why()))
  assert.equal(await card.locator('[data-testid="live-project"]').textContent(), 'app')
  await card.locator('[data-testid="live-open-transcript"]').click()
  const events = page.locator('[data-testid="live-transcript-events"]')
  await until('the tail on the page', async () => /rewritten/.test((await events.textContent()) ?? ''), pageMs).catch((e) =>
    assert.fail(e.message + why()),
  )
  await appendFile(live, assistant('KAVRA-LIVE-APPENDED'))
  await until('the appended line on the page', async () => /KAVRA-LIVE-APPENDED/.test((await events.textContent()) ?? ''), 15_000).catch(
    (e) => assert.fail(e.message + why()),
  )
  await appendFile(live, toolUse('toolu_p', 'npm run build'))
  const pending = card.locator('[data-testid="live-pending"]')
  await pending.waitFor({ timeout: 15_000 }).catch((e) => assert.fail(e.message + why()))
  assert.match((await pending.textContent()) ?? '', /Bash[\s\S]*npm run build/)
  if (process.env.KAVRA_TEST_ARTIFACTS) {
    await mkdir(process.env.KAVRA_TEST_ARTIFACTS, { recursive: true })
    await page.screenshot({ path: path.join(process.env.KAVRA_TEST_ARTIFACTS, 'live-page.png'), fullPage: true })
  }
  assert.deepEqual(pageLog, [])
}
