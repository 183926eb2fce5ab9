// Local proxy clients through the real program: a fake xray on a temporary PATH with its
// configuration under the temporary HOME is detected with its two local inbounds, the one a
// test listener holds marked reachable with that listener's pid; configuration failures are
// explained with their line; only detected or picked configurations are read; picking a
// program identifies it; the end-user mode locks the feature. A managed session of the fake runs,
// logs masked and stops, and its inbound becomes the upstream proxy after a test, with its undo.
// Then the Network page shows the detected core, and runs, watches, uses and stops a managed
// session in headless Chromium.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test proxy_clients.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import net from 'node:net'
import path from 'node:path'
import { clickWhenReady, listenEvents, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { freePort } from './ports.mjs'

const pageMs = 60_000

async function listenLoopback(cleanups) {
  const server = net.createServer((s) => s.destroy())
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return server.address().port
}

// Fake cores on a PATH of their own, printing real-looking banners.
async function fakeCores(tmp) {
  const bin = path.join(tmp, 'fake-bin')
  await mkdir(bin, { recursive: true })
  const script = (text) => `#!/bin/sh\ncat <<'EOF'\n${text}\nEOF\n`
  const cores = {
    xray: 'Xray 1.8.4 (Xray, Penetrates Everything.) Custom (go1.21.1 linux/amd64)\nA unified platform for anti-censorship.',
    // Something else that happens to be called sing-box: never reported through the path.
    'sing-box': 'boxer 2.0.1 (a package manager)',
  }
  for (const [name, text] of Object.entries(cores)) {
    await writeFile(path.join(bin, name), script(text))
    await chmod(path.join(bin, name), 0o755)
  }
  // `xray run -c <file>` becomes the loopback proxy below, on the file's http inbound.
  await writeFile(path.join(bin, 'fake-proxy.mjs'), fakeProxySource)
  await writeFile(
    path.join(bin, 'xray'),
    `#!/bin/sh\nif [ "$1" = run ]; then exec '${process.execPath}' '${path.join(bin, 'fake-proxy.mjs')}' "$3"; fi\n` +
      `cat <<'EOF'\n${cores.xray}\nEOF\n`,
  )
  return bin
}

// A proxy that answers every request itself with 204, so that nothing leaves the machine;
// its log names a remote URL, credentials and a password, as real clients do.
const fakeProxySource = `
import http from 'node:http'
import { readFileSync } from 'node:fs'
const text = readFileSync(process.argv[2], 'utf8').replace(/\\/\\/.*$/gm, '')
const port = Number(/"protocol": "http", "listen": "127.0.0.1", "port": "?(\\d+)/.exec(text)[1])
console.log('dialing https://server.example.net:443/ws?ed=2048 as alice:hunter2@relay')
console.error('outbound password=hunter2 ready')
http.createServer((req, res) => { console.log('request ' + req.method + ' ' + req.url); res.writeHead(204); res.end() })
  .listen(port, '127.0.0.1', () => console.log('listening on 127.0.0.1:' + port))
`

function xrayConfig(httpPort, socksPort) {
  return `{
  // local entry points for the browser and the tools
  "log": { "loglevel": "warning" },
  /* the inbounds
     below */
  "inbounds": [
    { "tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": ${socksPort} },
    { "tag": "http-in", "protocol": "http", "listen": "127.0.0.1", "port": "${httpPort}" },
    { "tag": "vmess-in", "protocol": "vmess", "port": 443, "settings": { "url": "http://x//y/*z*/" } },
  ],
  "outbounds": [{ "protocol": "freedom" }],
}
`
}

// The Network page in headless Chromium, with its proxy clients card shown.
async function openNetworkPage(prog, cleanups) {
  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, pageLog.join('\n'))
  await testid('nav').getByText('网络与诊断', { exact: true }).click({ timeout: pageMs })
  await testid('proxy-clients-card').waitFor({ timeout: pageMs })
  return { page, testid, pageLog }
}

// Until no process has the pid any more.
const untilGone = (pid) =>
  until(`no process ${pid}`, async () => {
    try {
      process.kill(pid, 0)
      return false
    } catch {
      return true
    }
  }, 30_000)

async function setup(cleanups) {
  let bin = ''
  let dialogs = ''
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ tmp, env }) => {
    bin = await fakeCores(tmp)
    dialogs = path.join(tmp, 'dialogs.json')
    env.PATH = `${bin}:${env.PATH}`
    env.KAVRA_SHELL_DIALOGS = dialogs
  })
  cleanups.push(() => prog.child.stop(15_000))
  return { prog, bin, dialogs, rpc: shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN) }
}

