// An agent profile created on the Agents page of the real program in headless Chromium: the
// form's fields reach the store, the new profile shows in the table and in the assistant
// picker after the built-in assistant.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test agents_page.test.mjs
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('a profile created on the Agents page shows in its table', async () => {
  const cleanups = []
  try {
    const prog = await startProgram(requireProgram(), cleanups)
    cleanups.push(() => prog.child.stop(15_000))
    const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
    const work = path.join(prog.tmp, 'work')
    await mkdir(work, { recursive: true })

    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)

    const nav = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(nav?.status(), 200, explain())
    await testid('nav').getByText('智能体', { exact: true }).click({ timeout: pageMs })
    await testid('assistant-builtin').getByText('Quarn').waitFor({ timeout: pageMs })

    await clickWhenReady(testid('agent-new'))
    await testid('agent-form-name').locator('input').fill('审阅助手')
    await testid('agent-form-model').locator('input').fill('claude-sonnet-4')
    await testid('agent-form-mcp').locator('input').fill('github, memory')
    await testid('agent-form-workdir').locator('input').fill(work)
    await testid('agent-form-tags').locator('input').fill('review')
    await testid('agent-form-files').click()
    await clickWhenReady(testid('agent-form-save'))

    const saved = await until('the stored profile', async () => ((await rpc('ListAgents', null)) ?? []).find((a) => a.name === '审阅助手'), pageMs)
    assert.equal(saved.toolType, 'claude')
    assert.equal(saved.modelId, 'claude-sonnet-4')
    assert.deepEqual(saved.mcpServers, ['github', 'memory'])
    assert.deepEqual(saved.tags, ['review'])
    assert.equal(saved.workDir, work)
    assert.deepEqual(saved.permissions, { allowShell: false, allowFiles: true, allowNetwork: false })
    try {
      await testid(`agent-name-${saved.id}`).getByText('审阅助手').waitFor({ timeout: pageMs })
      await testid(`assistant-${saved.id}`).getByText('审阅助手').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`the new profile is not on the page: ${err.message}${explain()}`)
    }
    const table = (await testid('agents-table').textContent()) ?? ''
    assert.match(table, /claude-sonnet-4/)
    assert.match(table, /github, memory/)
    if (process.env.KAVRA_TEST_ARTIFACTS) {
      await mkdir(process.env.KAVRA_TEST_ARTIFACTS, { recursive: true })
      await page.screenshot({ path: path.join(process.env.KAVRA_TEST_ARTIFACTS, 'agents-page.png'), fullPage: true })
    }
    await context.close()
  } finally {
    await runCleanups(cleanups)
  }
})
