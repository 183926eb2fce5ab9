// Team sharing turned on and off over the web shell's /rpc, with the loopback stand-in of the team
// engine as the program's child and the front door on a free port (KAVRA_TEAM_DOOR_PORT) reached
// over plain HTTP: the start's refusals that leave sharing off, the door's landing, not-found and
// status answers with their headers, a save that keeps a member's open connection, the patrol
// (KAVRA_TEAM_PATROL_SECONDS=2) pausing and resuming the team by itself with its notifications, a
// manual pause it leaves alone, the stop that frees the port and the keep-awake hold, the port
// taken by another program, and the program's exit with sharing on. LAN reach and Tailscale reach
// (the tailnet address a stand-in CLI reports) are checked inside a network namespace of their own
// (tests/e2e/team/lan_netns.sh), so nothing listens on this machine's own interfaces.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test team_sharing_rpc.test.mjs
//   tests/e2e/team/lan_netns.sh env KAVRA_DECK_BIN=<build>/kavra-deck node --test team_sharing_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import http from 'node:http'
import net from 'node:net'
import path from 'node:path'
import { promisify } from 'node:util'
import { freePort } from './gateway_harness.mjs'
import { requireProgram, shellRPC, until } from './harness.mjs'
import { listeners, processRuns, startProgramWithEngine } from './team_harness.mjs'
import { restartProgram, withCleanups } from './team_e2e_util.mjs'

const inLanNetns = process.env.KAVRA_TEAM_LAN_NETNS === '1'
const run = promisify(execFile)

// One plain HTTP exchange with the door; `agent` keeps a connection open between calls.
function door(port, p, { method = 'GET', headers = {}, agent, host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, path: p, method, headers, agent }, (res) => {
      let body = ''
      res.setEncoding('utf8')
      res.on('data', (c) => { body += c })
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body, reused: req.reusedSocket }))
    })
    req.on('error', reject)
    req.end()
  })
}

// A captain with the engine ready, a team on its own tunnel in front of the door, and a loopback
// channel shared whose balance the captain confirmed.
async function captain(cleanups, { budgetUsd = 10, extraEnv = {}, prepare = null } = {}) {
  const doorPort = await freePort()
  const prog = await startProgramWithEngine(requireProgram(), cleanups,
    { KAVRA_TEAM_DOOR_PORT: String(doorPort), KAVRA_TEAM_PATROL_SECONDS: '2', ...extraEnv }, prepare)
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  await rpc('TeamEngineStart')
  const team = { name: '分享队', message: '晚上十点后别用', budgetUsd, reach: 'byo', publicUrl: `http://127.0.0.1:${doorPort}/`, keepAwake: true }
  await rpc('TeamSave', team)
  const custom = await rpc('SaveCustomProvider', {
    id: '', name: '本地上游', baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-share', defaultModels: ['m-share'],
    createdAt: '0001-01-01T00:00:00Z',
  })
  await prog.engine.control({ channel_test: { time: 0.05 } })
  const sourceId = `custom:${custom.id}`
  const share = async () => {
    await rpc('TeamSetSharedChannels', [sourceId])
    const report = await rpc('TeamRunGate')
    await rpc('TeamAckChannelBalance', report.channels[0].id, true)
  }
  return { ...prog, rpc, doorPort, team, share, sourceId }
}

const holdsSharing = async (rpc) => (await rpc('KeepAwakeStatus')).reasons.includes('team-sharing')

