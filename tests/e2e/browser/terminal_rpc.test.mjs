// The built-in terminal over /rpc against the real program: a fake claude first on PATH runs in
// a terminal session whose output is held until the attach, its screen rendered by pyte to check
// line editing, `stty size` after a resize, a character written in two parts, closing with its
// background grandchild, the attach timeout, the session limit and kill -9 of the program; the
// refused commands; the real Claude Code CLI printing its version through TermRunCommand; and
// the job supervisor's restart budget.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test terminal_rpc.test.mjs
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { chmod, mkdtemp, rm, symlink, writeFile } from 'node:fs/promises'
import { execFileSync } from 'node:child_process'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { listenEvents, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { fakeClaude } from './terminal_fake.mjs'

const ms = 60_000

// The events of the stream named name, in order.
export function eventsNamed(stream, name) {
  const out = []
  let current = ''
  for (const line of stream.text.split('\n')) {
    if (line.startsWith('event:')) current = line.slice(6).trim()
    if (!line.startsWith('data:') || current !== name) continue
    try {
      out.push(JSON.parse(line.slice(5)))
    } catch {}
  }
  return out
}

const dataOf = (stream, id) => eventsNamed(stream, `terminal:data:${id}`).join('')
const exitOf = (stream, id) => eventsNamed(stream, `terminal:exit:${id}`)

// The screen rows Debian's python3-pyte renders from the bytes the terminal sent.
function screenRows(text, cols = 80, rows = 24) {
  const script = `import sys, pyte
s = pyte.Screen(${cols}, ${rows}); st = pyte.Stream(s); st.feed(sys.stdin.read())
print("\\n".join(l.rstrip() for l in s.display))`
  return execFileSync('/usr/bin/python3', ['-c', script], { input: text, encoding: 'utf8' }).split('\n')
}

function alive(pid) {
  try {
    const st = execFileSync('ps', ['-o', 'stat=', '-p', String(pid)], { encoding: 'utf8' }).trim()
    return st !== '' && !st.startsWith('Z')
  } catch {
    return false
  }
}

const pidsIn = (dir, prefix) =>
  execFileSync('sh', ['-c', `cat ${dir}/${prefix}.* 2>/dev/null || true`], { encoding: 'utf8' }).split(/\s+/).filter(Boolean).map(Number)

async function start(cleanups, extraPath, extraEnv = {}) {
  const bin = requireProgram()
  const prog = await startProgram(bin, cleanups, { PATH: `${extraPath}:${process.env.PATH}`, ...extraEnv })
  const events = await listenEvents(prog.url, prog.env.KAVRA_SHELL_TOKEN, cleanups)
  await fetch(`${new URL(prog.url).origin}/emit`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${prog.env.KAVRA_SHELL_TOKEN}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ event: 'frontend:ready' }),
  })
  return { ...prog, events, rpc: shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN) }
}

async function fakeDir(cleanups) {
  const dir = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-term-'))
  cleanups.push(() => rm(dir, { recursive: true, force: true }))
  await writeFile(path.join(dir, 'claude'), fakeClaude)
  await chmod(path.join(dir, 'claude'), 0o755)
  return dir
}

