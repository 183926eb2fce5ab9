// The Remote reach page of the real program in headless Chromium, in a network namespace of its
// own (tests/e2e/remote/in_netns.sh) where 10.200.0.2 plays the VPS: with the frpc stand-in
// connected for the local gateway, the page's check shows the reachable verdict with its status
// and plain-http hint, and the Tailscale card lists this machine and the stand-in's peer.
//
//   tests/e2e/remote/in_netns.sh env KAVRA_DECK_BIN=<build>/kavra-deck node --test remote_verify_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { mkdir, mkdtemp, rm, symlink } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { fakeTailscale, freePort, gatewayFiles, installClient, markDeployed, sameFolders } from './tunnel_harness.mjs'

const pageMs = 60_000

test('remote reach page: the reachability verdict and the Tailscale card', { skip: process.env.KAVRA_TEST_NETNS !== '1' && 'needs in_netns.sh' }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-verify-page-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const tools = path.join(work, 'tools')
  await mkdir(tools)
  await symlink(fakeTailscale, path.join(tools, 'tailscale'))
  const seen = []
  const vps = createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`)
    res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"status":"ok"}')
  })
  await new Promise((resolve) => vps.listen(80, '10.200.0.2', resolve))
  cleanups.push(() => new Promise((resolve) => { vps.closeAllConnections(); vps.close(resolve) }))
  const gatewayPort = await freePort()
  const env = { PATH: `${tools}:${process.env.PATH}` }

  // The settings saved by the program itself (sealed for this user), then the deployment recorded
  // and the stand-in client installed.
  const first = await startProgram(bin, cleanups, env, 30_000, ({ dataDir }) => gatewayFiles(dataDir, gatewayPort))
  await shellRPC(first.url, first.env.KAVRA_SHELL_TOKEN)('TunnelSaveConfig',
    { host: '10.200.0.2', user: 'root', authMethod: 'password', password: 'page-pass-8642', purpose: 'local_gateway' })
  assert.deepEqual(await first.child.stop(15_000), { code: 0, signal: null })
  const dataDir = path.join(first.env.APPDATA, 'kavra-deck')
  await installClient(dataDir)
  await markDeployed(dataDir, 'local_gateway')

  const prog = await startProgram(bin, cleanups, { ...env, ...sameFolders(first.env) })
  cleanups.push(() => prog.child.stop(15_000))
  await until('the gateway', async () => (await fetch(`http://127.0.0.1:${gatewayPort}/health`)).ok, pageMs)
  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const text = async (id) => (await testid(id).first().textContent({ timeout: 5_000 })) ?? ''

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await testid('nav').getByText('远程访问', { exact: true }).click({ timeout: pageMs })
  await testid('tunnel-client').waitFor({ timeout: pageMs })

  // The Tailscale card lists this machine and its peer.
  await until('the Tailscale peer', async () => (await text('tailnet-peers')).includes('member-laptop.tail1234.ts.net'), pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  assert.ok((await text('tailnet-self')).includes('deck-box.tail1234.ts.net'))
  assert.ok((await text('tailnet-self')).includes('100.101.102.103'))
  assert.equal(await testid('tailnet-peer').count(), 1)
  assert.ok((await text('tailnet-backend')).includes('Running'))

  // Start the tunnel, then check from outside.
  await clickWhenReady(testid('tunnel-start'))
  await until('the connected tunnel', async () => (await text('tunnel-connected')).includes('已连接 VPS'), pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  await clickWhenReady(testid('tunnel-verify'))
  await until('the verdict', async () => (await text('tunnel-verify-message')).includes('外部客户端可以访问:http://10.200.0.2'), pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  assert.equal(await testid('tunnel-verify-result').getAttribute('data-reachable'), 'true')
  assert.equal(await text('tunnel-verify-status'), 'HTTP 200')
  assert.ok((await text('tunnel-verify-hint')).includes('当前是明文 http'))
  assert.deepEqual(seen, ['GET /health'])
  assert.deepEqual(pageLog, [], explain())
}
