// The keep-awake card of the System profile page with the real program in headless Chromium:
// the switch turned off (kept in osaware.json) and on again, and the port lookup naming the
// owner of a loopback listener the test started.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test sysprofile_keepawake_page.test.mjs
import { spawn } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 90_000

test('the keep-awake switch turns off and on, and the port lookup names the listener', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)

    // A listener of another process on a free loopback port.
    const python = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'
    const listener = spawn(python, ['-c',
      'import socket, time\ns = socket.socket()\ns.bind(("127.0.0.1", 0))\ns.listen()\n' +
      'print(s.getsockname()[1], flush=True)\ntime.sleep(600)\n'], { stdio: ['ignore', 'pipe', 'inherit'] })
    cleanups.push(() => listener.kill('SIGKILL'))
    let out = ''
    listener.stdout.on('data', (d) => { out += d })
    const port = Number(await until('the listener port', () => /^\d+\n/.test(out) && out.trim(), 30_000))

    const { child, url, tmp, env } = await startProgram(bin, cleanups, { LANG: 'zh_CN.UTF-8' })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('本机概况', { exact: true }).click({ timeout: pageMs })
    await testid('page-title').getByText('本机概况', { exact: true }).waitFor({ timeout: pageMs })

    // On by default; the snapshot comes from the profile the page collected.
    const state = testid('keepawake-state')
    await page.locator('[data-testid="keepawake-state"][data-enabled="true"]').waitFor({ timeout: pageMs })
    assert.match(await testid('osaware-ready').innerText(), /来自采集于/, explain())
    assert.equal(await testid('osaware-live').innerText(), '进行中 0 个')

    // Off: the page says so, the program keeps it.
    await clickWhenReady(testid('keepawake-switch'), pageMs)
    await page.locator('[data-testid="keepawake-state"][data-enabled="false"]').waitFor({ timeout: pageMs })
    assert.equal(await state.innerText(), '已关闭', explain())
    assert.equal((await rpc('KeepAwakeStatus')).enabled, false)
    const file = path.join(env.APPDATA, 'kavra-deck', 'osaware.json')
    assert.equal(readFileSync(file, 'utf8'), '{\n  "keepAwake": false\n}')

    // On again.
    await clickWhenReady(testid('keepawake-switch'), pageMs)
    await page.locator('[data-testid="keepawake-state"][data-enabled="true"]').waitFor({ timeout: pageMs })
    assert.equal((await rpc('KeepAwakeStatus')).enabled, true)
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).keepAwake, true)

    // Who listens on the test's port.
    await testid('port-owner-input').locator('input').fill(String(port))
    await clickWhenReady(testid('port-owner-ask'), pageMs)
    await testid('port-owner-process').waitFor({ timeout: pageMs })
    assert.equal(await testid('port-owner-process').innerText(), 'python3', explain())
    assert.equal(await testid('port-owner-pid').innerText(), String(listener.pid))
    assert.match(await testid('port-owner-result').innerText(), new RegExp(`端口 ${port} 被占用`))

    // A port nobody listens on is free.
    listener.kill('SIGKILL')
    await until('the listener to end', () => listener.exitCode !== null || listener.signalCode !== null, 30_000)
    await clickWhenReady(testid('port-owner-ask'), pageMs)
    await testid('port-owner-result').getByText(`端口 ${port} 空闲`).waitFor({ timeout: pageMs })
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
