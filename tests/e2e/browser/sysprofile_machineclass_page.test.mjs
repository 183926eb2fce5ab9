// The fact tags and the machine-class card of the System profile page with the real program in
// headless Chromium: the tags of this machine as chips, the recommendation with its reason, a
// class picked by hand and applied (kept in machine-class.json), and the saved record shown.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test sysprofile_machineclass_page.test.mjs
import { existsSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'

const pageMs = 90_000

test('the System profile page shows the fact tags and applies a machine class picked by hand', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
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

    // The chips are the profile's tags, in its order.
    await testid('sysprofile-fact').first().waitFor({ timeout: pageMs })
    const facts = (await rpc('GetSystemProfile')).facts
    assert.deepEqual(await testid('sysprofile-fact').allInnerTexts(), facts, explain())
    assert.ok(facts.includes('os:linux') && facts.includes('gpu:none'), facts.join(' '))

    // The recommendation for this machine, nothing saved yet.
    const card = testid('sysprofile-machineclass')
    await testid('machineclass-reason').waitFor({ timeout: pageMs })
    const rec = await rpc('RecommendMachineClass', '')
    assert.match(await testid('machineclass-reason').innerText(), new RegExp(rec.policy.reason.replace(/[+<>]/g, '.')))
    assert.match(await testid('machineclass-saved').innerText(), /尚未保存/)

    // GPU workstation picked by hand and applied.
    await testid('machineclass-pick').locator('.n-base-selection').click({ timeout: pageMs })
    await page.locator('.n-base-select-option').filter({ hasText: 'GPU 工作站' }).first().click({ timeout: pageMs })
    await card.getByText('user override').first().waitFor({ timeout: pageMs })
    await clickWhenReady(testid('machineclass-apply'), pageMs)
    await testid('machineclass-saved').getByText('GPU 工作站').waitFor({ timeout: pageMs })
    assert.equal(await testid('machineclass-class').innerText(), 'GPU 工作站', explain())
    assert.match(await card.innerText(), /Quarn 默认模型\s+local/)

    const saved = JSON.parse(readFileSync(path.join(env.APPDATA, 'kavra-deck', 'machine-class.json'), 'utf8'))
    assert.equal(saved.class, 'gpu_workstation')
    assert.equal(saved.policy.reason, 'user override')
    assert.deepEqual(await rpc('GetSavedMachineClass'), saved)
    assert.equal((await rpc('RoutingHookConfigView')).routing_hook_enabled, true)
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