test('a fake claude in a built-in terminal: held output, line editing, size, closing', async () => {
  const cleanups = []
  const leftovers = []
  cleanups.push(() => leftovers.forEach((p) => { try { process.kill(p, 'SIGKILL') } catch {} }))
  try {
    const dir = await fakeDir(cleanups)
    const { rpc, events, child } = await start(cleanups, dir, { FAKE_DIR: dir })
    const explain = () => `\n--- events ---\n${events.text.slice(-3000)}${child.describe()}`

    const id = await rpc('TermStart', 'claude', 80, 24)
    assert.match(id, /^term-\d+$/)
    // Everything the fake prints before the attach waits for it.
    await until('the fake printed', () => readdirSync(dir).some((f) => f.startsWith('printed.')), ms)
    assert.equal(dataOf(events, id), '', 'output arrived before the attach')
    await rpc('TermAttach', id)
    await until('the held output', () => dataOf(events, id).includes('prompt> '), ms).catch((e) => assert.fail(e.message + explain()))
    let want = 'fake claude ready\r\n'
    for (let i = 0; i < 40; i++) want += `early line ${i}\r\n`
    assert.ok(dataOf(events, id).startsWith(want), 'the early output is complete and in order')

    // Line editing by the terminal: the rubbed-out c is gone from the screen and the line.
    await rpc('TermWrite', id, 'abc\x7f\r')
    await until('the echo', () => dataOf(events, id).includes('echo:ab\r\n'), ms).catch((e) => assert.fail(e.message + explain()))
    const rows = screenRows(dataOf(events, id))
    assert.ok(rows.includes('prompt> ab'), rows.join('\n'))
    assert.ok(!rows.some((r) => r.includes('abc')), rows.join('\n'))

    await rpc('TermResize', id, 100, 30)
    await rpc('TermWrite', id, 'size\r')
    await until('the new size', () => dataOf(events, id).includes('30 100'), ms).catch((e) => assert.fail(e.message + explain()))

    await rpc('TermWrite', id, 'split\r')
    await until('the split character', () => dataOf(events, id).includes('中 whole'), ms).catch((e) => assert.fail(e.message + explain()))
    assert.ok(!dataOf(events, id).includes('\ufffd'), 'a character was cut')

    // Closing takes the background grandchild with it.
    await rpc('TermWrite', id, 'bg\r')
    const [bg] = await until('the grandchild', () => pidsIn(dir, 'bg').length && pidsIn(dir, 'bg'), ms)
    leftovers.push(bg)
    assert.ok(alive(bg))
    await rpc('TermClose', id)
    const [exit] = await until('the exit event', () => exitOf(events, id).length && exitOf(events, id), ms)
    assert.deepEqual(exit, { code: 1, error: '' })
    await until('the grandchild ended', () => !alive(bg), ms)
    await assert.rejects(rpc('TermWrite', id, 'x'), /no-session: term-/)

    // A session that ends by itself reports its code and an empty error.
    const own = await rpc('TermStart', ' Claude ', 0, 0)
    await rpc('TermAttach', own)
    await until('the second prompt', () => dataOf(events, own).includes('prompt> '), ms)
    await rpc('TermWrite', own, 'quit\r')
    const [ownExit] = await until('its exit', () => exitOf(events, own).length && exitOf(events, own), ms)
    assert.deepEqual(ownExit, { code: 7, error: '' })

    // Refusals.
    await assert.rejects(rpc('TermRunCommand', 'npm install', '', 80, 24), /bad-command: 「npm」不是 Deck 管理的工具，不能在这里运行/)
    await assert.rejects(
      rpc('TermRunCommand', 'claude --version && id', '', 80, 24),
      /bad-command: 这条命令含有不能直接运行的字符。请复制它，到终端里手动运行/,
    )
    await assert.rejects(rpc('TermStart', 'vim', 80, 24), /not-found: unknown tool "vim"/)

    // Sixteen at most.
    const many = []
    for (let i = 0; i < 16; i++) many.push(await rpc('TermStart', 'claude', 80, 24))
    await assert.rejects(rpc('TermStart', 'claude', 80, 24), /too many terminal sessions/)
    for (const s of many) await rpc('TermClose', s)
    await until('all sixteen ended', () => many.every((s) => exitOf(events, s).length === 1), ms)

    // The job supervisor's budget.
    await rpc('JobSuperviseTrack', 't', 2)
    const answers = []
    for (let i = 0; i < 3; i++) answers.push(await rpc('JobSuperviseNoteRestart', 't'))
    assert.deepEqual(answers, [true, true, false])
    assert.ok((await rpc('JobSuperviseList')).includes('t'))
    await rpc('JobSuperviseStop', 't')
    assert.ok(!(await rpc('JobSuperviseList')).includes('t'))
  } finally {
    await runCleanups(cleanups)
  }
})

test('kill -9 of the program ends every session it had', async () => {
  const cleanups = []
  const leftovers = []
  cleanups.push(() => leftovers.forEach((p) => { try { process.kill(p, 'SIGKILL') } catch {} }))
  try {
    const dir = await fakeDir(cleanups)
    const { rpc, events, child } = await start(cleanups, dir, { FAKE_DIR: dir })
    const ids = [await rpc('TermStart', 'claude', 80, 24), await rpc('TermStart', 'claude', 80, 24)]
    for (const id of ids) {
      await rpc('TermAttach', id)
      await until('a prompt', () => dataOf(events, id).includes('prompt> '), ms)
      await rpc('TermWrite', id, 'bg\r')
    }
    const bgs = await until('both grandchildren', () => pidsIn(dir, 'bg').length === 2 && pidsIn(dir, 'bg'), ms)
    const tops = readdirSync(dir).filter((f) => f.startsWith('printed.')).map((f) => Number(f.slice('printed.'.length)))
    leftovers.push(...bgs, ...tops)
    assert.equal(tops.length, 2)
    child.proc.kill('SIGKILL')
    await child.exited
    await until('every session process ended', () => [...bgs, ...tops].every((p) => !alive(p)), ms)
  } finally {
    await runCleanups(cleanups)
  }
})

test('an unattached session ends after 30 s with its exit event', async () => {
  const cleanups = []
  try {
    const dir = await fakeDir(cleanups)
    const { rpc, events } = await start(cleanups, dir, { FAKE_DIR: dir })
    const id = await rpc('TermStart', 'claude', 80, 24)
    const [exit] = await until('the exit event', () => exitOf(events, id).length && exitOf(events, id), 90_000)
    assert.equal(exit.code, 1)
    assert.ok(dataOf(events, id).includes('fake claude ready'), 'the held output is still delivered')
  } finally {
    await runCleanups(cleanups)
  }
})

test('the real Claude Code CLI prints its version through TermRunCommand', async () => {
  const cleanups = []
  try {
    const real = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
    assert.ok(existsSync(real), `${real} is missing: npm ci in tests/e2e/browser installs it`)
    const want = JSON.parse(readFileSync(path.join(path.dirname(real), '..', 'package.json'), 'utf8')).version
    const dir = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-term-real-'))
    cleanups.push(() => rm(dir, { recursive: true, force: true }))
    await symlink(real, path.join(dir, 'claude'))
    const { rpc, events } = await start(cleanups, dir)
    const id = await rpc('TermRunCommand', 'claude --version', '', 80, 24)
    await rpc('TermAttach', id)
    const [exit] = await until('the exit event', () => exitOf(events, id).length && exitOf(events, id), ms)
    assert.deepEqual(exit, { code: 0, error: '' })
    assert.ok(dataOf(events, id).includes(want), dataOf(events, id))
  } finally {
    await runCleanups(cleanups)
  }
})