test('proxy clients over /rpc: detection, inbounds, picks and the end-user lock', async () => {
  const cleanups = []
  try {
    const { prog, bin, dialogs, rpc } = await setup(cleanups)
    const home = prog.env.HOME
    const httpPort = await listenLoopback(cleanups)
    let socksPort = await freePort()
    while (socksPort === httpPort) socksPort = await freePort()
    const cfgDir = path.join(home, '.config', 'xray')
    await mkdir(cfgDir, { recursive: true })
    const cfg = path.join(cfgDir, 'config.json')
    await writeFile(cfg, xrayConfig(httpPort, socksPort))

    const report = await rpc('ProxyCoreDetect')
    assert.equal(report.locked, false)
    const xray = report.cores.find((c) => c.kind === 'xray')
    assert.ok(xray, JSON.stringify(report))
    assert.deepEqual(xray.foundBy, ['path', 'config'])
    assert.equal(xray.version, '1.8.4')
    assert.equal(xray.path, path.join(bin, 'xray'))
    assert.equal(xray.configPath, cfg)
    assert.equal(xray.inboundErr, '')
    const ordered = [
      { port: Math.min(httpPort, socksPort) },
      { port: Math.max(httpPort, socksPort) },
    ].map(({ port }) => (port === httpPort ? `http://127.0.0.1:${port}` : `socks5h://127.0.0.1:${port}`))
    assert.deepEqual(xray.inbounds.map((i) => i.url), ordered)
    const http = xray.inbounds.find((i) => i.port === httpPort)
    assert.equal(http.reachable, true)
    assert.equal(http.ownerPid, process.pid)
    const socks = xray.inbounds.find((i) => i.port === socksPort)
    assert.equal(socks.reachable, false)
    const singbox = report.cores.find((c) => c.kind === 'singbox')
    assert.ok(!singbox || !singbox.foundBy.includes('path'), JSON.stringify(singbox))

    // A syntax error on line 12, after comments spanning lines, read through ProxyCoreInbounds.
    const broken = ['{', '// one', '/* two', 'three', 'four */', '"inbounds": [', '  {"protocol": "http",', '   "port": 1},', '// nine', '// ten', '// eleven', '  { oops }', ']}'].join('\n')
    await writeFile(cfg, broken)
    const syntax = await rpc('ProxyCoreInbounds', 'xray', cfg)
    assert.equal(syntax.error, '配置不是合法 JSON(第 12 行附近)')
    assert.deepEqual(syntax.inbounds, [])

    // Over the read limit: detection keeps the file and says why it was not read.
    await writeFile(cfg, '{' + ' '.repeat(2_097_151) + '}')
    const big = (await rpc('ProxyCoreDetect')).cores.find((c) => c.kind === 'xray')
    assert.deepEqual(big.foundBy, ['path', 'config'])
    assert.equal(big.inboundErr, '配置文件超过 2MB,未解析(入口信息通常在很小的配置里)')
    assert.deepEqual(big.inbounds, [])

    // A Clash file that is a list, detected under ~/.config/clash.
    await mkdir(path.join(home, '.config', 'clash'), { recursive: true })
    await writeFile(path.join(home, '.config', 'clash', 'config.yaml'), '- port: 7890\n- mode: rule\n')
    const clash = (await rpc('ProxyCoreDetect')).cores.find((c) => c.kind === 'clash')
    assert.equal(clash.inboundErr, '配置的结构不符(顶层应是键值表)(第 1 行附近)')
    assert.equal(
      (await rpc('ProxyCoreInbounds', 'clash', clash.configPath)).error,
      '配置的结构不符(顶层应是键值表)(第 1 行附近)',
    )

    // Paths that were neither detected nor picked, and relative ones, are refused.
    const other = path.join(home, 'other.json')
    await writeFile(other, xrayConfig(httpPort, socksPort))
    await assert.rejects(rpc('ProxyCoreInbounds', 'xray', other), /只解析识别结果里的配置或经「选择…」对话框选定的配置/)
    await assert.rejects(rpc('ProxyCoreInbounds', 'xray', 'config.json'), /只接受本机绝对路径\(不接受相对路径或网络共享路径\)/)

    // Picking: the fake is identified, a cancelled dialog is cancelled; a picked configuration reads.
    await writeFile(dialogs, JSON.stringify([path.join(bin, 'xray'), null, other]))
    const picked = await rpc('ProxyCorePickExe')
    assert.equal(picked.identified, true)
    assert.equal(picked.kind, 'xray')
    assert.equal(picked.version, '1.8.4')
    const cancelled = await rpc('ProxyCorePickExe')
    assert.equal(cancelled.cancelled, true)
    assert.deepEqual(cancelled.inbounds, [])
    const pickedCfg = await rpc('ProxyCorePickConfig', 'xray')
    assert.equal(pickedCfg.path, other)
    assert.equal(pickedCfg.inbounds.find((i) => i.port === httpPort)?.reachable, true)
    assert.equal((await rpc('ProxyCoreInbounds', 'xray', other)).inbounds.length, 2)

    // No session runs until one is started.
    assert.deepEqual(await rpc('ProxyCoreSessions'), [])

    // The end-user mode locks the feature.
    await rpc('SetAppMode', 'enduser')
    const locked = await rpc('ProxyCoreDetect')
    assert.equal(locked.locked, true)
    assert.deepEqual(locked.cores, [])
    await assert.rejects(rpc('ProxyCoreInbounds', 'xray', other), /dl-locked: 下载中心在该模式下不可用/)
    assert.deepEqual(await rpc('ProxyCoreEnvAdditions'), [])
  } finally {
    await runCleanups(cleanups)
  }
})

