// Starter packs through the real program's /rpc on a temporary HOME and APPDATA with a stub
// `claude` and the real `npx` on PATH and the official skills repository served over loopback
// https: the three cards, the "writing-office" preview with its items, files and diffs, nothing
// written, the preview's activity on /events, a settings file with a comment left alone, the
// end-user mode, and a preview cancelled while the repository does not answer.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test starterpacks_rpc.test.mjs
import { existsSync, readdirSync, readFileSync, realpathSync } from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { listenEvents, requireProgram, runCleanups, shellRPC, until } from './harness.mjs'
import { startWithStarterPacks, userSettings } from './starterpack_fixture.mjs'

const unavailable = '场景包在这个版本里不可用 / starter packs are not available in this build'

function events(stream, id) {
  const out = []
  let name = null
  for (const line of stream.text.split(/\r?\n/)) {
    if (line.startsWith('event: ')) name = line.slice(7)
    if (!line.startsWith('data: ') || name !== 'activity:event') continue
    const parsed = JSON.parse(line.slice(6))
    const d = Array.isArray(parsed) ? parsed[0] : parsed
    if (d?.id === id) out.push(d)
  }
  return out
}

// Every process whose command line names dir.
function processesUnder(dir) {
  const found = []
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8')
      if (cmd.includes(dir)) found.push(`${pid}: ${cmd.replaceAll('\0', ' ')}`)
    } catch {
      // gone meanwhile
    }
  }
  return found
}

