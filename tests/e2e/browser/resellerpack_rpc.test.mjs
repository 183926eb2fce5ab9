// Reseller pack publishing through the real program's /rpc on a temporary HOME and APPDATA,
// against the loopback fake hub: the mode refusal with nothing sent, the signing key made once,
// the preview's counts, risk lines and blocked lines, publishing (the body, the signature checked
// by openssl, the same bytes after the files' times change, the hub's digest checked, 400 and
// 401), the hub's current pack, and a member installation fetching the published pack.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test resellerpack_rpc.test.mjs
import { execFileSync } from 'node:child_process'
import { generateKeyPairSync } from 'node:crypto'
import { mkdir, readFile, readdir, stat, symlink, writeFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { requireProgram, runCleanups, shellRPC } from './harness.mjs'
import { adminToken, modeRefusal, resellerPack, slug, startReseller, writeTree } from './resellerpack_fixture.mjs'

const packRequests = async (hub) => (await hub.requests()).filter((r) => r.path.includes('teampack'))

async function filesBelow(dir) {
  const out = []
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name)
    if (e.isDirectory()) out.push(...(await filesBelow(p)))
    else out.push(p)
  }
  return out
}

// openssl's own check of a raw Ed25519 signature over the exact bytes.
function opensslVerifies(dir, pubHex, blob, sigHex) {
  const der = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(pubHex, 'hex')])
  const pem = `-----BEGIN PUBLIC KEY-----\n${der.toString('base64')}\n-----END PUBLIC KEY-----\n`
  return Promise.all([
    writeFile(path.join(dir, 'pub.pem'), pem),
    writeFile(path.join(dir, 'pack.tgz'), blob),
    writeFile(path.join(dir, 'pack.sig'), Buffer.from(sigHex, 'hex')),
  ]).then(() => {
    try {
      execFileSync('openssl', ['pkeyutl', '-verify', '-pubin', '-inkey', 'pub.pem', '-rawin', '-in', 'pack.tgz',
        '-sigfile', 'pack.sig'], { cwd: dir, stdio: 'pipe' })
      return true
    } catch {
      return false
    }
  })
}