test('sharing over /rpc: refusals, the door\'s answers, the patrol, the stop and the exit', { skip: inLanNetns }, withCleanups(async (cleanups) => {
  const c = await captain(cleanups, { budgetUsd: 0 })
  const { rpc, doorPort, team } = c
  const notOn = async () => {
    const o = await rpc('TeamOverview')
    assert.equal(o.sharing, false)
    assert.equal(o.door.running, false)
    assert.deepEqual(await listeners(doorPort), [])
  }

  // 1. The gate fails until the captain confirms the balance: the reason, with each channel's result.
  await rpc('TeamSetSharedChannels', [c.sourceId])
  await assert.rejects(rpc('TeamStartSharing'), (err) => {
    assert.match(err.message, /^TeamStartSharing: 余额门未通过,不能开始分享:「本地上游」这个厂商不支持查询余额。/)
    return true
  })
  const gate = (await rpc('TeamOverview')).gate
  assert.equal(gate.pass, false)
  assert.equal(gate.channels[0].gate.needsAck, true)
  await notOn()
  await rpc('TeamAckChannelBalance', gate.channels[0].id, true)

  // 2. No budget.
  await assert.rejects(rpc('TeamStartSharing'),
    { message: 'TeamStartSharing: 全队预算为 0(还没设预算或已用完)。下一步:在队伍设置里设定或追加预算' })
  await notOn()
  await rpc('TeamSave', { ...team, budgetUsd: 10 })

  // 3. The door's port taken by another program: its listen text, kept in the door status.
  const squatter = net.createServer()
  await new Promise((resolve) => squatter.listen(doorPort, '127.0.0.1', resolve))
  await assert.rejects(rpc('TeamStartSharing'), (err) => {
    assert.match(err.message, new RegExp(`^TeamStartSharing: 前门端口 ${doorPort} 被其他程序占用或无权监听,队员暂时连不上。下一步:关闭占用该端口的程序\\(命令行运行 ss -ltnp 'sport = :${doorPort}' 查看占用进程\\)后重新开始分享: `))
    return true
  })
  let o = await rpc('TeamOverview')
  assert.equal(o.sharing, false)
  assert.equal(o.door.running, false)
  assert.equal(o.door.port, doorPort)
  assert.match(o.door.lastError, /^前门端口 /)
  await new Promise((resolve) => squatter.close(resolve))

  // 4. On: the overview with the door on loopback, keep-awake held.
  o = await rpc('TeamStartSharing')
  assert.equal(o.sharing, true)
  assert.equal(o.door.running, true)
  assert.equal(o.door.addr, `127.0.0.1:${doorPort}`)
  assert.equal(o.door.lastError, undefined)
  assert.equal(o.team.name, team.name)
  assert.ok(await holdsSharing(rpc))
  assert.deepEqual(await listeners(doorPort), [`127.0.0.1:${doorPort}`])

  // The landing page and the not-found answer, both with the three headers.
  const version = await rpc('GetAppVersion')
  const root = await door(doorPort, '/')
  assert.equal(root.status, 200)
  assert.equal(root.headers['content-type'], 'text/html; charset=utf-8')
  assert.ok(root.body.includes('你正在访问 小队 AI 入口，由 Kavra Deck 远程访问提供。'), root.body)
  assert.ok(root.body.includes(`源代码 / Source code (${version})</a>`), root.body)
  const missing = await door(doorPort, '/nope')
  assert.equal(missing.status, 404)
  assert.deepEqual(JSON.parse(missing.body), { error: {
    message: '没有这个地址。下一步:在客户端里把接口地址设为队长给你的根地址加 /v1;加入队伍请直接打开队长发来的链接',
    type: 'invalid_request_error', code: 'not_found' } })
  for (const res of [root, missing]) {
    assert.match(res.headers['x-source-code'], /^https?:\/\//)
    assert.match(res.headers['x-engine-source-code'], /^https?:\/\/.+\.tar\.gz$/)
    assert.equal(res.headers['x-content-type-options'], 'nosniff')
  }
  const post = await door(doorPort, '/', { method: 'POST' })
  assert.equal(post.status, 405)
  assert.equal(post.headers.allow, 'GET, HEAD')

  // The status: JSON for a client that asks for it, the page with a fresh nonce on every load.
  const status = async () => JSON.parse((await door(doorPort, '/status', { headers: { Accept: 'application/json' } })).body)
  assert.deepEqual(await status(), { teamName: team.name, message: team.message, online: true, paused: false, models: ['m-share'] })
  const pages = [await door(doorPort, '/status'), await door(doorPort, '/status')]
  const nonces = pages.map((p) => /style-src 'nonce-([0-9a-f]{32})'/.exec(p.headers['content-security-policy'])?.[1])
  assert.ok(nonces[0] && nonces[1] && nonces[0] !== nonces[1], JSON.stringify(nonces))
  for (const p of pages) {
    assert.equal(p.headers['x-frame-options'], 'DENY')
    assert.ok(p.body.includes('正常服务中'))
  }

  // 5. A save with the same reach keeps the door: an open keep-alive connection is used again.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 })
  cleanups.push(() => agent.destroy())
  assert.equal((await door(doorPort, '/status', { agent })).status, 200)
  await rpc('TeamSave', { ...team, budgetUsd: 10, message: '改了留言' })
  const kept = await door(doorPort, '/status', { agent, headers: { Accept: 'application/json' } })
  assert.equal(kept.reused, true)
  assert.equal(JSON.parse(kept.body).message, '改了留言')

  // 6. The patrol: the channel unshared pauses the team by itself; shared again it resumes.
  const notices = async () => (await rpc('GetRecentNotifications')).map((e) => e.title)
  // Desktop notices on (where no desktop shows them) give the program its notification bus.
  await rpc('SaveDesktopNotifyConfig', { enabled: true })
  await rpc('TeamSetSharedChannels', [])
  await until('the automatic pause', async () => (await rpc('TeamOverview')).team.pauseReason === 'gate_failed', 60_000, 200)
  assert.equal((await status()).paused, true)
  await until('the pause notice', async () => (await notices()).includes(`「${team.name}」已自动暂停分享`), 30_000, 200)
  await c.share()
  await until('the resume', async () => !(await rpc('TeamOverview')).team.paused, 60_000, 200)
  await until('the resume notice', async () => (await notices()).includes(`「${team.name}」已恢复分享`), 30_000, 200)
  assert.equal((await status()).paused, false)

  // A manual pause outlives the passes that follow it (each pass stores a new gate report).
  await rpc('TeamSetPaused', true)
  await rpc('TeamSetSharedChannels', [])
  for (let pass = 0; pass < 2; pass++) {
    const before = (await rpc('TeamOverview')).gate?.checkedAt
    await until('a patrol pass', async () => (await rpc('TeamOverview')).gate?.checkedAt !== before, 60_000, 200)
  }
  assert.match((await rpc('TeamOverview')).gate.reason, /^还没有共享任何渠道/)
  assert.equal((await rpc('TeamOverview')).team.pauseReason, 'manual')
  await rpc('TeamSetPaused', false)

  // 7. Off: the port free at once, keep-awake let go, the engine still running.
  await rpc('TeamStopSharing')
  assert.deepEqual(await listeners(doorPort), [])
  assert.equal(await holdsSharing(rpc), false)
  o = await rpc('TeamOverview')
  assert.equal(o.sharing, false)
  assert.equal(o.door.running, false)
  assert.equal(o.engine.phase, 'ready')

  // 8. The program ends with sharing on: the door shut down and the engine stopped.
  await c.share()
  await rpc('TeamStartSharing')
  assert.deepEqual(await listeners(doorPort), [`127.0.0.1:${doorPort}`])
  const pid = await c.engine.pid()
  assert.ok(await processRuns(pid))
  await c.child.stop(30_000)
  assert.deepEqual(await listeners(doorPort), [])
  assert.equal(await processRuns(pid), false)
}))

test('sharing refused for a usable link without the risk notice, before the gate', { skip: inLanNetns }, withCleanups(async (cleanups) => {
  const c = await captain(cleanups)
  const { rpc } = c
  await c.share()
  await rpc('TeamAckPublicRisk')
  await rpc('TeamCreateLink', { maxJoins: 2 })
  // The notice withdrawn behind the program's back, then the program started again.
  await c.child.stop(30_000)
  const dbPath = path.join(c.env.APPDATA, 'kavra-deck', 'deck.db')
  await run('sqlite3', [dbPath, "UPDATE team SET public_risk_ack_at = '', last_gate = ''"])
  const again = await restartProgram(requireProgram(), c, cleanups)
  const rpc2 = shellRPC(again.url, c.env.KAVRA_SHELL_TOKEN)
  await rpc2('TeamEngineStart')
  await c.engine.clearRequests()
  await assert.rejects(rpc2('TeamStartSharing'),
    { message: 'TeamStartSharing: 还没确认公开链接的风险告知。下一步:阅读并确认风险告知后再生成链接' })
  // The gate never ran: no channel test went to the engine and no report was stored.
  assert.ok(!(await c.engine.calls()).some((call) => call.startsWith('GET /api/channel/test')), JSON.stringify(await c.engine.calls()))
  const o = await rpc2('TeamOverview')
  assert.equal(o.gate, null)
  assert.equal(o.sharing, false)
  await again.child.stop(30_000)
}))

// Inside lan_netns.sh: 100.64.0.7 is added to this namespace's loopback, as the tailnet address a
// stand-in `tailscale` first on PATH reports.
test('Tailscale reach: the door on the tailnet address from the CLI', { skip: !inLanNetns && 'needs lan_netns.sh' }, withCleanups(async (cleanups) => {
  await run('ip', ['addr', 'add', '100.64.0.7/32', 'dev', 'lo']).catch((err) => {
    if (!String(err.stderr).includes('File exists')) throw err
  })
  const prepare = async (ctx) => {
    const bin = path.join(ctx.tmp, 'tsbin')
    await mkdir(bin, { recursive: true })
    const status = JSON.stringify({ Version: '1.80.2', BackendState: 'Running', Self: { ID: 'n1', HostName: 'captain', TailscaleIPs: ['100.64.0.7'], Online: true } })
    await writeFile(path.join(bin, 'tailscale'), `#!/bin/sh\ncase "$1" in\n  version) echo 1.80.2 ;;\n  status) echo '${status}' ;;\n  ip) echo 100.64.0.7 ;;\n  *) exit 2 ;;\nesac\n`)
    await chmod(path.join(bin, 'tailscale'), 0o755)
    ctx.env.PATH = `${bin}:${ctx.env.PATH}`
  }
  const c = await captain(cleanups, { prepare })
  const { rpc, doorPort, team } = c
  await c.share()
  await rpc('TeamStartSharing')
  assert.deepEqual(await listeners(doorPort), [`127.0.0.1:${doorPort}`])
  const saved = await rpc('TeamSave', { ...team, reach: 'tailscale', publicUrl: '' })
  assert.equal(saved.publicUrl, `http://100.64.0.7:${doorPort}`)
  assert.deepEqual(await listeners(doorPort), [`100.64.0.7:${doorPort}`])
  const o = await rpc('TeamOverview')
  assert.equal(o.door.addr, `100.64.0.7:${doorPort}`)
  assert.equal((await door(doorPort, '/', { host: '100.64.0.7' })).status, 200)
  await rpc('TeamStopSharing')
  await c.child.stop(30_000)
}))

test('Tailscale reach without Tailscale saves nothing', { skip: inLanNetns }, withCleanups(async (cleanups) => {
  const c = await captain(cleanups)
  const { rpc, team } = c
  await assert.rejects(rpc('TeamSave', { ...team, reach: 'tailscale' }),
    { message: 'TeamSave: 未检测到 Tailscale。下一步:自行安装并登录官方客户端后再选「Tailscale 组网」' })
  assert.equal((await rpc('TeamOverview')).team.reach, 'byo')
  await c.child.stop(30_000)
}))

// Inside lan_netns.sh: every interface belongs to this namespace alone.
test('LAN reach moves the door to every interface', { skip: !inLanNetns && 'needs lan_netns.sh' }, withCleanups(async (cleanups) => {
  const c = await captain(cleanups)
  const { rpc, doorPort, team } = c
  await c.share()
  await rpc('TeamStartSharing')
  assert.deepEqual(await listeners(doorPort), [`127.0.0.1:${doorPort}`])
  await rpc('TeamSave', { ...team, reach: 'lan', publicUrl: '' })
  assert.deepEqual(await listeners(doorPort), [`0.0.0.0:${doorPort}`])
  assert.equal((await rpc('TeamOverview')).door.addr, `0.0.0.0:${doorPort}`)
  assert.equal((await door(doorPort, '/', { host: '192.168.1.5' })).status, 200)
  await rpc('TeamStopSharing')
  await c.child.stop(30_000)
}))