test('cards and the writing-office preview for Claude Code', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const { url, env, home, scratch } = await startWithStarterPacks(bin, cleanups)
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const stream = await listenEvents(url, env.KAVRA_SHELL_TOKEN, cleanups)
    // Events wait for the page: say it is ready, as the page itself does.
    await fetch(`${new URL(url).origin}/emit`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${env.KAVRA_SHELL_TOKEN}` },
      body: JSON.stringify({ event: 'frontend:ready' }),
    })

    assert.equal(await rpc('StarterPacksAvailable'), true)
    const cards = await rpc('ListStarterPacks', 'en')
    assert.deepEqual(cards.map((c) => c.id), ['web-frontend', 'writing-office', 'student-homework'])
    assert.deepEqual(cards.map((c) => c.readyTool), ['claude', 'claude', 'claude'])
    assert.deepEqual(cards[1].skills, ['Document co-authoring', 'Word documents', 'Excel spreadsheets'])
    assert.deepEqual(cards[1].mcp, ['Persistent memory'])
    assert.equal(cards[1].title, 'Writing & office')
    assert.equal((await rpc('ListStarterPacks', 'zh-CN'))[1].title, '写作办公')

    const view = await rpc('PreviewStarterPack', 'writing-office', 'claude', 'en')
    assert.deepEqual(view.items.map((i) => `${i.id}:${i.status}`), ['claude:keep', 'rules:add', 'doc-coauthoring:add',
      'docx:add', 'xlsx:skip', 'memory:add', 'guard:add', 'preset:add'])
    const item = (id) => view.items.find((i) => i.id === id)
    assert.equal(item('doc-coauthoring').reason, '1 files from the official source.')
    assert.equal(item('docx').reason, '2 files from the official source.')
    assert.equal(item('xlsx').reason, 'The official source does not contain this skill (no SKILL.md).')
    assert.equal(view.partial, true)
    assert.equal(view.hasChanges, true)
    assert.match(view.token, /^[0-9a-f-]{36}$/)

    const claude = path.join(home, '.claude')
    const file = (p) => view.files.find((f) => f.path === p)
    assert.deepEqual(view.files.map((f) => `${f.path} ${f.kind}`), [
      `${home}/.claude.json create`,
      `${claude}/CLAUDE.md create`,
      `${claude}/settings.json update`,
      `${claude}/skills/doc-coauthoring/SKILL.md create`,
      `${claude}/skills/docx/SKILL.md create`,
      `${claude}/skills/docx/ooxml.md create`,
    ])
    const rules = file(`${claude}/CLAUDE.md`).diff
    assert.ok(rules.includes('+<!-- kavra-deck:starter-pack:writing-office begin -->'), rules)
    assert.ok(rules.includes('+<!-- kavra-deck:starter-pack:writing-office end -->'), rules)
    assert.equal(file(`${home}/.claude.json`).diff,
      '+ mcpServers.memory: {"type":"stdio","command":"npx","args":["-y","@modelcontextprotocol/server-memory"]}\n')
    const settings = file(`${claude}/settings.json`).diff
    assert.ok(settings.includes(JSON.stringify({ command: realpathSync(bin) }).slice(1, -1)), settings)
    assert.ok(settings.includes('"--bashguard"'), settings)
    // The preset's two entries follow the user's own in the new text.
    const added = settings.split('\n').filter((l) => l.startsWith('+')).join('\n')
    const own = added.indexOf('"Read(./secrets/**)"')
    const envOne = added.indexOf('"Read(./.env)"')
    const envAll = added.indexOf('"Read(./.env.*)"')
    assert.ok(own >= 0 && own < envOne && envOne < envAll, settings)
    assert.ok(view.warnings.some((w) => w.includes('close any running assistant window')), JSON.stringify(view.warnings))

    // Nothing was written and no clone is left.
    assert.equal(readFileSync(path.join(claude, 'settings.json'), 'utf8'), userSettings)
    for (const p of ['CLAUDE.md', 'skills']) assert.equal(existsSync(path.join(claude, p)), false, p)
    assert.equal(existsSync(path.join(home, '.claude.json')), false)
    assert.deepEqual(readdirSync(scratch).filter((n) => n.startsWith('deck-')), [])

    const phases = await until('the preview activity', () => {
      const seen = events(stream, 'starter-pack-preview').map((e) => e.phase)
      return seen.includes('done') ? seen : null
    }, 30_000).catch((e) => assert.fail(`${e.message}\n${stream.text.slice(-3000)}`))
    assert.deepEqual(phases, ['start', 'done'])
    const start = events(stream, 'starter-pack-preview')[0]
    assert.equal(start.titleEn, 'Preparing starter pack (fetching official skills)')
    assert.equal(start.titleZh, '准备场景包（从官方来源获取技能）')
    assert.equal(events(stream, 'starter-pack-preview')[1].detailEn, 'Preview ready')

    await rpc('DiscardStarterPackPreview', view.token)
    await assert.rejects(rpc('PreviewStarterPack', 'writing-office', 'Claude', 'en'),
      /pack "writing-office" does not support tool "Claude"/)
    await assert.rejects(rpc('PreviewStarterPack', 'nope', '', 'en'), /unknown starter pack: "nope"/)
  } finally {
    await runCleanups(cleanups)
  }
})

test('a settings file with a comment is left alone', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const commented = '{\n  // mine\n  "theme": "dark"\n}\n'
    const { url, env, home } = await startWithStarterPacks(bin, cleanups, { settings: commented })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const view = await rpc('PreviewStarterPack', 'writing-office', '', 'en')
    for (const id of ['guard', 'preset']) {
      const item = view.items.find((i) => i.id === id)
      assert.equal(item.status, 'skip', id)
      assert.equal(item.retry, true, id)
      assert.ok(item.reason.startsWith('Your settings file is not valid JSON ('), item.reason)
    }
    assert.equal(view.files.some((f) => f.path === path.join(home, '.claude', 'settings.json')), false)
  } finally {
    await runCleanups(cleanups)
  }
})

test('the end-user mode turns starter packs off', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const { url, env } = await startWithStarterPacks(bin, cleanups, { repo: 'https://127.0.0.1:1/skills.git', appMode: 'enduser' })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    assert.equal(await rpc('StarterPacksAvailable'), false)
    assert.deepEqual(await rpc('ListStarterPacks', 'en'), [])
    await assert.rejects(rpc('PreviewStarterPack', 'writing-office', '', 'en'), (e) => e.message.includes(unavailable))
  } finally {
    await runCleanups(cleanups)
  }
})

test('cancelling a preview whose repository does not answer', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    // Accepts and never answers.
    const held = []
    const silent = net.createServer((sock) => held.push(sock))
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve))
    cleanups.push(() => {
      for (const s of held) s.destroy()
      silent.close()
    })
    const repo = `https://127.0.0.1:${silent.address().port}/skills.git`
    const { url, env, scratch } = await startWithStarterPacks(bin, cleanups, { repo })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const preview = rpc('PreviewStarterPack', 'writing-office', 'claude', 'en').then(() => 'answered', (e) => e.message)
    await until('git connecting', () => held.length > 0 && processesUnder(repo).length > 0, 60_000)
    await rpc('CancelStarterPackPreview')
    assert.equal(await preview, 'PreviewStarterPack: context canceled')
    // Neither git nor its https helper (which names the repository) outlives the cancel.
    await until('no git left', () => processesUnder(scratch).length + processesUnder(repo).length === 0, 30_000)
    await until('no clone left', () => readdirSync(scratch).filter((n) => n.startsWith('deck-')).length === 0, 30_000)
  } finally {
    await runCleanups(cleanups)
  }
})
