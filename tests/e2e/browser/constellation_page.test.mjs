// The constellation page of the real program in headless Chromium, with stand-ins of Orvek's
// health and the Recallo daemon: the products with their status and source, the features with
// their state, the "configure-mcp" fix on "memory-claude" whose button mounts Recallo's MCP server
// into Claude Code, after which the feature is complete; an intent leads to its next step; the
// English page says nothing in Chinese.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test constellation_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'
import { startOrvek, startRecalloListener, writeRecalloPort } from './constellation_fakes.mjs'
import { englishOffences, visibleText } from './page_text.mjs'

const pageMs = 60_000

test('constellation page: products, features and the memory fix', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  const orvek = await startOrvek(cleanups, '2.3.1')
  const recalloPort = await startRecalloListener(cleanups)
  const prog = await startProgram(
    requireProgram(),
    cleanups,
    {
      KAVRA_ORVEK_URL: orvek,
      KAVRA_BRENN_URL: 'http://127.0.0.1:1',
      KAVRA_OLLAMA_URL: 'http://127.0.0.1:1',
      KAVRA_LMSTUDIO_URL: 'http://127.0.0.1:1',
    },
    30_000,
    ({ env }) => writeRecalloPort(env.HOME, recalloPort),
  )
  cleanups.push(() => prog.child.stop(15_000))
  // The page reads this program's own record, written by a start-up task.
  await until('deck.json', () => readFile(path.join(prog.env.HOME, '.kavra', 'presence', 'deck.json'), 'utf8'), pageMs)

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const answer = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(answer?.status(), 200, explain())
  await testid('nav').getByText('本机产品星图', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('本机产品星图', { exact: true }).waitFor({ timeout: pageMs })
  await testid('constellation-products').waitFor({ timeout: pageMs })

  // The products with their status and where they were found.
  const deck = testid('product-deck')
  assert.equal(await deck.getAttribute('data-status'), 'online', explain())
  assert.equal(await deck.getAttribute('data-source'), 'self-reported')
  assert.match((await deck.textContent()) ?? '', /Kavra Deck/)
  const orvekRow = testid('product-orvek')
  assert.deepEqual([await orvekRow.getAttribute('data-status'), await orvekRow.getAttribute('data-source')], ['online', 'probed'])
  assert.match((await orvekRow.textContent()) ?? '', /v2\.3\.1/)
  assert.match((await orvekRow.textContent()) ?? '', new RegExp(`REST: ${orvek}`))
  assert.equal(await testid('product-recallo').getAttribute('data-status'), 'online')
  assert.equal(await testid('product-fabrin').getAttribute('data-status'), 'offline')
  assert.equal(await testid('product-tollen').getAttribute('data-status'), 'offline')

  // The features with their state.
  assert.equal(await testid('feature-durable-tasks').getAttribute('data-state'), 'complete')
  assert.equal((await testid('feature-state-durable-tasks').textContent())?.trim(), '可用')
  assert.equal(await testid('feature-memory-claude').getAttribute('data-state'), 'unavailable')
  assert.equal(await testid('feature-kb-workflow').getAttribute('data-state'), 'unavailable')

  // The fix on memory-claude: mount the memory preset.
  const fix = testid('fix-memory-claude-memory.recall-configure-mcp')
  assert.deepEqual(
    [await fix.getAttribute('data-kind'), await fix.getAttribute('data-product'), await fix.getAttribute('data-target')],
    ['configure-mcp', 'recallo', 'builtin-kavra-recallo'],
  )
  // An offline product that cannot be launched from here shows what to do instead.
  assert.match((await testid('fix-kb-workflow-kb.search-launch').textContent()) ?? '', /请自行启动 Kavra Brenn/)

  await clickWhenReady(testid('fix-button-memory-claude-memory.recall'))
  await until(
    'memory-claude complete',
    async () => (await testid('feature-memory-claude').getAttribute('data-state', { timeout: 1000 })) === 'complete',
    pageMs,
  ).catch((err) => assert.fail(`${err.message}${explain()}`))
  const claude = JSON.parse(await readFile(path.join(prog.env.HOME, '.claude.json'), 'utf8'))
  assert.equal(claude.mcpServers?.recallo?.command, 'recallo-server', JSON.stringify(claude))
  assert.deepEqual(claude.mcpServers.recallo.args, ['mcp'])

  // An intent leads to its next step; Refresh reads the picture again.
  await clickWhenReady(testid('intent-resume'))
  assert.match((await testid('intent-next').textContent()) ?? '', /让 Agent 跑在 Orvek 上/)
  await clickWhenReady(testid('constellation-refresh'))
  await testid('feature-memory-claude').waitFor({ timeout: pageMs })

  // In English the page says nothing in Chinese.
  await testid('lang-toggle').click()
  await testid('page-title').getByText('Constellation', { exact: true }).waitFor({ timeout: pageMs })
  await testid('constellation-products').getByText('Local models', { exact: true }).waitFor({ timeout: pageMs })
  assert.deepEqual(englishOffences(await visibleText(page)), [])
  assert.deepEqual(pageLog, [])
}
