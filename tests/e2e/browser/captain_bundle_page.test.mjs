// Team templates on the Captain page in headless Chromium against two real programs with their own
// data folders and engine stand-ins: the first captain exports the team's template, the text goes
// into the import box of the second program's page, and that page shows the team created with its
// channel hint matched to the local provider, which is then shared; a refusal is shown beside the import box.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test captain_bundle_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { openBrowser, requireProgram, runCleanups, shellRPC, until } from './harness.mjs'
import { startProgramWithEngine } from './team_harness.mjs'

const pageMs = 90_000

test('captain page: a team template exported on one program and imported on another', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

const provider = (name, key) => ({
  id: '', name, baseUrl: 'http://127.0.0.1:9/v1', apiKey: key, defaultModels: ['gpt-4o'], createdAt: '0001-01-01T00:00:00Z',
})

async function run(cleanups) {
  const bin = requireProgram()
  const first = await startProgramWithEngine(bin, cleanups)
  cleanups.push(() => first.child.stop(15_000))
  const second = await startProgramWithEngine(bin, cleanups)
  cleanups.push(() => second.child.stop(15_000))
  const rpc1 = shellRPC(first.url, first.env.KAVRA_SHELL_TOKEN)
  const rpc2 = shellRPC(second.url, second.env.KAVRA_SHELL_TOKEN)

  await rpc1('TeamEngineStart')
  await rpc1('TeamSave', { name: 'A<B', budgetUsd: 25 })
  const mine = await rpc1('SaveCustomProvider', provider('OpenAI Main', 'sk-first'))
  await rpc1('TeamSetSharedChannels', [`custom:${mine.id}`])
  await rpc2('TeamEngineStart')
  const theirs = await rpc2('SaveCustomProvider', provider('openai main', 'sk-second'))

  const context = await openBrowser(first.tmp, cleanups, pageMs)
  const pageLog = []
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'captain') : path.join(first.tmp, 'shots')
  await mkdir(shots, { recursive: true })
  const open = async (prog) => {
    const page = await context.newPage()
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('小队长', { exact: true }).click({ timeout: pageMs })
    await page.locator('[data-testid="bundle-card"]').waitFor({ timeout: pageMs })
    return page
  }
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}\n--- page ---\n${pageLog.join('\n')}${first.child.describe()}${second.child.describe()}`)
    }
  }

  let text = ''
  await step('the first captain exports the template', async () => {
    const page = await open(first)
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    await testid('bundle-export').click()
    await testid('bundle-text').waitFor({ timeout: pageMs })
    text = await testid('bundle-text').locator('textarea').inputValue()
    assert.match(text, /^\{"v":1,"name":"A\\u003cB",/)
    assert.ok(text.includes('"channels":[{"name":"OpenAI Main","models":["gpt-4o"]}]'), text)
    assert.equal(text, (await rpc1('TeamExportBundle')).text)
    await testid('bundle-copy').waitFor({ timeout: pageMs })
    await testid('bundle-card').screenshot({ path: path.join(shots, 'zh-bundle-export.png') })
  })

  await step('the second captain imports it and sees the team created with its matched hint', async () => {
    const page = await open(second)
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    assert.equal((await rpc2('TeamOverview')).team, null)
    await testid('bundle-paste').locator('textarea').fill(text)
    await testid('bundle-apply').click()
    await testid('bundle-result').waitFor({ timeout: pageMs })
    assert.equal(await testid('bundle-created').getAttribute('data-created'), 'true')
    assert.match(await testid('bundle-created').textContent(), /已按模板新建队伍/)
    assert.match(await testid('bundle-matched').textContent(), /OpenAI Main/)
    assert.equal(await testid('bundle-unmatched').count(), 0)
    const team = (await rpc2('TeamOverview')).team
    assert.equal(team.name, 'A<B')
    assert.equal(team.budgetUsd, 25)
    // The other cards read the team again: the name in the form, the provider switched on.
    await until('the imported name in the form', async () =>
      (await page.locator('[data-testid="team-name"] input').inputValue()) === 'A<B', pageMs, 100)
    const row = page.locator(`[data-testid="candidate"][data-source="custom:${theirs.id}"] [data-testid="candidate-share"]`)
    await until('the matched provider shared', async () => (await row.getAttribute('aria-checked')) === 'true', pageMs, 100)
    await testid('bundle-card').screenshot({ path: path.join(shots, 'zh-bundle-import.png') })

    // A refusal beside the import box.
    await testid('bundle-paste').locator('textarea').fill('{"v":2}')
    await testid('bundle-apply').click()
    await testid('bundle-import-problem').waitFor({ timeout: pageMs })
    assert.match(await testid('bundle-import-problem').textContent(), /^不支持的队伍模板版本 2。下一步:升级 Deck 后再导入/)
  })
}
