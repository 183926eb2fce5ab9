// Team packs through the real program's /rpc on a temporary HOME and APPDATA, with stub
// `claude` and `codex` programs first on PATH: a local folder source previewed with its secret
// masked, applied into both tools with a safety snapshot, a stale token and a stale file refused,
// the status after a hand edit, the removal, the ledger that cannot be saved, the update hint and
// the white-label lock; then a git source (a bare repository behind a fake ssh) and a signed
// archive from a loopback server.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test teampack_rpc.test.mjs
import { execFileSync } from 'node:child_process'
import { generateKeyPairSync, sign } from 'node:crypto'
import { existsSync } from 'node:fs'
import { appendFile, chmod, mkdir, readdir, readFile, rename, rm, rmdir, stat, writeFile } from 'node:fs/promises'
import http from 'node:http'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCleanups, shellRPC, until } from './harness.mjs'
import { maskOf, packFiles, secretValue, startWithPack, writePack } from './teampack_fixture.mjs'

const read = (p) => readFile(p, 'utf8')
// Every text inside a JSON value.
const stringsOf = (v) =>
  typeof v === 'string' ? [v] : v && typeof v === 'object' ? Object.values(v).flatMap(stringsOf) : []

// Snapshot ids are stamped to the second: an apply that must leave a snapshot of its own
// starts in a second of its own.
async function nextSecond() {
  const now = Math.floor(Date.now() / 1000)
  await until('the next second', () => Math.floor(Date.now() / 1000) > now, 5_000, 20)
}

