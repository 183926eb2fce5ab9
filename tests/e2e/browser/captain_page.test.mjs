// The Captain page of the real program in headless Chromium, with the loopback stand-in of the
// team engine as the program's engine child: the engine card starts the engine and shows it
// ready, shows the crash and its next step once the engine is killed (also in English, with the
// program's words kept), starts it again and stops it; in the end-user mode the page is not in
// the navigation.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test captain_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, until } from './harness.mjs'
import { processRuns, startProgramWithEngine } from './team_harness.mjs'

const pageMs = 90_000

test('captain page: the engine card starts the engine, shows its crash and stops it', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const prog = await startProgramWithEngine(requireProgram(), cleanups)
  cleanups.push(() => prog.child.stop(15_000))
  const { engine } = prog
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = async () => `\n--- page ---\n${pageLog.join('\n')}\n--- engine log ---\n${await engine.log()}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const phase = () => testid('engine-phase').getAttribute('data-phase')
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}${await explain()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'captain') : path.join(prog.tmp, 'shots')
  await mkdir(shots, { recursive: true })
  const openCaptain = async (label) => {
    await testid('nav').getByText(label, { exact: true }).click({ timeout: pageMs })
    await testid('page-title').getByText(label, { exact: true }).waitFor({ timeout: pageMs })
    await testid('engine-card').waitFor({ timeout: pageMs })
  }

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, await explain())

  await step('the card shows the stopped engine', async () => {
    await openCaptain('小队长')
    await until('the stopped phase', async () => (await phase()) === 'stopped', pageMs, 100)
    assert.equal((await testid('engine-phase').textContent()).trim(), '已停止')
    assert.equal((await testid('engine-version').textContent()).trim(), 'local-build')
    assert.equal((await testid('engine-port').textContent()).trim(), `127.0.0.1:${prog.port}`)
    assert.equal((await testid('engine-log-path').textContent()).trim(), path.join(engine.dir, 'logs', 'engine.log'))
  })

  await step('the start button brings the engine to ready', async () => {
    await clickWhenReady(testid('engine-start'), pageMs)
    await until('the ready phase', async () => (await phase()) === 'ready', pageMs, 100)
    assert.equal((await testid('engine-phase').textContent()).trim(), '就绪')
    assert.equal(await testid('engine-failure').count(), 0)
    assert.deepEqual((await engine.calls()).slice(0, 3), ['GET /api/setup', 'POST /api/setup', 'POST /api/user/login'])
    await page.screenshot({ path: path.join(shots, 'zh-engine-ready.png') })
  })

  await step('a killed engine shows its crash and the next step', async () => {
    const pid = await engine.pid()
    assert.ok(await processRuns(pid))
    process.kill(pid, 'SIGKILL')
    await until('the error phase', async () => (await phase()) === 'error', pageMs, 100)
    const msg = (await testid('engine-error').textContent()).trim()
    assert.match(msg, /^队伍引擎意外退出\(退出码 -1\)/)
    const next = (await testid('engine-next').textContent()).trim()
    assert.equal(next, `下一步：点「启动引擎」重试;若反复出现,打开日志 ${path.join(engine.dir, 'logs', 'engine.log')} 查看完整原因`)
    assert.equal((await testid('engine-phase').textContent()).trim(), '出错')
    await page.screenshot({ path: path.join(shots, 'zh-engine-crashed.png') })
  })

  await step('in English the crash has its twin and the program words stay', async () => {
    await testid('lang-toggle').click()
    await until('the English crash text', async () => /^The team engine stopped unexpectedly \(exit code -1\)/.test((await testid('engine-error').textContent()).trim()), pageMs, 100)
    assert.match((await testid('engine-next').textContent()).trim(), /^Next: Press “Start engine” to try again/)
    assert.match(await testid('engine-original').textContent(), /队伍引擎意外退出\(退出码 -1\)/)
    assert.equal((await testid('engine-phase').textContent()).trim(), 'Error')
    await page.screenshot({ path: path.join(shots, 'en-engine-crashed.png') })
    await testid('lang-toggle').click()
    await testid('page-title').getByText('小队长', { exact: true }).waitFor({ timeout: pageMs })
  })

  await step('started again and stopped from the card', async () => {
    await engine.clearRequests()
    await clickWhenReady(testid('engine-start'), pageMs)
    await until('the ready phase again', async () => (await phase()) === 'ready', pageMs, 100)
    assert.equal(await testid('engine-failure').count(), 0)
    // The stored login is kept: no setup and no login this time.
    assert.deepEqual(await engine.calls(), ['GET /api/setup', 'GET /api/user/self'])
    const pid = await engine.pid()
    await clickWhenReady(testid('engine-stop'), pageMs)
    await until('the stopped phase', async () => (await phase()) === 'stopped', pageMs, 100)
    await until('the engine to end', async () => !(await processRuns(pid)), pageMs, 100)
    assert.equal((await rpc('TeamEngineStatus')).running, false)
  })

  await step('the end-user mode leaves the page out of the navigation', async () => {
    assert.equal(await testid('nav').getByText('小队长', { exact: true }).count(), 1)
    await rpc('SetAppMode', 'enduser')
    await page.reload({ waitUntil: 'domcontentloaded' })
    await testid('nav').getByText('系统', { exact: true }).waitFor({ timeout: pageMs })
    await until('the captain page gone from the navigation', async () => (await testid('nav').getByText('小队长', { exact: true }).count()) === 0, pageMs, 100)
    // The Team group stays for the pages members use (team packs); the captain's entry is gone.
    assert.equal(await testid('nav').getByText('远程访问', { exact: true }).count(), 0)
  })
}
