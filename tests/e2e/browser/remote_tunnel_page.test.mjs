// The tunnel client on the Remote reach page of the real program in headless Chromium: the
// download button shows the bytes coming in from a slow loopback release server and then the
// refusal of the unpinned archive with its next step; with the frpc stand-in installed, a
// recorded deployment and the local gateway on loopback, start and stop switch the running state.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test remote_tunnel_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import {
  fakeFrpc, freePort, gatewayFiles, installClient, makeArchive, markDeployed, memberName, processesOf, releaseServer,
  sameFolders, writePins,
} from './tunnel_harness.mjs'

const pageMs = 60_000

test('remote reach page: download frpc with progress, then start and stop the tunnel', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-tunnel-page-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const release = await releaseServer(cleanups)
  // Incompressible padding, so the archive takes a few seconds at this pace.
  const padding = path.join(work, 'padding')
  await writeFile(padding, randomBytes(1536 * 1024))
  const slow = await makeArchive(work, 'slow', [{ name: memberName, file: fakeFrpc }, { name: 'frp/padding', file: padding }])
  release.route(release.mirrorPath, { status: 404 })
  release.route(release.githubPath, { file: slow, chunk: 48 * 1024, everyMs: 100 })
  const pins = await writePins(work, '')

  const first = await startProgram(bin, cleanups, { ...release.env, KAVRA_TUNNEL_PINS: pins })
  cleanups.push(() => first.child.stop(15_000))
  const context = await openBrowser(first.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = (prog) => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const open = async (prog) => {
    const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(opened?.status(), 200, explain(prog))
    await testid('nav').getByText('远程访问', { exact: true }).click({ timeout: pageMs })
    await testid('tunnel-client').waitFor({ timeout: pageMs })
  }
  const text = async (id) => (await testid(id).textContent({ timeout: 5_000 })) ?? ''

  await open(first)
  assert.ok((await text('tunnel-binary')).includes('还没有下载 frpc'))
  await clickWhenReady(testid('tunnel-download'))
  // Bytes arriving: the bar shows part of the announced size.
  await until('the download progress', async () => {
    const bar = testid('tunnel-progress')
    if ((await bar.count()) === 0) return false
    const done = Number(await bar.getAttribute('data-done'))
    const total = Number(await bar.getAttribute('data-total'))
    return done > 0 && done < total && (await text('tunnel-progress-text')).includes('MiB')
  }, pageMs).catch((e) => assert.fail(e.message + explain(first)))
  await until('the refusal', async () => (await text('tunnel-last-error')).includes('frpc 安装包校验没通过'), pageMs)
    .catch((e) => assert.fail(e.message + explain(first)))
  assert.ok((await text('tunnel-last-hint')).includes('可能是网络被劫持或镜像异常'))
  assert.equal(await testid('tunnel-progress').count(), 0)
  assert.ok((await text('tunnel-binary')).includes('还没有下载 frpc'))

  // The settings for the gateway, saved now so they are sealed by this user's key.
  const rpc = shellRPC(first.url, first.env.KAVRA_SHELL_TOKEN)
  await rpc('TunnelSaveConfig', { host: '203.0.113.10', user: 'root', authMethod: 'password', password: 'page-pass-1357',
    purpose: 'local_gateway' })
  assert.deepEqual(await first.child.stop(15_000), { code: 0, signal: null })

  // The stand-in installed, the deployment recorded, the gateway on loopback.
  const dataDir = path.join(first.env.APPDATA, 'kavra-deck')
  const frpc = await installClient(dataDir)
  await markDeployed(dataDir, 'local_gateway')
  const gatewayPort = await freePort()
  await gatewayFiles(dataDir, gatewayPort)
  const second = await startProgram(bin, cleanups, { ...release.env, KAVRA_TUNNEL_PINS: pins, ...sameFolders(first.env) })
  cleanups.push(() => second.child.stop(15_000))
  await until('the gateway', async () => (await fetch(`http://127.0.0.1:${gatewayPort}/health`)).ok, pageMs)

  await open(second)
  await until('the installed client', async () => (await text('tunnel-version')).includes('frpc 0.61.1'), pageMs)
  assert.ok((await text('tunnel-running')).includes('已停止'))
  await clickWhenReady(testid('tunnel-start'))
  await until('the running tunnel', async () =>
    (await text('tunnel-running')).includes('运行中') && (await text('tunnel-connected')).includes('已连接 VPS'), pageMs)
    .catch((e) => assert.fail(e.message + explain(second)))
  const pid = Number(((await text('tunnel-pid')).match(/PID (\d+)/) ?? [])[1])
  assert.deepEqual(await processesOf(frpc), [pid])
  assert.ok((await text('tunnel-log-path')).endsWith(path.join('edge', 'logs', 'frpc.log')))
  await clickWhenReady(testid('tunnel-stop'))
  await until('the stopped tunnel', async () => (await text('tunnel-running')).includes('已停止'), pageMs)
    .catch((e) => assert.fail(e.message + explain(second)))
  assert.equal(await testid('tunnel-connected').count(), 0)
  assert.deepEqual(await processesOf(frpc), [])
  assert.deepEqual(pageLog, [], explain(second))
}
