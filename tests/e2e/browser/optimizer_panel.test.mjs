// The setup optimizer's panel on the Doctor page of the real program in headless Chromium: with a
// `gemini` stand-in on PATH, its settings file broken and the gateway stopped, the panel lists the
// broken configuration and the stopped gateway as urgent and the other tools' installs as optional;
// the configuration is fixed from its row, the file parses again, and the row is gone after the new
// analysis while its outcome stays on show.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test optimizer_panel.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'
import { freePort } from './ports.mjs'

const pageMs = 60_000

test('optimizer panel: coloured suggestions, the broken configuration fixed from its row and gone after the new analysis', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  const port = await freePort()
  let settings = ''
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ tmp, env, dataDir }) => {
    const fakebin = path.join(tmp, 'fakebin')
    await mkdir(fakebin, { recursive: true })
    await writeFile(path.join(fakebin, 'gemini'), '#!/bin/sh\necho 0.9.0\n')
    await chmod(path.join(fakebin, 'gemini'), 0o755)
    env.PATH = `${fakebin}:${env.PATH}`
    settings = path.join(env.HOME, '.gemini', 'settings.json')
    await mkdir(path.dirname(settings), { recursive: true })
    await writeFile(settings, '{"model": {"name": "gemini-2.5-pro"},\n')
    await mkdir(dataDir, { recursive: true })
    await writeFile(path.join(dataDir, 'gateway.json'), JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: false }))
  })
  cleanups.push(() => prog.child.stop(15_000))

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const item = (id) => page.locator(`[data-testid="optimizer-item"][data-id="${id}"]`)

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await testid('nav').getByText('环境体检', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('环境体检', { exact: true }).waitFor({ timeout: pageMs })

  const fix = item('fix-config-gemini')
  await fix.waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + explain()))
  assert.equal((await fix.locator('[data-testid="optimizer-title"]').textContent())?.trim(), '修复 gemini 配置')
  assert.equal(await fix.getAttribute('data-tone'), 'error')
  assert.equal(await item('start-gateway').getAttribute('data-tone'), 'error')
  assert.equal((await item('start-gateway').locator('[data-testid="optimizer-title"]').textContent())?.trim(), '启动网关')
  assert.equal(await item('install-tool-codex').getAttribute('data-tone'), 'default')
  assert.equal((await item('install-tool-codex').locator('[data-testid="optimizer-title"]').textContent())?.trim(), '安装 codex')
  assert.equal(await item('connect-all-tools').count(), 0)
  // Most urgent first: every priority no lower than the one before it.
  const priorities = (await page.locator('[data-testid="optimizer-item"]').evaluateAll((els) => els.map((e) => Number(e.dataset.priority))))
  assert.deepEqual(priorities, [...priorities].sort((a, b) => a - b))
  assert.equal((await testid('optimizer-fix-all').textContent())?.trim(), '全部修复')

  await clickWhenReady(fix.locator('[data-testid="optimizer-fix"]'))
  await until('the fixed row gone after the new analysis', async () => (await fix.count()) === 0, pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  const done = page.locator('[data-testid="optimizer-done"][data-id="fix-config-gemini"]')
  assert.match((await done.textContent()) ?? '', /fixed broken JSON \(reset to template, old config saved as snapshot\)/)
  JSON.parse(await readFile(settings, 'utf8'))
  assert.equal(await item('start-gateway').count(), 1)

  const artifacts = process.env.KAVRA_TEST_ARTIFACTS
  if (artifacts) {
    await mkdir(artifacts, { recursive: true })
    await page.screenshot({ path: path.join(artifacts, 'optimizer-panel.png'), fullPage: true })
  }
  assert.deepEqual(pageLog, [], explain())
}
