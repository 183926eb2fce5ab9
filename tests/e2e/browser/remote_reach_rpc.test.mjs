// Remote reach settings of the real program over /rpc, on throwaway folders: the tunnel status
// before anything is stored, the VPS form's checks, the settings file edge/tunnel.json with its
// secrets sealed, the stored-secret markers, an encrypted key without its passphrase, a domain
// with both services, a file sealed under another user's key set aside by the next save, and the
// white-label end-user mode's refusal.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test remote_reach_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readFile, readdir, stat, writeFile, copyFile } from 'node:fs/promises'
import path from 'node:path'
import { requireProgram, runCLI, runCleanups, shellRPC, startProgram } from './harness.mjs'

const exitMs = 15_000
const lockedText = '当前版本不提供小队长功能。下一步:如需组队共享,请安装 Kavra Deck 标准版'
const password = 'vps-pass-7f3a'

const form = (extra = {}) => ({ host: '203.0.113.10', user: 'root', authMethod: 'password', ...extra })

async function rejects(promise, text) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.message.replace(/^\w+: /, ''), text)
    return true
  })
}

test('remote reach settings over /rpc', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  const first = await startProgram(bin, cleanups)
  const rpc = shellRPC(first.url, first.env.KAVRA_SHELL_TOKEN)
  const edge = path.join(first.env.APPDATA, 'kavra-deck', 'edge')
  const stateFile = path.join(edge, 'tunnel.json')

  // Nothing stored yet.
  const empty = await rpc('TunnelStatus')
  assert.equal(empty.purpose, 'team_door')
  assert.equal(empty.configured, false)
  assert.equal(empty.deployed, false)
  assert.equal(empty.needsRedeploy, false)
  assert.equal(empty.lastError, '')

  // A loopback host is refused at its field and nothing is written.
  await rejects(rpc('TunnelSaveConfig', form({ host: '127.0.0.1', password })),
    'VPS 地址不能是本机或保留地址,请填写云服务器控制台里显示的公网 IP')
  await assert.rejects(stat(edge), { code: 'ENOENT' })

  // A save: trimmed host, default port, the secret kept out of the answer and out of the file.
  const view = await rpc('TunnelSaveConfig', form({ host: ' 203.0.113.10 ', password }))
  assert.equal(view.host, '203.0.113.10')
  assert.equal(view.sshPort, 22)
  assert.equal(view.authMethod, 'password')
  assert.equal(view.hasPassword, true)
  assert.equal(view.password, undefined)
  assert.equal((await stat(edge)).mode & 0o777, 0o700)
  assert.equal((await stat(stateFile)).mode & 0o777, 0o600)
  const text = await readFile(stateFile, 'utf8')
  const file = JSON.parse(text)
  assert.deepEqual(Object.keys(file), ['version', 'config', 'sealed'])
  assert.equal(file.version, 1)
  assert.match(file.sealed, /^sbx1:/)
  assert.ok(!text.includes(password), text)
  // The 40-letter token stands nowhere in clear.
  const { sealed, ...clear } = file
  assert.doesNotMatch(JSON.stringify(clear), /[A-Za-z0-9]{32,}/)
  assert.ok(sealed.length > 40)

  const saved = await rpc('TunnelStatus')
  assert.equal(saved.configured, true)
  assert.equal(saved.publicUrl, 'http://203.0.113.10')
  assert.equal(saved.plaintext, true)
  assert.equal(saved.gatewayUrl, undefined)

  // An empty password keeps the stored one.
  const again = await rpc('TunnelSaveConfig', form())
  assert.equal(again.hasPassword, true)
  assert.equal((await rpc('TunnelGetConfig')).hasPassword, true)

  // An encrypted key without its passphrase: refused, the file as it was.
  const keyDir = path.join(first.tmp, 'keys')
  await mkdir(keyDir)
  const made = await runCLI('ssh-keygen', ['-q', '-t', 'ed25519', '-N', 'key-secret', '-f', path.join(keyDir, 'id')], process.env, keyDir, 30_000)
  assert.equal(made.code, 0, made.stderr)
  const lockedKey = await readFile(path.join(keyDir, 'id'), 'utf8')
  const before = await readFile(stateFile, 'utf8')
  await rejects(rpc('TunnelSaveConfig', form({ authMethod: 'key', privateKey: lockedKey })),
    '私钥无法读取:这是加密私钥,请同时填写私钥口令')
  assert.equal(await readFile(stateFile, 'utf8'), before)

  // A domain with both services: stored normalised, both addresses on HTTPS.
  const domain = await rpc('TunnelSaveConfig', form({ domain: ' Example.COM. ', purpose: 'local_gateway', dualHang: true }))
  assert.equal(domain.domain, 'example.com')
  assert.equal(domain.dualHang, true)
  const dual = await rpc('TunnelStatus')
  assert.equal(dual.publicUrl, 'https://example.com')
  assert.equal(dual.gatewayUrl, 'https://example.com')
  assert.equal(dual.plaintext, false)
  assert.equal(JSON.parse(await readFile(stateFile, 'utf8')).config.domain, 'example.com')

  // The same file under another user's key (its own data folder holds another sealing key).
  assert.deepEqual(await first.child.stop(exitMs), { code: 0, signal: null })
  const foreign = await readFile(stateFile, 'utf8')
  const second = await startProgram(bin, cleanups, {}, 30_000, async ({ dataDir }) => {
    await mkdir(path.join(dataDir, 'edge'), { recursive: true, mode: 0o700 })
    await copyFile(stateFile, path.join(dataDir, 'edge', 'tunnel.json'))
  })
  const rpc2 = shellRPC(second.url, second.env.KAVRA_SHELL_TOKEN)
  const edge2 = path.join(second.env.APPDATA, 'kavra-deck', 'edge')
  const unreadable = await rpc2('TunnelStatus')
  assert.equal(unreadable.lastError, '保存的 VPS 登录凭据无法在这台电脑/这个 Windows 用户下解密')
  assert.equal(unreadable.configured, false)
  const shown = await rpc2('TunnelGetConfig')
  assert.equal(shown.host, '203.0.113.10')
  assert.equal(shown.user, 'root')
  assert.equal(shown.hasPassword, false)
  // The next save keeps the old file aside and clears the message.
  await rpc2('TunnelSaveConfig', form({ password }))
  const names = await readdir(edge2)
  const copies = names.filter((n) => n.startsWith('tunnel.json.corrupt-'))
  assert.equal(copies.length, 1, names.join(', '))
  assert.equal(await readFile(path.join(edge2, copies[0]), 'utf8'), foreign)
  const mended = await rpc2('TunnelStatus')
  assert.equal(mended.lastError, '')
  assert.equal(mended.lastErrorHint, '')
  assert.equal(mended.configured, true)
  assert.notEqual(JSON.parse(await readFile(path.join(edge2, 'tunnel.json'), 'utf8')).sealed, JSON.parse(foreign).sealed)

  // The white-label end-user mode refuses the tunnel.
  const settingsPath = path.join(second.env.APPDATA, 'kavra-deck', 'app-settings.json')
  const settings = JSON.parse(await readFile(settingsPath, 'utf8').catch(() => '{}'))
  await writeFile(settingsPath, JSON.stringify({ ...settings, appMode: 'enduser' }, null, 2))
  await rejects(rpc2('TunnelSaveConfig', form({ password })), lockedText)
  await rejects(rpc2('TunnelGetConfig'), lockedText)
  const locked = await rpc2('TunnelStatus')
  for (const [key, value] of Object.entries(locked)) {
    if (key === 'lastError') assert.equal(value, '当前版本不提供小队长功能')
    else if (key === 'lastErrorHint') assert.equal(value, '如需组队共享,请安装 Kavra Deck 标准版')
    else assert.ok(value === false || value === 0 || value === '', `${key} = ${JSON.stringify(value)} in the locked status`)
  }
  assert.deepEqual(await second.child.stop(exitMs), { code: 0, signal: null })
}
