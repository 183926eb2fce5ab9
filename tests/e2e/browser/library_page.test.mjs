// The library page of the real program in headless Chromium: a rule template previewed and
// written into a project's CLAUDE.md (then found already present), more templates from a
// loopback manifest, a prompt saved, exported and imported through the dialog answers file
// and deleted, and the agent template gallery.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test library_page.test.mjs
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000

const manifest = JSON.stringify([
  {
    id: 'team-house-style', name: 'Team House Style', category: 'language', framework: 'Any',
    description: 'Our own rules', format: 'agents_md', source_url: '',
    content: '# Project Rules\n\n## Review\n- Small commits.\n',
  },
])

test('rules, prompts and agent templates on the library page', async () => {
  const cleanups = []
  try {
    const server = createServer((req, res) => {
      res.writeHead(req.url === '/rules.json' ? 200 : 500, { 'Content-Type': 'application/json' })
      res.end(req.url === '/rules.json' ? manifest : '')
    })
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
    cleanups.push(() => new Promise((resolve) => server.close(resolve)))
    const manifestURL = `http://127.0.0.1:${server.address().port}/rules.json`

    let exportPath = ''
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ tmp, env }) => {
      exportPath = path.join(tmp, 'out', 'prompts.json')
      await mkdir(path.dirname(exportPath), { recursive: true })
      const answers = path.join(tmp, 'dialogs.json')
      await writeFile(answers, JSON.stringify([exportPath, exportPath]))
      env.KAVRA_SHELL_DIALOGS = answers
    })
    cleanups.push(() => prog.child.stop(15_000))
    const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
    const proj = path.join(prog.tmp, 'proj')
    await mkdir(proj, { recursive: true })

    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)

    const nav = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(nav?.status(), 200, explain())
    await testid('nav').getByText('提示词与规则', { exact: true }).click({ timeout: pageMs })

    // A rule template into CLAUDE.md, twice.
    await clickWhenReady(testid('rule-golang-api-service'))
    await testid('rule-format-claude_md').click()
    await until('the CLAUDE.md preview', async () => /^# CLAUDE\.md\n\n# Go API Service/.test((await testid('rule-preview').textContent()) ?? ''), pageMs)
    await testid('rule-project').locator('input').fill(proj)
    await clickWhenReady(testid('rule-write'))
    await testid('rule-write-result').getByText('已写入').waitFor({ timeout: pageMs })
    const claude = await readFile(path.join(proj, 'CLAUDE.md'), 'utf8')
    assert.match(claude, /^# CLAUDE\.md\n\n# Go API Service\n\n## Code style\n/)
    await clickWhenReady(testid('rule-write'))
    await testid('rule-write-result').getByText('文件里已有这段规则').waitFor({ timeout: pageMs })
    assert.equal(await readFile(path.join(proj, 'CLAUDE.md'), 'utf8'), claude)

    // More templates from the manifest.
    await testid('rules-manifest-url').locator('input').fill(manifestURL)
    await clickWhenReady(testid('rules-refresh'))
    await testid('rules-refresh-notice').getByText('共 11 个模板').waitFor({ timeout: pageMs })
    await testid('rule-team-house-style').waitFor({ timeout: pageMs })

    // A prompt saved, exported, imported as a copy and deleted.
    await page.locator('.n-tabs-tab[data-name="prompts"]').click()
    await clickWhenReady(testid('prompt-new'))
    await testid('prompt-name').locator('input').fill('发布检查')
    await testid('prompt-tags').locator('input').fill('release, check')
    await testid('prompt-content').locator('textarea').fill('Check the release notes.')
    await clickWhenReady(testid('prompt-save'))
    const saved = await until('the stored prompt', async () => ((await rpc('ListPrompts', 'all')) ?? []).find((p) => p.name === '发布检查'), pageMs)
    assert.match(saved.id, /^prompt-\d{13}$/)
    assert.deepEqual(saved.tags, ['release', 'check'])
    await testid(`prompt-${saved.id}`).waitFor({ timeout: pageMs })

    await clickWhenReady(testid('prompt-export'))
    await testid('prompt-notice').getByText(exportPath).waitFor({ timeout: pageMs })
    const exported = JSON.parse(await readFile(exportPath, 'utf8'))
    assert.deepEqual(exported.map((p) => p.name), ['发布检查'])
    await clickWhenReady(testid('prompt-import'))
    await testid('prompt-notice').getByText('已导入 1 个').waitFor({ timeout: pageMs })
    const all = (await rpc('ListPrompts', 'all')) ?? []
    assert.equal(all.length, 2, explain())
    const copy = all.find((p) => p.id.startsWith('import-'))
    assert.ok(copy, JSON.stringify(all))
    await testid(`prompt-delete-${copy.id}`).click()
    await clickWhenReady(page.locator(`[data-testid="prompt-delete-${copy.id}-confirm"]`))
    await until('the copy deleted', async () => ((await rpc('ListPrompts', 'all')) ?? []).length === 1, pageMs)

    // The agent template gallery.
    await page.locator('.n-tabs-tab[data-name="agents"]').click()
    await testid('agent-template-compliance.claude').waitFor({ timeout: pageMs })
    assert.equal(await page.locator('[data-testid^="agent-template-open-"]').count(), 5)
    await clickWhenReady(testid('agent-template-open-finance.gemini'))
    await testid('agent-template-guardrails').getByText('只能 propose 退款，不能执行').waitFor({ timeout: pageMs })

    if (process.env.KAVRA_TEST_ARTIFACTS) {
      await mkdir(process.env.KAVRA_TEST_ARTIFACTS, { recursive: true })
      await page.screenshot({ path: path.join(process.env.KAVRA_TEST_ARTIFACTS, 'library-page.png'), fullPage: true })
    }
    await context.close()
  } finally {
    await runCleanups(cleanups)
  }
})
