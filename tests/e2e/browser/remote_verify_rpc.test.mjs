// Reachable from outside? The real program's reachability check and Tailscale detection over /rpc,
// run in a network namespace of its own (tests/e2e/remote/in_netns.sh) where 10.200.0.2 on
// loopback plays the VPS's public address and relay.example.test resolves to it: a small server
// there plays the team door (with and without its marker header) and the gateway's /health, an
// HTTPS server shows an untrusted certificate, and a name that does not resolve gives its verdict.
// The frpc stand-in is the tunnel client; a Tailscale stand-in is first on PATH.
//
//   tests/e2e/remote/in_netns.sh env KAVRA_DECK_BIN=<build>/kavra-deck node --test remote_verify_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createServer } from 'node:http'
import { createServer as createTLSServer } from 'node:https'
import { mkdir, mkdtemp, readFile, rm, symlink, unlink, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { fakeTailscale, freePort, gatewayFiles, installClient, markDeployed, sameFolders } from './tunnel_harness.mjs'

const vpsAddress = '10.200.0.2'
const exitMs = 15_000
const waitMs = 60_000

test('reachability and Tailscale over /rpc', { skip: process.env.KAVRA_TEST_NETNS !== '1' && 'needs in_netns.sh' }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

// Plays the VPS on port 80 (or 443 with a certificate): every request is kept, the answer set by the test.
async function fakeVPS(cleanups, { tls = null } = {}) {
  const vps = { seen: [], status: 200, marker: false }
  const handler = (req, res) => {
    vps.seen.push(`${req.method} ${req.url}`)
    const headers = { 'Content-Type': 'application/json' }
    if (vps.marker) headers['X-Engine-Source-Code'] = 'https://example.com/source'
    res.writeHead(vps.status, headers).end('{}')
  }
  const server = tls ? createTLSServer(tls, handler) : createServer(handler)
  await new Promise((resolve, reject) => server.once('error', reject).listen(tls ? 443 : 80, vpsAddress, resolve))
  vps.stop = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve) })
  cleanups.push(() => server.listening && vps.stop())
  return vps
}