test('network page: the proxy clients section detects the fake core and marks the reachable inbound', async () => {
  const cleanups = []
  try {
    const { prog } = await setup(cleanups)
    const httpPort = await listenLoopback(cleanups)
    let socksPort = await freePort()
    while (socksPort === httpPort) socksPort = await freePort()
    const cfgDir = path.join(prog.env.HOME, '.config', 'xray')
    await mkdir(cfgDir, { recursive: true })
    await writeFile(path.join(cfgDir, 'config.json'), xrayConfig(httpPort, socksPort))

    const { page, testid, pageLog } = await openNetworkPage(prog, cleanups)
    await clickWhenReady(testid('proxy-clients-detect'))
    const core = testid('proxy-client-xray')
    await core.waitFor({ timeout: pageMs })
    assert.equal((await core.locator('[data-testid="proxy-client-version"]').textContent())?.trim(), '1.8.4')
    const inbounds = core.locator('[data-testid="proxy-client-inbound"]')
    await inbounds.nth(1).waitFor({ timeout: pageMs })
    assert.equal(await inbounds.count(), 2)
    const reachable = inbounds.filter({ has: page.locator('[data-testid="proxy-client-reachable"]') })
    assert.equal(await reachable.count(), 1)
    assert.match((await reachable.textContent()) ?? '', new RegExp(`http://127\\.0\\.0\\.1:${httpPort}`))
    assert.match((await reachable.textContent()) ?? '', new RegExp(`进程 ${process.pid}`))
    const unreachable = inbounds.filter({ has: page.locator('[data-testid="proxy-client-unreachable"]') })
    assert.match((await unreachable.textContent()) ?? '', new RegExp(`socks5h://127\\.0\\.0\\.1:${socksPort}`))
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})

test('managed session over /rpc: preview, start, events, redacted log, the inbound as upstream proxy with its undo, stop and the audit', async () => {
  const cleanups = []
  try {
    const { prog, bin, dialogs, rpc } = await setup(cleanups)
    const events = await listenEvents(prog.url, prog.env.KAVRA_SHELL_TOKEN, cleanups)
    await fetch(`${new URL(prog.url).origin}/emit`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${prog.env.KAVRA_SHELL_TOKEN}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ event: 'frontend:ready' }),
    })
    const httpPort = await freePort()
    let socksPort = await freePort()
    while (socksPort === httpPort) socksPort = await freePort()
    const cfg = path.join(prog.env.HOME, 'managed.json')
    await writeFile(cfg, xrayConfig(httpPort, socksPort))
    await writeFile(dialogs, JSON.stringify([path.join(bin, 'xray'), cfg]))
    assert.equal((await rpc('ProxyCorePickExe')).identified, true)
    assert.equal((await rpc('ProxyCorePickConfig', 'xray')).path, cfg)
    const spec = { kind: 'xray', exePath: path.join(bin, 'xray'), configPath: cfg }

    await assert.rejects(rpc('ProxyCoreStart', spec), /请先预览命令并确认,再启动/)
    const preview = await rpc('ProxyCorePreviewStart', spec)
    assert.equal(preview.identified, true)
    assert.deepEqual(preview.args, ['run', '-c', cfg])
    assert.equal(preview.inbounds.length, 2)
    const started = await rpc('ProxyCoreStart', spec)
    assert.equal(started.state, 'running')
    assert.ok(started.pid > 0)
    await until('starting then running on /events', () => {
      const i = events.text.indexOf('"starting"')
      return events.text.includes('proxycore:session:status') && i >= 0 && events.text.indexOf('"running"', i) > i
    }, 30_000)

    // The inbound answers through the fake proxy, for a host that exists nowhere.
    const answered = await until('the inbound answers', () =>
      new Promise((resolve, reject) => {
        const req = net.connect(httpPort, '127.0.0.1', () =>
          req.write('GET http://probe.invalid/generate_204 HTTP/1.1\r\nHost: probe.invalid\r\nConnection: close\r\n\r\n'),
        )
        let got = ''
        req.on('data', (d) => (got += d))
        req.on('end', () => resolve(got))
        req.on('error', reject)
      }).then((got) => got.startsWith('HTTP/1.1 204') && got), 30_000)
    assert.ok(answered)

    const tail = await until('the log tail', async () => {
      const lines = await rpc('ProxyCoreLogTail', started.id, 50)
      return lines.some((l) => l.startsWith('request')) && lines
    }, 30_000)
    const text = tail.join('\n')
    assert.match(text, /dialing <url> as <cred>@relay/)
    assert.match(text, /password=<redacted>/)
    assert.doesNotMatch(text, /hunter2/)

    // The inbound made the upstream proxy: tested against a host that only the fake answers.
    const probe = 'http://probe.invalid/generate_204'
    const inbound = `http://127.0.0.1:${httpPort}`
    const saveUpstream = async (upstreamProxy) =>
      rpc('SaveProxySettings', { ...(await rpc('GetProxySettings')), upstreamProxy })
    await saveUpstream({ enabled: false, url: '', testUrl: probe })
    const earlier = await rpc('GetUpstreamProxy')
    const applied = await rpc('ProxyCoreApplyUpstream', { url: `${inbound}/x` })
    assert.equal(applied.tested, true, JSON.stringify(applied))
    assert.equal(applied.saved, true, JSON.stringify(applied))
    assert.equal(applied.test.ok, true)
    assert.equal(applied.after.url, inbound)
    assert.ok(applied.envAdditions.some((e) => e.startsWith('HTTP_PROXY=')), JSON.stringify(applied.envAdditions))
    assert.deepEqual(await rpc('GetUpstreamProxy'), { enabled: true, url: inbound, testUrl: probe })
    const applyEntries = () => rpc('ListAuditEntries', 20, { operation: 'proxycore.upstream.apply' })
    const [entry] = await applyEntries()
    assert.equal(entry.target, inbound)
    await rpc('UndoAuditEntry', entry.id)
    assert.deepEqual(await rpc('GetUpstreamProxy'), earlier)
    await assert.rejects(
      rpc('ProxyCoreApplyUpstream', { url: 'http://192.168.1.5:7890' }),
      /只接受本机环回地址\(127\.0\.0\.1 \/ localhost \/ ::1\),拒绝 "192\.168\.1\.5"/,
    )
    assert.equal((await applyEntries()).length, 1)

    // An earlier address with credentials: journalled without them, put back switched off.
    await saveUpstream({ enabled: true, url: 'http://alice:s3cret@127.0.0.1:3128', noProxy: 'corp.test', testUrl: probe })
    assert.equal((await rpc('ProxyCoreApplyUpstream', { url: inbound })).saved, true)
    const [withCreds] = await applyEntries()
    assert.equal(withCreds.before.upstream.url, 'http://cred-redacted@127.0.0.1:3128')
    assert.doesNotMatch(JSON.stringify(withCreds), /s3cret/)
    await rpc('UndoAuditEntry', withCreds.id)
    assert.deepEqual(await rpc('GetUpstreamProxy'), {
      enabled: false,
      url: 'http://127.0.0.1:3128',
      noProxy: 'corp.test',
      testUrl: probe,
    })
    const [note] = await rpc('ListAuditEntries', 5, { operation: 'proxycore.upstream.undo.note' })
    assert.equal(note.target, withCreds.id)
    assert.equal(note.after.credentialsRestored, false)

    await rpc('ProxyCoreStop', started.id)
    // With the fake proxy gone the test fails and nothing is written.
    const beforeFailed = await rpc('GetUpstreamProxy')
    const failed = await rpc('ProxyCoreApplyUpstream', { url: inbound })
    assert.equal(failed.tested, true)
    assert.equal(failed.saved, false)
    assert.equal(failed.reasonCode, 'test_failed')
    assert.deepEqual(await rpc('GetUpstreamProxy'), beforeFailed)
    assert.equal((await applyEntries()).length, 2)

    const after = (await rpc('ProxyCoreSessions')).find((s) => s.id === started.id)
    assert.equal(after.state, 'exited')
    await untilGone(started.pid)
    for (const operation of ['proxycore.session.start', 'proxycore.session.stop']) {
      assert.equal((await rpc('ListAuditEntries', 10, { operation })).length, 1, operation)
    }
  } finally {
    await runCleanups(cleanups)
  }
})

