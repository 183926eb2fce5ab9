// The relay deployed to the user's own server through /rpc and /events of the real program, against
// a sandboxed VPS on this machine (tests/e2e/remote/in_netns.sh, then vps_sandbox.sh): Debian's sshd
// on 10.200.0.2, /etc an overlay whose trust bundle holds a test CA, /opt, /run, /var/lib empty
// tmpfs, systemctl and journalctl stand-ins, and the frps archive (the fake_frps.py stand-in) served
// over HTTPS from 10.200.0.3. The deploy script runs for real there: preview, the host-key pin, the
// seven steps, the files on the "server", a changed host key, a login without root or sudo, a refused
// login, an archive that does not match its pin, and a second run that skips the download.
//
//   tests/e2e/remote/in_netns.sh env KAVRA_DECK_BIN=<build>/kavra-deck node --test remote_deploy_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile, stat } from 'node:fs/promises'
import path from 'node:path'
import { listenEvents, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { sh, startSandbox, vpsAddress as vps } from './vps_sandbox.mjs'

const waitMs = 120_000
const masked = '<已打码:部署时自动填入>'

test('deployment to a sandboxed VPS over /rpc', { skip: process.env.KAVRA_TEST_NETNS !== '1' && 'needs in_netns.sh' }, async () => {
  assert.equal(process.getuid(), 0, 'the sandboxed VPS needs root in its own namespaces (in_netns.sh)')
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const box = await startSandbox(cleanups)
  const { release } = box
  let sshd = box.sshd
  const prog = await startProgram(requireProgram(), cleanups, box.env)
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const events = await listenEvents(prog.url, prog.env.KAVRA_SHELL_TOKEN, cleanups)
  // Events go out once a page says it is ready; this test is the page.
  await fetch(`${new URL(prog.url).origin}/emit`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${prog.env.KAVRA_SHELL_TOKEN}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ event: 'frontend:ready' }),
  })
  const fails = async (method, ...args) => {
    try {
      await rpc(method, ...args)
    } catch (e) {
      return e.message.slice(method.length + 2)
    }
    assert.fail(`${method} did not fail`)
  }
  // One deployment's events: the steps and its single done event.
  const deploy = async () => {
    const from = events.text.length
    await rpc('TunnelDeploy')
    await until('tunnel:deploy:done', () => events.text.slice(from).includes('tunnel:deploy:done'), waitMs)
      .catch(async (e) => { throw new Error(`${e.message}\nstatus: ${JSON.stringify(await rpc('TunnelStatus'))}\nevents: ${events.text.slice(from).slice(-3000)}`) })
    // SSE blocks: "event: <name>" then "data: <json>".
    const blocks = events.text.slice(from).split('\n\n').map((b) => {
      const name = /^event: ?(.*)$/m.exec(b)?.[1]
      const data = /^data: ?(.*)$/m.exec(b)?.[1]
      return { name, data: data ? JSON.parse(data) : null }
    })
    const steps = blocks.filter((e) => e.name === 'tunnel:deploy:step').map((e) => e.data)
    const done = blocks.filter((e) => e.name === 'tunnel:deploy:done').map((e) => e.data)
    assert.equal(done.length, 1, 'exactly one done event')
    return { steps, done: done[0] }
  }

  const key = await sshd.privateKey()
  await rpc('TunnelSaveConfig', { purpose: 'team_door', host: vps, sshPort: sshd.port, user: 'root', authMethod: 'key', privateKey: key })
  const pv = await rpc('TunnelDeployPreview')
  assert.equal(pv.hostKey.state, 'new')
  assert.equal(pv.hostKey.fingerprint, sshd.fingerprint())
  assert.equal(pv.hostKey.keyType, 'ssh-ed25519')
  assert.deepEqual(pv.steps.map((s) => s.id), ['connect', 'preflight', 'install-frps', 'write-config', 'frps-service', 'firewall', 'verify'])
  assert.deepEqual(pv.ports, [7000, 80])
  assert.ok(pv.warnings[0].startsWith('没有域名:对外地址是明文 http'))
  assert.equal(pv.warnings[1], '请在云厂商控制台的安全组放行 TCP 7000、80。')
  assert.ok(pv.script.includes(`token = "${masked}"`), pv.script)
  assert.ok(!pv.script.includes('PRIVATE KEY'), 'a private key is in the preview')

  assert.equal(await fails('TunnelDeploy'), '还没有确认 VPS 的主机指纹。下一步:先点「预览部署脚本」,核对并确认指纹后再部署')
  await rpc('TunnelConfirmHostKey', pv.hostKey.fingerprint)

  const first = await deploy()
  const ids = pv.steps.map((s) => s.id)
  for (const id of ids) {
    const mine = first.steps.filter((s) => s.id === id).map((s) => s.status)
    assert.deepEqual(mine, ['running', 'ok'], `${id}: ${JSON.stringify(first.steps.filter((s) => s.id === id))}`)
  }
  assert.equal(first.steps.find((s) => s.id === 'connect' && s.status === 'ok').detail, `主机指纹一致:${pv.hostKey.fingerprint}`)
  assert.equal(first.done.ok, true, JSON.stringify(first.done))
  assert.equal(first.done.publicUrl, `http://${vps}`)
  const toml = await readFile('/etc/kavra-frp/frps.toml', 'utf8')
  assert.equal((await stat('/etc/kavra-frp/frps.toml')).mode & 0o777, 0o600)
  assert.match(toml, /bindPort = 7000/)
  assert.match(toml, /vhostHTTPPort = 80/)
  const state = JSON.parse(await readFile(path.join(prog.env.APPDATA, 'kavra-deck', 'edge', 'tunnel.json'), 'utf8'))
  assert.ok(!toml.includes(masked))
  assert.ok(!JSON.stringify(first).includes(/token = "([^"]+)"/.exec(toml)[1]), 'the token reached an event')
  sh(`openssl verify -CAfile '${path.join(prog.env.APPDATA, 'kavra-deck', 'edge', 'frps-ca.crt')}' /etc/kavra-frp/frps-tls.crt`)
  assert.ok(state.deployed)
  const status = await rpc('TunnelStatus')
  assert.equal(status.deployed, true)
  assert.equal(status.controlTlsVerified, true)

  // A second run with the same versions downloads nothing.
  const asked = release.seen.length
  const second = await deploy()
  assert.equal(second.done.ok, true)
  assert.match(second.steps.find((s) => s.id === 'install-frps' && s.status === 'ok').detail, /frps 0\.61\.1 已安装,跳过下载/)
  assert.equal(release.seen.length, asked)

  // An archive that does not match its pin.
  sh('rm -f /opt/kavra-frp/frps')
  release.file = release.bad
  const hijacked = await deploy()
  assert.equal(hijacked.done.ok, false)
  assert.ok(hijacked.done.error.startsWith('VPS 下载的安装包校验失败,已删除:'), hijacked.done.error)
  assert.match(hijacked.done.hint, /劫持/)
  release.file = release.good

  // A login that is neither root nor allowed sudo without a password (a user of the sandbox's own /etc).
  sh("useradd -M -d / -s /bin/sh kavradeployer && echo 'kavradeployer:deploy-pw-123' | chpasswd")
  await rpc('TunnelSaveConfig', { purpose: 'team_door', host: vps, sshPort: sshd.port, user: 'kavradeployer', authMethod: 'password', password: 'deploy-pw-123' })
  const notRoot = await deploy()
  assert.equal(notRoot.done.error, '用户 kavradeployer 不是 root,也没有免密 sudo 权限', JSON.stringify(notRoot.done))

  // A wrong password.
  await rpc('TunnelSaveConfig', { purpose: 'team_door', host: vps, sshPort: sshd.port, user: 'root', authMethod: 'password', password: 'not-the-password' })
  const refused = await deploy()
  assert.equal(refused.done.error, 'VPS 拒绝了登录(用户 root)')

  // The server is reinstalled: same address and port, another host key.
  await rpc('TunnelSaveConfig', { purpose: 'team_door', host: vps, sshPort: sshd.port, user: 'root', authMethod: 'key', privateKey: key })
  sshd = await box.reinstall()
  const changed = await rpc('TunnelDeployPreview')
  assert.equal(changed.hostKey.state, 'changed')
  assert.equal(changed.hostKey.fingerprint, sshd.fingerprint())
  assert.equal(changed.warnings.at(-1), 'VPS 的主机指纹和上次确认的不一致:可能有人在中间冒充你的 VPS,也可能是你重装了系统。已拒绝部署。')
  const before = await sshd.file('sshd.log')
  const rejected = await deploy()
  assert.equal(rejected.done.error, `VPS 的主机指纹变了(已确认 ${pv.hostKey.fingerprint},这次是 ${sshd.fingerprint()}),已拒绝连接`)
  const log = (await sshd.file('sshd.log')).slice(before.length)
  assert.ok(!/Accepted|Failed (password|publickey)|userauth/i.test(log), `sshd saw a login attempt: ${log}`)
  await rpc('TunnelForgetHostKey')
  assert.equal((await rpc('TunnelDeployPreview')).hostKey.state, 'new')
}
