// The Personal memory page's content and integrations in headless Chromium, against the real
// program with the loopback test server as the memory server: Gemini CLI attached and detached from
// the page, "generate" turned on through the consent dialog (the hook entry then in the agent's
// settings), the remembered items listed and one marked useful, a proposal queued by a real
// `kavra-deck --memory-mcp` confirmed, a dry-run import previewed, and the feedback CSV saved where
// the save dialog answers.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test memory_page_content.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readFile, realpath, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { notesDir, readJSONLines, startBridge, writeTestServerProgram } from './memory_harness.mjs'

const pageMs = 90_000

test('personal memory page: tools, generate with consent, items, marks, proposals, import and the CSV', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const notes = await notesDir(cleanups)
  const server = await writeTestServerProgram(path.join(notes.dir, 'bin', 'recallo-server'), notes)
  const csvFile = path.join(notes.dir, 'marks.csv')
  const dialogs = path.join(notes.dir, 'dialogs.json')
  await writeFile(dialogs, JSON.stringify([csvFile]))
  let settingsFile = ''
  const prog = await startProgram(requireProgram(), cleanups, { KAVRA_RECALLO_BIN: server, KAVRA_SHELL_DIALOGS: dialogs }, 30_000,
    async ({ tmp, env, dataDir }) => {
      env.CLAUDE_CONFIG_DIR = path.join(tmp, 'claude-config')
      settingsFile = path.join(env.CLAUDE_CONFIG_DIR, 'settings.json')
      await mkdir(env.CLAUDE_CONFIG_DIR, { recursive: true })
      await writeFile(settingsFile, JSON.stringify({ model: 'opus' }, null, 2))
      await mkdir(path.join(env.HOME, '.gemini'), { recursive: true })
      await writeFile(path.join(env.HOME, '.gemini', 'settings.json'), '{\n  "theme": "dark"\n}\n')
      await mkdir(dataDir, { recursive: true })
      await writeFile(path.join(dataDir, 'memory-prefs.json'), '{"auto_start": true}', { mode: 0o600 })
    })
  cleanups.push(() => prog.child.stop(20_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const exe = await realpath(requireProgram())
  await until('the memory server running' + prog.child.describe(), async () => (await rpc('MemoryStatus')).sidecar.state === 'running', pageMs, 200)
  const item = await rpc('MemoryCreateItem', { section: 'profile', name: 'Prefers pnpm', description: '', body: 'Uses pnpm in every repository' })

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const text = async (id) => (await testid(id).first().textContent()).trim()
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}${explain()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'personal-memory') : path.join(prog.tmp, 'shots')
  await mkdir(shots, { recursive: true })
  const sessionStart = async () => (JSON.parse(await readFile(settingsFile, 'utf8')).hooks?.SessionStart ?? [])
    .flatMap((g) => g.hooks ?? []).filter((h) => h.command === exe && JSON.stringify(h.args) === '["--memory-context"]')

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await step('the page opens with the server running', async () => {
    await testid('nav').getByText('个人记忆', { exact: true }).click({ timeout: pageMs })
    await until('the running state', async () => (await testid('memory-state').getAttribute('data-state')) === 'running', pageMs, 100)
  })

  await step('Gemini CLI attached and detached from the page', async () => {
    await clickWhenReady(testid('memory-tool-gemini-attach'), pageMs)
    await testid('memory-tool-gemini-attached').waitFor({ timeout: pageMs })
    assert.match(await text('memory-tool-backup'), /deck-migration-backups\/\d{8}T\d{6}\.\d{3}-memory-mcp-attach-gemini\/gemini-settings\.json$/)
    const doc = JSON.parse(await readFile(path.join(prog.env.HOME, '.gemini', 'settings.json'), 'utf8'))
    assert.deepEqual(doc, { theme: 'dark', mcpServers: { 'kavra-recallo': { command: exe, args: ['--memory-mcp'] } } })
    await page.screenshot({ path: path.join(shots, 'zh-tools-attached.png') })
    await clickWhenReady(testid('memory-tool-gemini-detach'), pageMs)
    await testid('memory-tool-gemini-attach').waitFor({ timeout: pageMs })
    const after = JSON.parse(await readFile(path.join(prog.env.HOME, '.gemini', 'settings.json'), 'utf8'))
    assert.equal(after.mcpServers?.['kavra-recallo'], undefined)
  })

  await step('generate turned off, then on through the consent dialog', async () => {
    // The test server starts with generation on, so the entry is there first.
    await until('the hook of the running server', async () => (await sessionStart()).length === 1, pageMs, 100)
    const generate = testid('memory-set-generate')
    await generate.waitFor({ timeout: pageMs })
    await until('generate shown on', async () => (await generate.getAttribute('class')).includes('n-switch--active'), pageMs, 100)
    await generate.click({ timeout: pageMs })
    await until('the hook removed', async () => (await sessionStart()).length === 0, pageMs, 100)
    await until('generate shown off', async () => !(await generate.getAttribute('class')).includes('n-switch--active'), pageMs, 100)
    await generate.click({ timeout: pageMs })
    await testid('memory-consent-text').waitFor({ timeout: pageMs })
    await page.screenshot({ path: path.join(shots, 'zh-consent.png') })
    await testid('memory-consent-yes').click({ timeout: pageMs })
    await until('the hook back after consent', async () => (await sessionStart()).length === 1, pageMs, 100)
    const [hook] = await sessionStart()
    assert.equal(hook.timeout, 3)
    assert.notEqual((await rpc('MemoryGetPrefs')).consented_at, '', 'the consent is stored')
  })

  await step('the items are listed and one is marked useful', async () => {
    const row = testid(`memory-item-${item.id}`)
    await row.waitFor({ timeout: pageMs })
    assert.equal((await row.locator('[data-testid="memory-item-name"]').textContent()).trim(), 'Prefers pnpm')
    await row.locator('[data-testid="memory-item-note"] input').fill('spot on')
    await row.locator('[data-testid="memory-item-useful"]').click({ timeout: pageMs })
    await testid(`memory-mark-${item.id}`).waitFor({ timeout: pageMs })
    const [mark] = await rpc('MemoryFeedbackList')
    assert.deepEqual([mark.item_id, mark.verdict, mark.note, mark.snapshot.name], [item.id, 'useful', 'spot on', 'Prefers pnpm'])
  })

  await step('a proposal of the bridge is confirmed on the page', async () => {
    const b = startBridge(requireProgram(), prog.env, cleanups)
    const queued = await b.call('r1', 'memory_remember', { text: 'Runs tests with vitest' })
    assert.ok(!queued.result.isError, JSON.stringify(queued))
    assert.equal((await b.end()).code, 0)
    // The queue grows behind the page's back: it is read again when the window regains focus.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    const [p] = await rpc('MemoryPendingList')
    const row = testid(`memory-proposal-${p.id}`)
    await row.waitFor({ timeout: pageMs })
    await page.screenshot({ path: path.join(shots, 'zh-proposal.png') })
    await row.locator('[data-testid="memory-proposal-confirm"]').click({ timeout: pageMs })
    await testid('memory-proposals-none').waitFor({ timeout: pageMs })
    const posted = (await readJSONLines(notes.requestLog)).filter((r) => r.method === 'POST' && r.path === '/api/v1/personal/instructions')
    assert.deepEqual(JSON.parse(posted.at(-1).body), { text: '记住 Runs tests with vitest', project: null })
  })

  await step('a dry-run import shows the parsed lines and imports nothing', async () => {
    await testid('memory-import-text').locator('textarea').fill('[tools] editor: neovim\nsomething else')
    await clickWhenReady(testid('memory-import-dry'), pageMs)
    await testid('memory-import-line').first().waitFor({ timeout: pageMs })
    assert.equal(await text('memory-import-line'), '[tools] editor: neovim')
    assert.match(await text('memory-import-unparsed'), /有 14 个字符没能识别/)
    assert.equal((await rpc('MemoryListItems', '')).length, 2, 'nothing imported by the preview')
    await page.screenshot({ path: path.join(shots, 'zh-import-preview.png') })
  })

  await step('the feedback CSV is saved where the dialog answers', async () => {
    await clickWhenReady(testid('memory-feedback-export'), pageMs)
    await until('the saved note', async () => (await testid('memory-feedback-saved').count()) > 0, pageMs, 100)
    const csv = await readFile(csvFile, 'utf8')
    assert.ok(csv.startsWith('\uFEFFmarked_at,item_id,verdict,note,section,scope,project,name,body,origin,locked\n'), csv)
    assert.ok(csv.includes(`,${item.id},useful,spot on,profile,global,,Prefers pnpm,Uses pnpm in every repository,user,false\n`), csv)
  })

  await step('the same page in English', async () => {
    await testid('lang-toggle').click({ timeout: pageMs })
    await until('the English words', async () => (await text('memory-feedback-export')) === 'Export CSV', pageMs, 100)
    await page.screenshot({ path: path.join(shots, 'en-content.png'), fullPage: true })
  })
}
