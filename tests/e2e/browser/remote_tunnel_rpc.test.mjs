// The tunnel client of the real program over /rpc, on throwaway folders: frpc downloaded from a
// loopback release server (the maker's mirror answering 404, then frp's release folder),
// refused when its archive is unpinned or holds what it must not, installed when pinned; then
// the frpc stand-in started against a recorded deployment with the local gateway on loopback
// (its environment, its settings file, its masked log), its failures in plain words, and the
// stop, also of a client that ignores SIGTERM.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test remote_tunnel_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtemp, readdir, readFile, rm, stat } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import {
  archiveName, clientArchive, freePort, gatewayFiles, makeArchive, markDeployed, memberName, processesOf, releaseServer,
  sameFolders, scriptClient, sha256, writePins,
} from './tunnel_harness.mjs'

const waitMs = 60_000
const exitMs = 15_000

async function rejects(promise, text) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.message.replace(/^\w+: /, ''), text)
    return true
  })
}

test('tunnel client over /rpc', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  const release = await releaseServer(cleanups)
  const started = []
  // Each start reads its pins file once, so a start per pin table.
  const start = async (pins, extra = {}, prepare = null) => {
    const earlier = started.at(-1)
    const env = { ...release.env, KAVRA_TUNNEL_PINS: pins, ...(earlier ? sameFolders(earlier.env) : {}), ...extra }
    const prog = await startProgram(bin, cleanups, env, 30_000, prepare)
    started.push(prog)
    return { ...prog, rpc: shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN) }
  }
  const stop = async (prog) => assert.deepEqual(await prog.child.stop(exitMs), { code: 0, signal: null })
  const settle = (rpc) => until('the download to end', async () => {
    const s = await rpc('TunnelStatus')
    return !s.installing && s
  }, waitMs)

  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-tunnel-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const good = await clientArchive(work)
  release.route(release.mirrorPath, { status: 404 })

  // Unpinned: both folders asked in order, the archive refused and nothing left behind.
  let release1
  release.route(release.githubPath, { file: good, wait: new Promise((resolve) => (release1 = resolve)) })
  const first = await start(await writePins(work, ''))
  const edge = path.join(first.env.APPDATA, 'kavra-deck', 'edge')
  assert.equal(await first.rpc('TunnelEnsureBinary'), null)
  const during = await first.rpc('TunnelStatus')
  assert.equal(during.installing, true)
  assert.equal(during.binaryInstalled, false)
  release1()
  const refused = await settle(first.rpc)
  assert.equal(refused.binaryInstalled, false)
  assert.equal(refused.lastError, `frpc 安装包校验没通过(没有 ${archiveName} 的校验值),已删除下载的文件`)
  assert.equal(refused.lastErrorHint, '稍后重试;若反复失败,可能是网络被劫持或镜像异常,请更新到最新版 Deck 或联系 Kavra 支持')
  assert.deepEqual(release.seen, [release.mirrorPath, release.githubPath])
  assert.deepEqual((await readdir(path.join(edge, 'bin'))).filter((n) => n.startsWith('download-') || n === 'frpc'), [])
  await stop(first)

  // Archives holding what they must not: each refused with its reason.
  release.route(release.githubPath, { file: good })
  const bad = [
    ['climbing', [{ name: '../x', data: 'x' }, { name: memberName, file: good }], 'unsafe archive: 条目路径不安全 "../x"'],
    ['link', [{ name: memberName, link: '/bin/sh' }], `unsafe archive: ${memberName} 大小或类型异常`],
    ['crowded', [{ count: 255, prefix: 'frp/f' }, { name: memberName, data: '#!/bin/sh\n' }], 'unsafe archive: 条目过多'],
  ]
  for (const [label, entries, why] of bad) {
    const archive = await makeArchive(work, label, entries)
    release.route(release.githubPath, { file: archive })
    const prog = await start(await writePins(work, await sha256(archive)))
    await prog.rpc('TunnelEnsureBinary')
    const s = await settle(prog.rpc)
    assert.equal(s.lastError, `frpc 安装包内容异常(${why}),已拒绝安装`, label)
    assert.equal(s.lastErrorHint, '稍后重试;若反复失败请联系 Kavra 支持')
    assert.equal(s.binaryInstalled, false)
    assert.deepEqual(await readdir(path.join(edge, 'bin')), [], label)
    await stop(prog)
  }

  // Pinned: installed 0755 with its marker, and the VPS settings saved for the gateway.
  release.route(release.githubPath, { file: good })
  const gatewayPort = await freePort()
  const home = started[0].env.HOME
  const third = await start(await writePins(work, await sha256(good)), {}, ({ dataDir }) => gatewayFiles(dataDir, gatewayPort))
  await third.rpc('TunnelEnsureBinary')
  const installed = await settle(third.rpc)
  assert.equal(installed.binaryInstalled, true, installed.lastError)
  assert.equal(installed.version, '0.61.1')
  assert.equal(installed.lastError, '')
  assert.equal((await stat(path.join(edge, 'bin', 'frpc'))).mode & 0o777, 0o755)
  assert.equal(await readFile(path.join(edge, 'bin', 'frpc.version'), 'utf8'), '0.61.1')
  assert.deepEqual((await readdir(path.join(edge, 'bin'))).sort(), ['frpc', 'frpc.version'])
  const form = { host: '203.0.113.10', user: 'root', authMethod: 'password', password: 'vps-pass-7f3a' }
  await third.rpc('TunnelSaveConfig', { ...form, purpose: 'local_gateway' })
  // Not deployed yet: refused before anything runs.
  await until('the gateway', async () => (await fetch(`http://127.0.0.1:${gatewayPort}/health`)).ok, waitMs)
  await rejects(third.rpc('TunnelStart'),
    '还没有把中继部署到 VPS。下一步:先填好 VPS 信息,点「预览部署脚本」并完成部署,再启动隧道')
  await stop(third)

  // A recorded deployment; the program runs with a proxy in its environment.
  await markDeployed(path.join(third.env.APPDATA, 'kavra-deck'), 'local_gateway')
  const frpc = path.join(edge, 'bin', 'frpc')
  await scriptClient(home, { lines: ['[I] [service.go:301] login to server success, token={token}',
    '[I] [proxy_manager.go:173] [kavra-local-gateway] start proxy success'] })
  const prog = await start(await writePins(work, await sha256(good)), { http_proxy: 'http://127.0.0.1:9', HTTPS_PROXY: 'http://127.0.0.1:9' })
  const rpc = prog.rpc
  await until('the gateway', async () => (await fetch(`http://127.0.0.1:${gatewayPort}/health`)).ok, waitMs)
  assert.equal(await rpc('TunnelStart'), null)
  const up = await rpc('TunnelStatus')
  assert.equal(up.running, true)
  assert.equal(up.connected, true)
  assert.ok(up.pid > 0)
  assert.deepEqual(await processesOf(frpc), [up.pid])
  const environ = (await readFile(`/proc/${up.pid}/environ`, 'utf8')).split('\0').filter(Boolean)
  const names = environ.map((e) => e.slice(0, e.indexOf('=')))
  const expected = ['HOME', 'PATH', ...(prog.env.TMPDIR ? ['TMPDIR'] : []), 'KAVRA_FRP_AUTH_TOKEN']
  assert.deepEqual(names, expected)
  const token = environ.find((e) => e.startsWith('KAVRA_FRP_AUTH_TOKEN=')).split('=')[1]
  assert.match(token, /^[A-Za-z0-9]{40}$/)
  const toml = path.join(edge, 'frpc.toml')
  assert.equal((await stat(toml)).mode & 0o777, 0o600)
  const tomlText = await readFile(toml, 'utf8')
  assert.ok(tomlText.includes('token = "{{ .Envs.KAVRA_FRP_AUTH_TOKEN }}"'), tomlText)
  assert.ok(!tomlText.includes(token))
  // The gateway is reached on the port it really listens on.
  assert.ok(tomlText.includes(`localPort = ${gatewayPort}`), tomlText)
  const log = await readFile(path.join(edge, 'logs', 'frpc.log'), 'utf8')
  assert.ok(log.includes('login to server success, token=<redacted>'), log)
  assert.ok(!log.includes(token))

  // The stop ends the client and records nothing.
  assert.equal(await rpc('TunnelStop'), null)
  const down = await rpc('TunnelStatus')
  assert.equal(down.running, false)
  assert.equal(down.lastError, '')
  assert.deepEqual(await processesOf(frpc), [])

  // The name already taken on the VPS: refused in plain words, no client left.
  await scriptClient(home, { lines: ['[W] [control.go:182] [kavra-local-gateway] start error: proxy [kavra-local-gateway] already exists'] })
  await rejects(rpc('TunnelStart'),
    'VPS 上这个域名/地址已经被另一条隧道占用。下一步:关掉另一台电脑上的同名隧道,或换一个域名后重新部署')
  assert.equal((await rpc('TunnelStatus')).running, false)
  assert.deepEqual(await processesOf(frpc), [])

  // A client that exits at once over the relay's certificate.
  await scriptClient(home, { lines: ['[W] [service.go:128] login to the server failed: tls: failed to verify certificate: x509: certificate signed by unknown authority'],
    then: 'exit', code: 1 })
  await rejects(rpc('TunnelStart'),
    '隧道意外退出(退出码 1):VPS 中继出示的证书没有通过校验,已拒绝连接。下一步:如果你刚重装过 VPS 或证书已过期,点「部署到 VPS」重新部署一次;否则不要继续,可能有人在冒充你的 VPS')
  const exited = await rpc('TunnelStatus')
  assert.equal(exited.lastError, '隧道意外退出(退出码 1):VPS 中继出示的证书没有通过校验,已拒绝连接')

  // A client that ignores SIGTERM is killed after the grace; the stop records no error.
  await scriptClient(home, { lines: ['[I] [kavra-local-gateway] start proxy success'], ignoreTerm: true })
  assert.equal(await rpc('TunnelStart'), null)
  const stubborn = (await rpc('TunnelStatus')).pid
  assert.deepEqual(await processesOf(frpc), [stubborn])
  assert.equal(await rpc('TunnelStop'), null)
  assert.deepEqual(await processesOf(frpc), [])
  const after = await rpc('TunnelStatus')
  assert.equal(after.running, false)
  assert.equal(after.lastError, '')

  // Carrying the front door while no door runs: nothing starts.
  await rpc('TunnelSaveConfig', { ...form, purpose: 'team_door', password: '' })
  await rejects(rpc('TunnelStart'),
    '前门还没有运行,隧道转过来的请求没人接。下一步:先在小队长页面把可达方式选为「自备 VPS 隧道」并开始分享,再启动隧道')
  assert.deepEqual(await processesOf(frpc), [])
  await stop(prog)
}
