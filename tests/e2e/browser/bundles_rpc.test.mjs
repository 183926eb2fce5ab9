// Share bundles over the web shell's /rpc on temporary folders, with USER set to a test name:
// the export with its redactions, escaped markers and link; the validation texts; the risk of
// incoming servers; saving to the file the save dialog names, a cancelled dialog, and opening
// the saved file again.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test bundles_rpc.test.mjs
import { readFile, stat, writeFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { gunzipSync } from 'node:zlib'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'

const user = 'quillfeather'

const exportBundle = {
  name: 'Team kit',
  description: 'Mirror at https://bob:s3cret@git.example.com/team',
  items: [
    {
      type: 'mcp',
      name: 'db tools',
      server: { command: 'npx', args: ['-y', 'db-mcp', '--token', 'tok-9f2e', '-e', 'DB_PASSWORD=pw1'], env: { API_KEY: 'k-123' } },
    },
    { type: 'prompt', name: 'Greeting', content: `Ask ${user} or write to ${user}@example.org` },
  ],
}

function payloadOf(link) {
  const data = new URL(link).searchParams.get('data')
  const bytes = Buffer.from(data, 'base64url')
  return bytes[0] === 0x1f && bytes[1] === 0x8b ? gunzipSync(bytes) : bytes
}

test('share bundles over /rpc: export, validation, risk, save and open', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

// The smallest valid bundle, padded to the size limit where one is needed.
const small = JSON.stringify({ v: 1, kind: 'kavra-deck-bundle', name: 'n', items: [{ type: 'prompt', name: 'p', content: 'c' }] })

async function run(cleanups) {
  const bin = requireProgram()
  let saved = ''
  let exactFile = ''
  let bigFile = ''
  const { url, env } = await startProgram(bin, cleanups, { USER: user, USERNAME: '' }, 30_000, async ({ tmp, env: e }) => {
    saved = path.join(tmp, 'out', 'kit.kavrabundle')
    exactFile = path.join(tmp, 'exact.json')
    bigFile = path.join(tmp, 'big.kavrabundle')
    const dialogs = path.join(tmp, 'dialogs.json')
    // save -> the path; save -> cancelled; open -> the saved file; open -> cancelled; then the
    // two files at the size limit and one byte past it.
    await writeFile(dialogs, JSON.stringify([saved, null, saved, null, exactFile, bigFile]))
    e.KAVRA_SHELL_DIALOGS = dialogs
  })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const terms = await rpc('BundleIdentityTerms')
  assert.ok(terms.usernames.includes(user), JSON.stringify(terms))
  assert.ok(Array.isArray(terms.hostnames))

  // 1. The export.
  const ex = await rpc('BundlePrepareExport', exportBundle)
  assert.deepEqual(ex.redactions, [
    { item: -1, field: 'description', reason: 'url-credentials' },
    { item: 0, field: 'server.args', reason: 'arg-secret' },
    { item: 0, field: 'server.env.API_KEY', reason: 'secret-key' },
    { item: 1, field: 'content', reason: 'email' },
    { item: 1, field: 'content', reason: 'username' },
  ])
  assert.equal(ex.bundle.v, 1)
  assert.equal(ex.bundle.kind, 'kavra-deck-bundle')
  assert.match(ex.bundle.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/)
  assert.equal(ex.bundle.description, 'Mirror at https://git.example.com/team')
  assert.deepEqual(ex.bundle.items[0].server.args, ['-y', 'db-mcp', '--token', '<redacted>', '-e', 'DB_PASSWORD=<redacted>'])
  assert.deepEqual(ex.bundle.items[0].server.env, { API_KEY: '<redacted>' })
  assert.equal(ex.bundle.items[1].content, 'Ask <user> or write to <email>')
  assert.ok(ex.json.includes('\\u003credacted\\u003e'), ex.json)
  assert.ok(ex.json.includes('Ask \\u003cuser\\u003e or write to \\u003cemail\\u003e'))
  assert.ok(!ex.json.includes('<redacted>'))
  assert.ok(ex.json.startsWith('{\n  "v": 1,\n  "kind": "kavra-deck-bundle",'))
  assert.ok(!ex.json.endsWith('\n'))
  assert.equal(ex.linkChars, ex.link.length)
  assert.equal(ex.fitsLink, true)
  assert.equal(ex.fitsQR, true)
  assert.ok(ex.link.startsWith('deck://import?data=') && ex.link.endsWith('&type=bundle'), ex.link)
  const payload = payloadOf(ex.link)
  assert.equal(ex.compressed, payload.length !== Buffer.from(new URL(ex.link).searchParams.get('data'), 'base64url').length)
  assert.equal(payload.length, ex.jsonBytes)
  assert.deepEqual(JSON.parse(payload.toString('utf8')), ex.bundle)
  assert.deepEqual(JSON.parse(ex.json), ex.bundle)

  // 2. Validation texts.
  const exactText = small + ' '.repeat(262144 - small.length)
  assert.equal((await rpc('BundleInspect', exactText)).bundle.name, 'n')
  await assert.rejects(rpc('BundleInspect', exactText + ' '), { message: 'BundleInspect: bundle: document larger than 262144 bytes' })
  await assert.rejects(
    rpc('BundlePrepareExport', { name: 'a', items: [{ type: 'artifact', name: 'x', kind: 'instructions', content: 'c', paths: [{ tool: 'claude', path: '~/../x' }] }] }),
    { message: 'BundlePrepareExport: bundle: items[0].paths[0] must be a home-relative path like ~/.claude/CLAUDE.md' },
  )
  const withCompat = await rpc('BundleInspect', JSON.stringify({ ...JSON.parse(small), compat: { tools: { Claude: '>=1.0', codex: '>= 0.5' } } }))
  assert.deepEqual(withCompat.warnings, ['ignored unrecognized compatibility entry "Claude"'])
  assert.deepEqual(withCompat.bundle.compat, { tools: { codex: '>= 0.5' } })
  assert.deepEqual((await rpc('BundleInspect', small)).warnings, [])

  // 3. Risk of incoming servers.
  const incoming = {
    v: 1, kind: 'kavra-deck-bundle', name: 'servers',
    items: [
      { type: 'mcp', name: 'shell', server: { type: 'stdio', command: 'C:\\Program Files\\Git\\bin\\BASH.EXE', args: ['-c', 'serve'] } },
      { type: 'mcp', name: 'runner', server: { command: 'npx', args: ['-y', 'some-mcp'] } },
      { type: 'mcp', name: 'lan', server: { type: 'http', url: 'http://192.168.1.5:8080/mcp' } },
      { type: 'mcp', name: 'gh', server: { command: 'docker', args: ['run', 'gh-mcp'], env: { GITHUB_TOKEN: 'abc123' } } },
    ],
  }
  const seen = await rpc('BundleInspect', JSON.stringify(incoming))
  assert.deepEqual(seen.risks, [
    { level: 'high', codes: ['runs-command', 'shell-command'] },
    { level: 'medium', codes: ['runs-command', 'downloads-package'] },
    { level: 'medium', codes: ['network', 'plain-http'] },
    { level: 'medium', codes: ['runs-command', 'redacted'] },
  ])
  assert.equal(seen.bundle.items[3].server.env.GITHUB_TOKEN, '<redacted>')
  assert.deepEqual(seen.redactions, [{ item: 3, field: 'server.env.GITHUB_TOKEN', reason: 'secret-key' }])

  // 4. The file form.
  assert.equal(await rpc('BundleSaveFile', exportBundle), saved)
  const text = await readFile(saved, 'utf8')
  const written = JSON.parse(text)
  assert.equal(written.items[1].content, 'Ask <user> or write to <email>')
  assert.ok(text.startsWith('{\n  "v": 1,') && text.includes('\\u003cemail\\u003e') && !text.endsWith('\n'))
  assert.equal((await stat(saved)).mode & 0o777, 0o644)
  const before = (await stat(saved)).mtimeMs
  assert.equal(await rpc('BundleSaveFile', { ...exportBundle, name: 'Other' }), '')
  assert.equal((await stat(saved)).mtimeMs, before, 'a cancelled dialog writes nothing')
  assert.ok(!existsSync(path.join(path.dirname(saved), 'Other.kavrabundle')))
  const opened = await rpc('BundleOpenFile')
  assert.deepEqual(opened.bundle, written)
  assert.deepEqual(opened.risks, [{ level: 'medium', codes: ['runs-command', 'downloads-package'] }, { level: 'low', codes: [] }])
  assert.equal(await rpc('BundleOpenFile'), null)
  const exact = small + ' '.repeat(262144 - small.length)
  await writeFile(exactFile, exact)
  await writeFile(bigFile, exact + ' ')
  assert.equal((await rpc('BundleOpenFile')).bundle.name, 'n')
  await assert.rejects(rpc('BundleOpenFile'), { message: 'BundleOpenFile: bundle: document larger than 262144 bytes' })
}
