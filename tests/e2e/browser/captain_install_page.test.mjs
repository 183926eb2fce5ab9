// The engine card's install in headless Chromium against the real program, which downloads the
// engine from a loopback mirror (../team/fake_mirror.mjs): the progress bar through the download
// and the check to "stopped", and a wrong digest shown with its message and next step.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test captain_install_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, until } from './harness.mjs'
import { fakeEngineScript, startProgramWithMirror } from './team_harness.mjs'
import { startFakeMirror } from '../team/fake_mirror.mjs'

const pageMs = 90_000

test('captain page: the engine installs from the mirror with a progress bar', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-team-mirror-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const mirror = await startFakeMirror(fakeEngineScript, work)
  cleanups.push(() => mirror.close())
  const prog = await startProgramWithMirror(requireProgram(), cleanups, mirror, ['A'])
  cleanups.push(() => prog.child.stop(15_000))

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const phase = () => testid('engine-phase').getAttribute('data-phase')
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'captain') : path.join(prog.tmp, 'shots')
  await mkdir(shots, { recursive: true })

  await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  await step('the card shows no engine', async () => {
    await testid('nav').getByText('小队长', { exact: true }).click({ timeout: pageMs })
    await until('the not-installed phase', async () => (await phase()) === 'not_installed', pageMs, 100)
    assert.equal((await testid('engine-install').textContent()).trim(), '安装引擎')
  })

  await step('the install runs the progress bar to stopped', async () => {
    await mirror.mode('A', { hold: true })
    await clickWhenReady(testid('engine-install'), pageMs)
    const bar = testid('engine-progress')
    await until('half of the download on the bar', async () =>
      (await bar.count()) === 1 && (await bar.getAttribute('data-phase')) === 'downloading' &&
      Number(await bar.getAttribute('data-done')) === Math.floor(mirror.body.length / 2), pageMs, 50)
    assert.equal(Number(await bar.getAttribute('data-total')), mirror.body.length)
    assert.match((await testid('engine-progress-text').textContent()).trim(), /^正在下载 [\d.]+ \/ [\d.]+ MiB \(49%\)$|^正在下载 [\d.]+ \/ [\d.]+ MiB \(50%\)$/)
    assert.equal(await testid('engine-start').isDisabled(), true)
    await page.screenshot({ path: path.join(shots, 'zh-engine-downloading.png') })
    mirror.release()
    await until('the check on the bar', async () => (await bar.getAttribute('data-phase').catch(() => '')) === 'verifying', pageMs, 50)
    assert.equal((await testid('engine-progress-text').textContent()).trim(), '下载完成，正在校验校验和与签名…')
    await until('the held checksum', async () => mirror.heldCount() === 1, pageMs, 50)
    mirror.release()
    await until('the stopped phase', async () => (await phase()) === 'stopped', pageMs, 100)
    assert.equal(await testid('engine-progress').count(), 0)
    assert.equal((await testid('engine-version').textContent()).trim(), 'desktop-v1.0.0-rc.42-1')
    assert.equal(await testid('engine-failure').count(), 0)
    assert.equal(await testid('engine-start').isDisabled(), false)
  })

  await step('a wrong digest shows the message and its next step', async () => {
    await rm(path.join(prog.engine.dir, 'bin'), { recursive: true, force: true })
    mirror.reset()
    await mirror.mode('A', { sha: 'wrong' })
    // The card polls the status, so the removed engine shows without a reload.
    await until('the not-installed phase', async () => (await phase()) === 'not_installed', pageMs, 100)
    await clickWhenReady(testid('engine-install'), pageMs)
    await until('the error phase', async () => (await phase()) === 'error', pageMs, 100)
    assert.equal((await testid('engine-error').textContent()).trim(), '引擎安装包校验没通过(sha256 不匹配),已删除下载的文件')
    assert.equal((await testid('engine-next').textContent()).trim(), '下一步：稍后重试;若反复失败,请更新到最新版 Deck 或联系 Kavra 支持')
    assert.equal(await testid('engine-start').isDisabled(), true)
    await page.screenshot({ path: path.join(shots, 'zh-engine-install-refused.png') })
  })
}