test('a folder pack: masked preview, apply, stale refusals, status, removal, ledger failure, updates and the lock', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const { url, env, packDir, dataDir } = await startWithPack(bin, cleanups)
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const home = env.HOME
    const tp = path.join(dataDir, 'teampack')

    const src = await rpc('TeamPackAddSource', 'local', packDir, '', '', '')
    assert.equal(src.kind, 'local')
    assert.equal(src.label, 'team')
    assert.deepEqual((await rpc('TeamPackPackRoles', src.id)).map((r) => r.id), ['dev', 'ops'])
    await rpc('TeamPackSetSourceRoles', src.id, ['dev'])
    assert.deepEqual((await rpc('TeamPackListSecrets', src.id)).map((s) => [s.key, s.state]), [['DOCS_TOKEN', 'missing']])
    await rpc('TeamPackSetSecret', src.id, 'DOCS_TOKEN', secretValue)
    assert.deepEqual((await rpc('TeamPackListSecrets', src.id)).map((s) => [s.key, s.state]), [['DOCS_TOKEN', 'set']])

    // The preview: the secret only as its mask, never plain or JSON-escaped.
    const view = await rpc('TeamPackPreview', src.id, 'en')
    assert.match(view.token, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    assert.equal(view.canApply, true)
    assert.ok(view.items.some((i) => i.kind === 'rule' && i.tool === 'codex' && i.status === 'add'), JSON.stringify(view.items))
    const shown = JSON.stringify(view)
    const escaped = JSON.stringify(secretValue).slice(1, -1)
    for (const text of stringsOf(view)) {
      assert.ok(!text.includes(secretValue) && !text.includes(escaped), `the secret in the clear: ${text}`)
    }
    assert.ok(shown.includes(maskOf(secretValue)), shown)
    const cached = await read(path.join(tp, 'cache', src.id, 'preview.json'))
    assert.ok(!cached.includes(secretValue) && !cached.includes(escaped))
    assert.ok(!existsSync(path.join(home, '.codex')), 'a preview writes no tool file')

    const applied = await rpc('TeamPackApply', view.token, 'en')
    assert.equal(applied.success, true, JSON.stringify(applied))
    assert.equal(applied.title, 'Pack applied; you can remove what it wrote at any time')
    assert.equal(await read(path.join(home, '.claude', 'skills', 'review', 'SKILL.md')), '# review\nRead the diff first.\n')
    assert.equal(await read(path.join(home, '.agents', 'skills', 'review', 'ref', 'list.md')), '- tests pass\n')
    for (const f of [path.join(home, '.claude', 'CLAUDE.md'), path.join(home, '.codex', 'AGENTS.md')]) {
      const text = await read(f)
      assert.match(text, /<!-- kavra-deck:tp-team-kit-style-[0-9a-f]+:start -->/, text)
      assert.match(text, /Use tabs\./)
      assert.match(text, /<!-- kavra-deck:tp-team-kit-culture-[0-9a-f]+:start -->[\s\S]*We ship small changes\./)
    }
    const toml = await read(path.join(home, '.codex', 'config.toml'))
    assert.match(toml, /^\[mcp_servers\.docs\]$/m, toml)
    assert.match(toml, /^\[mcp_servers\.docs\.env\]$/m, toml)
    assert.ok(toml.includes(`DOCS_TOKEN = ${JSON.stringify(secretValue)}`), toml)
    const script = path.join(tp, 'cache', src.id, 'hooks', 'mark.sh')
    const settings = JSON.parse(await read(path.join(home, '.claude', 'settings.json')))
    assert.equal(settings.cleanupPeriodDays, 30, 'the user\'s key stays')
    assert.equal(settings.hooks.UserPromptSubmit[0].hooks[0].command, script, JSON.stringify(settings))
    assert.equal((await stat(script)).mode & 0o777, 0o755)
    const ledger = JSON.parse(await read(path.join(tp, 'ledger.json')))
    assert.equal(ledger.entries.filter((e) => e.sourceId === src.id).length, 12, JSON.stringify(ledger.entries.map((e) => e.path)))
    const snaps = await readdir(path.join(tp, 'snapshots', 'claude'))
    assert.equal(snaps.filter((f) => f.includes('pre-team-pack')).length, 1, snaps.join(' '))
    assert.equal((await stat(path.join(tp, 'snapshots'))).mode & 0o777, 0o700)

    // One token, one apply.
    const again = await rpc('TeamPackApply', view.token, 'en')
    assert.equal(again.stale, true)
    assert.equal(again.title, 'Preview expired, please preview again')

    // A file edited between preview and apply: nothing is written.
    await writePack(packDir, packFiles({ style: 'Use spaces.' }))
    const second = await rpc('TeamPackPreview', src.id, 'en')
    assert.ok(second.token)
    const agents = path.join(home, '.codex', 'AGENTS.md')
    await appendFile(agents, '\nMy own note.\n')
    const claudeBefore = await read(path.join(home, '.claude', 'CLAUDE.md'))
    const stale = await rpc('TeamPackApply', second.token, 'en')
    assert.equal(stale.success, false)
    assert.equal(stale.stale, true)
    assert.equal(stale.title, 'A file changed after the preview; please preview again')
    assert.ok(stale.reason.includes(agents), stale.reason)
    assert.equal(await read(path.join(home, '.claude', 'CLAUDE.md')), claudeBefore)

    // A hand edit shows as "modified", the rest as "delivered".
    await writePack(packDir, packFiles())
    const skill = path.join(home, '.claude', 'skills', 'review', 'SKILL.md')
    await writeFile(skill, '# review\nMy own steps.\n')
    const status = await rpc('TeamPackStatus', '')
    const pack = status.packs.find((p) => p.sourceId === src.id)
    assert.equal(pack.packName, 'Team Kit')
    for (const item of pack.items) assert.equal(item.state, item.path === skill ? 'modified' : 'delivered', JSON.stringify(item))

    // The update check sees a changed folder and writes nothing.
    assert.deepEqual(await rpc('TeamPackCheckUpdates', 'en'), [])
    await writePack(packDir, packFiles({ style: 'Tabs, always.' }))
    const hints = await rpc('TeamPackCheckUpdates', 'en')
    assert.equal(hints.length, 1, JSON.stringify(hints))
    assert.equal(hints[0].message, 'A new version of "team" is available; preview to update.')
    await writePack(packDir, packFiles())

    // The removal takes out only unchanged slots and the folders they leave empty.
    const removal = await rpc('TeamPackPreviewRemove', src.id, 'en')
    assert.equal(removal.plan.description, 'Remove pack Team Kit')
    for (const text of stringsOf(removal)) assert.ok(!text.includes(secretValue) && !text.includes(escaped), text)
    assert.ok(removal.warnings.includes('1 item(s) you changed or that could not be verified will be left as they are.'), JSON.stringify(removal.warnings))
    const removed = await rpc('TeamPackApply', removal.token, 'en')
    assert.equal(removed.success, true, JSON.stringify(removed))
    assert.equal(removed.title, "The pack's contents were removed")
    assert.equal(await read(skill), '# review\nMy own steps.\n', 'the edited file stays')
    assert.ok(!existsSync(path.join(home, '.claude', 'skills', 'review', 'ref')))
    assert.ok(!existsSync(path.join(home, '.agents', 'skills', 'review')))
    assert.ok(!(await read(path.join(home, '.codex', 'config.toml'))).includes('docs'))
    assert.ok(!(await read(agents)).includes('kavra-deck:'), 'the blocks went, the note stayed')
    assert.ok(!JSON.parse(await read(path.join(tp, 'ledger.json'))).entries.some((e) => e.sourceId === src.id), 'no longer tracked')

    // Five safety snapshots of the Claude settings survive six applies.
    for (let i = 0; i < 5; i++) {
      await writePack(packDir, packFiles({ style: `Rule ${i}.` }))
      const v = await rpc('TeamPackPreview', src.id, 'en')
      await nextSecond()
      assert.equal((await rpc('TeamPackApply', v.token, 'en')).success, true)
    }
    const kept = (await readdir(path.join(tp, 'snapshots', 'claude'))).filter((f) => f.includes('pre-team-pack'))
    assert.equal(kept.length, 5, kept.join(' '))

    // A ledger that cannot be saved: the outcome says so and the tool files are as before.
    await writePack(packDir, packFiles({ style: 'Never saved.' }))
    const doomed = await rpc('TeamPackPreview', src.id, 'en')
    const claudeMD = await read(path.join(home, '.claude', 'CLAUDE.md'))
    const ledgerFile = path.join(tp, 'ledger.json')
    await rename(ledgerFile, `${ledgerFile}.keep`)
    await mkdir(ledgerFile)
    const failed = await rpc('TeamPackApply', doomed.token, 'en')
    assert.equal(failed.success, false)
    assert.equal(failed.title, 'Could not save the delivery ledger; the change was undone', JSON.stringify(failed))
    assert.ok(failed.rawError)
    assert.equal(await read(path.join(home, '.claude', 'CLAUDE.md')), claudeMD)
    await rmdir(ledgerFile)
    await rename(`${ledgerFile}.keep`, ledgerFile)

    // The secret never reached the log.
    const log = await read(path.join(dataDir, 'logs', 'deck.log'))
    assert.ok(!log.includes(secretValue) && !log.includes(escaped) && !log.includes('7d41c9e2b3'))

    // The white-label build: sources and roles locked, the preview still there.
    await writeFile(path.join(dataDir, 'app-settings.json'), JSON.stringify({ appMode: 'enduser' }))
    assert.equal(await rpc('TeamPackLocked'), true)
    await assert.rejects(rpc('TeamPackAddSource', 'local', packDir, '', '', ''),
      /白标版本不能新增、移除资料包来源或改角色 \/ sources and roles cannot be changed in a white-label build/)
    await assert.rejects(rpc('TeamPackSetSourceRoles', src.id, []), /sources and roles cannot be changed/)
    const locked = await rpc('TeamPackPreview', src.id, 'en')
    assert.ok(locked.token)
    await rpc('TeamPackCancelPreview', locked.token)
    assert.equal((await rpc('TeamPackApply', locked.token, 'en')).stale, true)
  } finally {
    await runCleanups(cleanups)
  }
})