test('network page: a managed session of the fake core, its log, its inbound as upstream proxy, stopped', async () => {
  const cleanups = []
  try {
    const { prog, bin, dialogs, rpc } = await setup(cleanups)
    const httpPort = await freePort()
    let socksPort = await freePort()
    while (socksPort === httpPort) socksPort = await freePort()
    const cfg = path.join(prog.env.HOME, 'managed.json')
    await writeFile(cfg, xrayConfig(httpPort, socksPort))
    await writeFile(dialogs, JSON.stringify([path.join(bin, 'xray'), cfg]))
    const probe = 'http://probe.invalid/generate_204'
    await rpc('SaveProxySettings', { ...(await rpc('GetProxySettings')), upstreamProxy: { enabled: false, url: '', testUrl: probe } })
    const inbound = `http://127.0.0.1:${httpPort}`

    const { testid, pageLog } = await openNetworkPage(prog, cleanups)

    await clickWhenReady(testid('proxy-clients-pick-exe'))
    await testid('proxy-clients-exe').getByText('xray 1.8.4').waitFor({ timeout: pageMs })
    await clickWhenReady(testid('proxy-clients-pick-config'))
    await testid('proxy-clients-config-pick').getByText(cfg).waitFor({ timeout: pageMs })

    await clickWhenReady(testid('proxy-sessions-preview'))
    await testid('proxy-sessions-identified').waitFor({ timeout: pageMs })
    assert.match((await testid('proxy-sessions-command').textContent()) ?? '', /run -c/)
    await clickWhenReady(testid('proxy-sessions-start'))
    await testid('proxy-session-state').getByText('运行中').waitFor({ timeout: pageMs })
    const pid = Number(((await testid('proxy-session-pid').textContent()) ?? '').replace(/\D/g, ''))
    assert.ok(pid > 0)

    // The masked log, refreshed while the session runs, until the fake proxy listens.
    await clickWhenReady(testid('proxy-session-log-toggle'))
    const log = testid('proxy-session-log')
    await log.getByText(`listening on 127.0.0.1:${httpPort}`).waitFor({ timeout: pageMs })
    const logText = (await log.textContent()) ?? ''
    assert.match(logText, /dialing <url> as <cred>@relay/)
    assert.doesNotMatch(logText, /hunter2/)

    // The http inbound of the preview becomes the upstream proxy after its test.
    const row = testid('proxy-sessions-inbound').filter({ hasText: inbound })
    await clickWhenReady(row.locator('[data-testid="proxy-upstream-apply"]'))
    await row.locator('[data-testid="proxy-upstream-saved"]').waitFor({ timeout: pageMs })
    assert.match((await row.locator('[data-testid="proxy-upstream-test"]').textContent()) ?? '', /连通性测试通过\(HTTP 204/)
    assert.deepEqual(await rpc('GetUpstreamProxy'), { enabled: true, url: inbound, testUrl: probe })
    await testid('proxy-clients-env').getByText(`HTTP_PROXY=${inbound}`).waitFor({ timeout: pageMs })
    await clickWhenReady(row.locator('[data-testid="proxy-upstream-undo"]'))
    await row.locator('[data-testid="proxy-upstream-undone"]').waitFor({ timeout: pageMs })
    assert.deepEqual(await rpc('GetUpstreamProxy'), { enabled: false, url: '', testUrl: probe })

    await clickWhenReady(testid('proxy-session-stop'))
    await testid('proxy-session-state').getByText('已退出').waitFor({ timeout: pageMs })
    await untilGone(pid)
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