async function run(cleanups) {
  const bin = requireProgram()
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-verify-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const tools = path.join(work, 'tools')
  await mkdir(tools)
  await symlink(fakeTailscale, path.join(tools, 'tailscale'))
  const gatewayPort = await freePort()
  let prog
  const started = []
  const start = async () => {
    const earlier = started.at(-1)
    const env = { PATH: `${tools}:${process.env.PATH}`, ...(earlier ? sameFolders(earlier.env) : {}) }
    prog = await startProgram(bin, cleanups, env, 30_000, earlier ? null : ({ dataDir }) => gatewayFiles(dataDir, gatewayPort))
    started.push(prog)
    prog.rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
    await until('the gateway', async () => (await fetch(`http://127.0.0.1:${gatewayPort}/health`)).ok, waitMs)
    return prog.rpc
  }
  const restart = async (mark) => {
    assert.deepEqual(await prog.child.stop(exitMs), { code: 0, signal: null })
    if (mark) await markDeployed(dataDir(), mark)
    return start()
  }
  const dataDir = () => path.join(started[0].env.APPDATA, 'kavra-deck')
  const form = (extra = {}) => ({ host: vpsAddress, user: 'root', authMethod: 'password', password: 'vps-pass-2468', ...extra })
  const vps = await fakeVPS(cleanups)

  // Not deployed: the verdict says so and nothing is asked of the VPS.
  let rpc = await start()
  await rpc('TunnelSaveConfig', form({ purpose: 'local_gateway' }))
  const none = await rpc('TunnelVerify')
  assert.equal(none.message, '还没有把中继部署到 VPS')
  assert.equal(none.hint, '填好 VPS 信息后点「预览部署脚本」并完成部署')
  assert.equal(none.statusCode, 0)
  assert.deepEqual(vps.seen, [])

  // Deployed for the gateway; the stand-in client installed.
  await installClient(dataDir())
  rpc = await restart('local_gateway')
  // After a host change the VPS still has the old settings.
  await rpc('TunnelSaveConfig', form({ purpose: 'local_gateway', host: '10.200.0.3', password: '' }))
  const moved = await rpc('TunnelVerify')
  assert.equal(moved.message, 'VPS 地址或域名改过了,VPS 上还是旧配置')
  assert.equal(moved.hint, '点「部署到 VPS」重新部署一次')
  assert.deepEqual(vps.seen, [])
  await rpc('TunnelSaveConfig', form({ purpose: 'local_gateway', password: '' }))

  // The gateway running on loopback, the client connected: the outside reaches /health.
  assert.equal(await rpc('TunnelStart'), null)
  assert.equal((await rpc('TunnelStatus')).connected, true)
  const ok = await rpc('TunnelVerify')
  assert.deepEqual(vps.seen, ['GET /health'])
  assert.equal(ok.reachable, true, JSON.stringify(ok))
  assert.equal(ok.statusCode, 200)
  assert.equal(ok.purpose, 'local_gateway')
  assert.equal(ok.processRunning, true)
  assert.equal(ok.localReady, true)
  assert.equal(ok.message, '外部客户端可以访问:http://10.200.0.2')
  assert.equal(ok.hint, '当前是明文 http,密钥可能被窃听;建议配域名改用 https')
  assert.ok(ok.latencyMs >= 0)

  // The VPS not listening: refused, with the port to open.
  await vps.stop()
  const refused = await rpc('TunnelVerify')
  assert.equal(refused.reachable, false)
  assert.equal(refused.statusCode, 0)
  assert.equal(refused.message, 'VPS 拒绝了连接')
  assert.equal(refused.hint, '确认部署成功,并在云厂商安全组放行 TCP 80')

  // An HTTPS address whose certificate the system does not trust.
  const key = path.join(work, 'relay.key')
  const cert = path.join(work, 'relay.crt')
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=relay.example.test', '-addext', 'subjectAltName=DNS:relay.example.test'],
  { encoding: 'utf8' })
  assert.equal(made.status, 0, made.stderr)
  const tlsVPS = await fakeVPS(cleanups, { tls: { key: await readFile(key), cert: await readFile(cert) } })
  await rpc('TunnelStop')
  await rpc('TunnelSaveConfig', form({ purpose: 'local_gateway', domain: 'relay.example.test', password: '' }))
  rpc = await restart('local_gateway')
  assert.equal(await rpc('TunnelStart'), null)
  const untrusted = await rpc('TunnelVerify')
  assert.equal(untrusted.publicUrl, 'https://relay.example.test')
  assert.equal(untrusted.message, 'HTTPS 证书还没就绪', JSON.stringify(untrusted))
  assert.equal(untrusted.hint, 'Caddy 首次申请证书约需 1~2 分钟,且要求域名已解析到 VPS、TCP 80/443 已放行;稍后再检测')
  assert.deepEqual(tlsVPS.seen, [])

  // A name that does not resolve.
  await rpc('TunnelStop')
  await rpc('TunnelSaveConfig', form({ purpose: 'local_gateway', domain: 'nowhere.example.test', password: '' }))
  rpc = await restart('local_gateway')
  assert.equal(await rpc('TunnelStart'), null)
  const unresolved = await rpc('TunnelVerify')
  assert.equal(unresolved.message, '域名 nowhere.example.test 解析失败', JSON.stringify(unresolved))
  assert.equal(unresolved.hint, '到域名服务商把它的 A 记录指向 VPS 的公网 IP,生效通常需要几分钟')

  // The front door with the tunnel stopped: the probe still goes out and its status is told.
  const door = await fakeVPS(cleanups)
  await rpc('TunnelStop')
  await rpc('TunnelSaveConfig', form({ purpose: 'team_door', password: '' }))
  rpc = await restart('team_door')
  const stopped = await rpc('TunnelVerify')
  assert.equal(stopped.message, '隧道没有运行')
  assert.equal(stopped.hint, '点「启动隧道」')
  assert.equal(stopped.statusCode, 200)
  assert.equal(stopped.purpose, 'team_door')
  assert.equal(stopped.localReady, false)
  assert.deepEqual(door.seen, ['GET /status'])

  // Tailscale through the stand-in first on PATH.
  const ts = await rpc('TailnetStatus')
  assert.equal(ts.installed, true)
  assert.equal(ts.running, true)
  assert.equal(ts.backendState, 'Running')
  assert.equal(ts.cliPath, path.join(tools, 'tailscale'))
  assert.equal(ts.version, '1.80.2')
  assert.equal(ts.self.dnsName, 'deck-box.tail1234.ts.net')
  assert.equal(ts.peers.length, 1)
  assert.equal(ts.peers[0].hostName, 'member-laptop')
  assert.deepEqual(ts.notes, ['cli:path'])
  assert.equal(ts.degraded, false)
  assert.equal(await rpc('TailnetSelfIPv4'), '100.101.102.103')
  assert.deepEqual(await rpc('TailnetRefresh').then((r) => r.peers.length), 1)
  const detected = await rpc('TailnetDetect')
  assert.equal(detected.installed, true)
  assert.equal(detected.self, undefined)

  // The status failing: only this machine's address, from ip -4.
  await writeFile(path.join(prog.env.HOME, 'fake-tailscale.json'), JSON.stringify({ status: 'fail' }))
  // The status command and the ip -4 fallback share 5 s; on a loaded machine the fallback can be
  // cut off, and the next refresh gets it.
  let failing
  await until('the fallback address', async () => (failing = await rpc('TailnetStatus')).backendState === 'Unknown', 60_000)
    .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(failing)}`))
  assert.equal(failing.degraded, true)
  assert.equal(failing.running, true)
  assert.equal(failing.self.hostName, 'self')
  assert.deepEqual(failing.self.tailscaleIPs, ['100.101.102.103'])
  assert.deepEqual(failing.notes, ['cli:path', 'status --json 失败;若刚登录请稍后刷新,或检查控制面网络',
    '仅拿到本机 Tailscale IPv4,peer 列表不可用'])
  assert.equal(failing.peers, undefined)

  // No Tailscale at all.
  await unlink(path.join(tools, 'tailscale'))
  const absent = await rpc('TailnetStatus')
  assert.equal(absent.installed, false)
  assert.deepEqual(absent.notes, ['未检测到 Tailscale 客户端;请自行安装官方客户端后再刷新'])
  await assert.rejects(rpc('TailnetSelfIPv4'), /未检测到 Tailscale。下一步:自行安装并登录官方客户端后再选「Tailscale 组网」/)

  // The white-label end-user mode: the locked report.
  const settingsPath = path.join(dataDir(), 'app-settings.json')
  const settings = JSON.parse(await readFile(settingsPath, 'utf8').catch(() => '{}'))
  await writeFile(settingsPath, JSON.stringify({ ...settings, appMode: 'enduser' }, null, 2))
  const locked = await rpc('TailnetStatus')
  assert.equal(locked.locked, true)
  assert.equal(locked.installed, false)
  assert.deepEqual(locked.notes, ['白标模式下不提供设备组网功能'])
  await assert.rejects(rpc('TailnetSelfIPv4'), /白标模式下不提供设备组网功能/)
  await assert.rejects(rpc('TunnelVerify'), /当前版本不提供小队长功能/)
  assert.deepEqual(await prog.child.stop(exitMs), { code: 0, signal: null })
}