test('a git source behind ssh and a signed archive from a loopback server', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    let gitRoot = ''
    const { url, env, tmp, packDir } = await startWithPack(bin, cleanups, {
      prepare: async ({ tmp, fakebin, packDir }) => {
        // A fake ssh that runs the requested upload-pack in this test's folder.
        gitRoot = path.join(tmp, 'git')
        await mkdir(path.join(gitRoot, 'srv'), { recursive: true })
        await writeFile(path.join(fakebin, 'ssh'), `#!/bin/sh\nfor last; do :; done\ncd '${gitRoot}' && exec sh -c "$last"\n`)
        await chmod(path.join(fakebin, 'ssh'), 0o755)
        const gitEnv = { PATH: process.env.PATH, HOME: tmp, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null' }
        const git = (cwd, ...args) => execFileSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.invalid', ...args], { cwd, env: gitEnv })
        git(path.join(gitRoot, 'srv'), 'init', '-q', '--bare', '-b', 'main', 'team.git')
        git(path.join(gitRoot, 'srv', 'team.git'), 'config', 'uploadpack.allowFilter', 'true')
        git(packDir, 'init', '-q', '-b', 'main')
        git(packDir, 'add', '-A')
        git(packDir, 'commit', '-q', '-m', 'pack')
        git(packDir, 'push', '-q', path.join(gitRoot, 'srv', 'team.git'), 'main')
      },
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const head = execFileSync('git', ['rev-parse', 'HEAD'], { cwd: packDir }).toString().trim()

    const viaGit = await rpc('TeamPackAddSource', 'git', 'git@host:srv/team.git', 'main', '', '')
    assert.equal(viaGit.label, 'team')
    const gitView = await rpc('TeamPackPreview', viaGit.id, 'en')
    assert.equal(gitView.rev, head)
    assert.equal(gitView.packName, 'Team Kit')
    assert.ok(gitView.items.some((i) => i.kind === 'skill' && i.status === 'add'), JSON.stringify(gitView.items))
    await rpc('TeamPackCancelPreview', gitView.token)

    // The signed archive: a gzip tar of the pack folder and its Ed25519 signature beside it.
    const archive = execFileSync('tar', ['-czf', '-', '-C', path.dirname(packDir), '--exclude=.git', 'team'])
    const { publicKey, privateKey } = generateKeyPairSync('ed25519')
    const pub = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex')
    let signature = sign(null, archive, privateKey).toString('hex')
    const served = []
    const server = http.createServer((req, res) => {
      served.push(req.url)
      if (req.url === '/packs/team.tgz') return res.end(archive)
      if (req.url === '/packs/team.tgz.sig') return res.end(signature)
      res.writeHead(404).end()
    })
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
    cleanups.push(() => new Promise((resolve) => server.close(resolve)))
    const archiveURL = `http://127.0.0.1:${server.address().port}/packs/team.tgz`
    const viaHTTP = await rpc('TeamPackAddSource', 'http', archiveURL, '', pub, 'Signed kit')
    const httpView = await rpc('TeamPackPreview', viaHTTP.id, 'en')
    assert.equal(httpView.packName, 'Team Kit')
    assert.ok(httpView.token)
    assert.ok(served.includes('/packs/team.tgz.sig'), served.join(' '))
    const done = await rpc('TeamPackApply', httpView.token, 'en')
    assert.equal(done.success, true, JSON.stringify(done))
    assert.ok(existsSync(path.join(env.HOME, '.agents', 'skills', 'review', 'SKILL.md')))

    // A signature of other bytes is refused before anything is planned.
    signature = sign(null, Buffer.from('other'), privateKey).toString('hex')
    await assert.rejects(rpc('TeamPackPreview', viaHTTP.id, 'en'), /sig|签名/i)
    await rm(path.join(tmp, 'git'), { recursive: true, force: true })
  } finally {
    await runCleanups(cleanups)
  }
})