test('reseller pack publishing over /rpc against the fake hub', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const { url, env, hub, packDir, dataDir, tmp } = await startReseller(bin, cleanups)
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    await rpc('SaveHubEndpoint', hub.url, adminToken, slug, 'Beta')

    // 1. Outside the reseller mode every method refuses and the hub hears nothing.
    const calls = [['ResellerPackKeyInfo'], ['ResellerPackGenerateKey'], ['ResellerPackPreview', packDir],
      ['ResellerPackPublish', packDir, ''], ['ResellerPackRemote']]
    for (const [method, ...args] of calls) {
      await assert.rejects(rpc(method, ...args), { message: `${method}: ${modeRefusal}` })
    }
    assert.deepEqual(await packRequests(hub), [])
    assert.ok(!existsSync(path.join(dataDir, 'resellerpack')))

    await rpc('SetAppMode', 'reseller')
    // 2. Before any publish the hub holds nothing for the tenant.
    assert.deepEqual(await rpc('ResellerPackRemote'), { published: false })
    assert.equal((await rpc('ResellerPackKeyInfo')).exists, false)

    // 3. The key: made once, 0600, sealed; a second call is refused and the file stays.
    const key = await rpc('ResellerPackGenerateKey')
    assert.equal(key.exists, true)
    assert.match(key.pubKeyHex, /^[0-9a-f]{64}$/)
    const keyFile = path.join(dataDir, 'resellerpack', 'key.json')
    assert.equal((await stat(keyFile)).mode & 0o777, 0o600)
    const keyText = await readFile(keyFile, 'utf8')
    const stored = JSON.parse(keyText)
    assert.deepEqual(Object.keys(stored), ['pubHex', 'privSealed', 'createdAt'])
    assert.equal(stored.pubHex, key.pubKeyHex)
    assert.ok(stored.privSealed.startsWith('sbx1:'))
    await assert.rejects(rpc('ResellerPackGenerateKey'), /ResellerPackGenerateKey: resellerpack: 本机已有签名密钥/)
    assert.equal(await readFile(keyFile, 'utf8'), keyText)
    assert.deepEqual(await rpc('ResellerPackKeyInfo'), key)

    // 4. The preview: counts, the two count lines first, then the risk report's lines.
    const view = await rpc('ResellerPackPreview', packDir)
    assert.equal(view.name, 'Reseller Kit')
    assert.equal(view.version, '1.2.0')
    assert.equal(view.files, Object.keys(resellerPack).length)
    assert.deepEqual(view.resources, { skills: 1, rules: 1, agents: 0, mcp: 1, hooks: 1, env: 2 })
    assert.equal(view.risks[0], '声明了 2 个密钥槽:终端用户需要在自己机器上填写个人密钥,资料包里不会带任何密钥值。')
    assert.equal(view.risks[1], '含 1 个 MCP 服务:终端应用后会写入其已装工具的配置,如需密钥请在密钥槽里声明。')
    assert.ok(view.risks.some((l) => l.startsWith('[高风险] docs:')), view.risks.join('\n'))
    assert.ok(view.risks.some((l) => l.startsWith('[提示] mark:')), view.risks.join('\n'))
    assert.equal(view.blocked, undefined)

    // Folders the hub must never get: each gives its blocked line and no archive.
    const unsafe = '目录里含有不安全的内容(符号链接、.git 目录或特殊文件)。请导出一份干净副本再发布。详情:'
    const blockedCases = [
      ['clash', async (d) => writeFile(path.join(d, 'rules', 'web', 'Style.md'), 'x\n'),
        '路径只有大小写不同,终端会拒绝这样的包:rules/web/Style.md / rules/web/style.md。请重命名其中一个。'],
      ['git', async (d) => writeTree(d, { '.git/HEAD': 'ref: refs/heads/main\n' }), unsafe],
      ['link', async (d) => symlink('/etc/hostname', path.join(d, 'rules', 'web', 'link.md')), unsafe],
      ['many', async (d) => writeTree(d, Object.fromEntries(Array.from({ length: 2001 - Object.keys(resellerPack).length },
        (_, i) => [`docs/f${i}.md`, 'x']))),
      '目录超过资料包体积或文件数上限(2000 个文件 / 单文件 1 MiB / 总计 8 MiB)。请删减内容。详情:'],
    ]
    for (const [name, prepare, want] of blockedCases) {
      const d = path.join(tmp, 'blocked', name)
      await writeTree(d, resellerPack)
      await prepare(d)
      const v = await rpc('ResellerPackPreview', d)
      assert.ok(v.blocked?.[0]?.startsWith(want), `${name}: ${JSON.stringify(v.blocked)}`)
      await assert.rejects(rpc('ResellerPackPublish', d, ''),
        { message: `ResellerPackPublish: 资料包没有通过校验,未发布;请先在预览里修正阻断项。首条原因:${v.blocked[0]}` })
    }
    assert.deepEqual((await packRequests(hub)).filter((r) => r.method === 'PUT'), [])

    // 5. Publish: the body carries the version, the archive and its signature.
    await hub.clear()
    const packUrl = `${hub.url}/api/v2/${slug}/deck/teampack`
    const published = await rpc('ResellerPackPublish', packDir, '')
    assert.equal(published.version, '1.2.0')
    assert.equal(published.packUrl, packUrl)
    let puts = (await packRequests(hub)).filter((r) => r.method === 'PUT')
    assert.equal(puts.length, 1)
    assert.equal(puts[0].path, `/api/v2/admin/tenants/${slug}/deck-teampack`)
    assert.equal(puts[0].authorization, adminToken)
    const body = JSON.parse(puts[0].body)
    assert.deepEqual(Object.keys(body).sort(), ['blob_base64', 'sig_hex', 'version'])
    assert.equal(body.version, '1.2.0')
    const blob = Buffer.from(body.blob_base64, 'base64')
    assert.match(body.sig_hex, /^[0-9a-f]{128}$/)
    assert.equal(published.size, blob.length)
    const work = path.join(tmp, 'verify')
    await mkdir(work)
    assert.equal(await opensslVerifies(work, key.pubKeyHex, blob, body.sig_hex), true)
    assert.equal(await opensslVerifies(work, key.pubKeyHex, Buffer.concat([blob, Buffer.from('x')]), body.sig_hex), false)
    // GNU tar reads it: folders first in byte order, owners 0, the epoch as the time.
    await writeFile(path.join(work, 'pack.tgz'), blob)
    const listing = execFileSync('tar', ['-tvzf', path.join(work, 'pack.tgz'), '--numeric-owner']).toString()
    assert.match(listing, /^drwxr-xr-x 0\/0\s+0 1970-01-01 00:00 env\/$/m, listing)
    assert.match(listing, /^-rw-r--r-- 0\/0\s+\d+ 1970-01-01 00:00 hooks\/mark\.sh$/m, listing)

    // The same files with other times give the same bytes.
    for (const f of await filesBelow(packDir)) execFileSync('touch', ['-d', '2001-02-03 04:05:06', f])
    await hub.clear()
    const republished = await rpc('ResellerPackPublish', packDir, '2.0.0-rc.1')
    assert.equal(republished.version, '2.0.0-rc.1')
    puts = (await packRequests(hub)).filter((r) => r.method === 'PUT')
    assert.equal(JSON.parse(puts[0].body).blob_base64, body.blob_base64)
    assert.equal(republished.sha256, published.sha256)

    // The hub's digest: upper case in quotes passes, another one is reported.
    const digest = published.sha256
    await hub.mode({ pack_sha256: `"${digest.toUpperCase()}"` })
    assert.equal((await rpc('ResellerPackPublish', packDir, '')).sha256, `"${digest.toUpperCase()}"`)
    await hub.mode({ pack_sha256: 'ab'.repeat(32) })
    await assert.rejects(rpc('ResellerPackPublish', packDir, ''),
      { message: 'ResellerPackPublish: 已上传,但 Hub 回传的校验值与本地不一致,线上内容可能不完整。请重新发布一次' })
    await hub.mode({ pack_sha256: '', pack_status: 400 })
    await assert.rejects(rpc('ResellerPackPublish', packDir, ''),
      { message: 'ResellerPackPublish: Hub 拒绝了这份资料包,请按原因修正后重新发布: hub admin: version already published (HTTP 400)' })
    await hub.mode({ pack_status: 0, fail: '401' })
    await assert.rejects(rpc('ResellerPackPublish', packDir, ''),
      /^Error: ResellerPackPublish: Hub 管理员令牌无效或已过期,请到经销商设置里更新令牌后重试: .*HTTP 401/)
    await hub.mode({ fail: '' })
    await assert.rejects(rpc('ResellerPackPublish', packDir, 'a b'),
      { message: 'ResellerPackPublish: 版本号只能含字母、数字和 . _ + -(1-64 位),当前填写的是 "a b";请改写后再发布' })
    assert.equal((await rpc('ResellerPackPublish', packDir, '')).version, '1.2.0')

    // 6. The hub's current pack.
    const remote = await rpc('ResellerPackRemote')
    assert.equal(remote.published, true)
    assert.equal(remote.version, '1.2.0')
    assert.equal(remote.sha256, digest)
    assert.equal(remote.size, blob.length)

    // 7. A member installation fetches the pack and its signature from the hub and lists its roles.
    await hub.clear()
    const member = await rpc('TeamPackAddSource', 'http', packUrl, '', key.pubKeyHex, '')
    assert.deepEqual((await rpc('TeamPackPackRoles', member.id)).map((r) => r.id), ['dev', 'ops'])
    const fetched = (await hub.requests()).map((r) => `${r.method} ${r.path}`)
    assert.ok(fetched.includes(`GET /api/v2/${slug}/deck/teampack`), fetched.join(' '))
    assert.ok(fetched.includes(`GET /api/v2/${slug}/deck/teampack.sig`), fetched.join(' '))
    // Registered with another key, the same pack is refused.
    await rpc('TeamPackRemoveSource', member.id)
    const other = generateKeyPairSync('ed25519').publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex')
    const stranger = await rpc('TeamPackAddSource', 'http', packUrl, '', other, '')
    await assert.rejects(rpc('TeamPackPackRoles', stranger.id), /teampack source: 签名无效/)
  } finally {
    await runCleanups(cleanups)
  }
})
