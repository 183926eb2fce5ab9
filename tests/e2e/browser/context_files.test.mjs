// The context-file editor against the real program in headless Chromium: on the Tool configs
// page Claude Code's missing user file opens with its template, an edit is previewed as the
// plan's diff, applied onto disk and undone (the file it created goes again); on the
// Conversations page a project's CLAUDE.md is edited from the instruction-files panel of one
// conversation, saved and undone back to its old text.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test context_files.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 15_000

test('context files are edited, previewed, applied and undone from two pages', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const { child, url, tmp, env } = await startProgram(bin, cleanups)
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()} ${m.location().url}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)

  // 1. Tool configs: the user's own CLAUDE.md, which does not exist yet.
  await page.locator('[data-testid="nav"]').getByText('工具配置', { exact: true }).click({ timeout: pageMs })
  const panel = page.locator('[data-testid="toolconfigs-page"] [data-testid="contextfiles-panel"]')
  await clickWhenReady(panel.locator('[data-testid="contextfiles-user-claude"]'))
  const userFile = path.join(env.HOME, '.claude', 'CLAUDE.md')
  const editor = panel.locator('[data-testid="context-editor"]')
  try {
    await editor.waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the editor never opened: ${err.message}${explain()}`)
  }
  assert.equal(await editor.locator('[data-testid="context-editor-path"]').textContent(), userFile)
  await editor.locator('[data-testid="context-editor-template"]').waitFor({ timeout: pageMs })
  const text = editor.locator('[data-testid="context-editor-text"] textarea')
  assert.match(await text.inputValue(), /^# Project Context\n/)

  await text.fill('# My rules\n\n- Run the tests first.\n')
  await clickWhenReady(editor.locator('[data-testid="context-editor-preview"]'))
  const diff = editor.locator('[data-testid="context-editor-diff"]')
  await diff.waitFor({ timeout: pageMs })
  assert.match((await diff.textContent()) ?? '', /\+- Run the tests first\./)
  assert.equal(existsSync(userFile), false, 'a preview writes nothing')
  await clickWhenReady(editor.locator('[data-testid="context-editor-apply"]'))
  await editor.locator('[data-testid="context-editor-saved"]').waitFor({ timeout: pageMs })
  assert.equal(await readFile(userFile, 'utf8'), '# My rules\n\n- Run the tests first.\n')

  await clickWhenReady(editor.locator('[data-testid="context-editor-undo"]'))
  await editor.locator('[data-testid="context-editor-undone"]').waitFor({ timeout: pageMs })
  await until('the created file removed', async () => !existsSync(userFile), pageMs)
  await editor.locator('[data-testid="context-editor-template"]').waitFor({ timeout: pageMs })
  assert.match(await text.inputValue(), /^# Project Context\n/)

  // 2. Conversations: a project's CLAUDE.md from the instruction-files panel.
  const work = path.join(tmp, 'work', 'app')
  const projectFile = path.join(work, 'CLAUDE.md')
  await mkdir(work, { recursive: true })
  await writeFile(projectFile, '# App\n\nUse tabs.\n')
  const transcripts = path.join(env.HOME, '.claude', 'projects', work.replaceAll('/', '-'))
  await mkdir(transcripts, { recursive: true })
  await writeFile(path.join(transcripts, 'ctx1.jsonl'),
    JSON.stringify({ type: 'user', timestamp: '2025-05-01T10:00:00Z', cwd: work, message: { role: 'user', content: 'style please' } }) + '\n')
  await until('the transcript indexed', async () => {
    await rpc('ReindexConversations')
    return (await rpc('ListConversations', {})).some((r) => r.sessionID === 'ctx1')
  }, pageMs, 500)

  await page.locator('[data-testid="nav"]').getByText('会话', { exact: true }).click({ timeout: pageMs })
  const row = page.locator('[data-testid="conversation-row-claude-ctx1"]')
  await row.waitFor({ timeout: pageMs })
  await row.click()
  const fileBox = page.locator('[data-testid="conversation-context-CLAUDE.md"]')
  await fileBox.waitFor({ timeout: pageMs })
  await fileBox.locator('summary').click()
  await clickWhenReady(fileBox.locator('[data-testid="conversation-context-edit-CLAUDE.md"]'))
  const convEditor = fileBox.locator('[data-testid="context-editor"]')
  await convEditor.waitFor({ timeout: pageMs })
  const convText = convEditor.locator('[data-testid="context-editor-text"] textarea')
  assert.equal(await convText.inputValue(), '# App\n\nUse tabs.\n')
  await convText.fill('# App\n\nUse spaces.\n')
  await clickWhenReady(convEditor.locator('[data-testid="context-editor-preview"]'))
  const convDiff = convEditor.locator('[data-testid="context-editor-diff"]')
  await convDiff.waitFor({ timeout: pageMs })
  const shown = (await convDiff.textContent()) ?? ''
  assert.match(shown, /-Use tabs\./)
  assert.match(shown, /\+Use spaces\./)
  await clickWhenReady(convEditor.locator('[data-testid="context-editor-apply"]'))
  await convEditor.locator('[data-testid="context-editor-saved"]').waitFor({ timeout: pageMs })
  assert.equal(await readFile(projectFile, 'utf8'), '# App\n\nUse spaces.\n')
  await until('the panel shows the saved text', async () =>
    ((await fileBox.locator('pre').first().textContent()) ?? '').includes('Use spaces.'), pageMs)

  await clickWhenReady(convEditor.locator('[data-testid="context-editor-undo"]'))
  await convEditor.locator('[data-testid="context-editor-undone"]').waitFor({ timeout: pageMs })
  assert.equal(await readFile(projectFile, 'utf8'), '# App\n\nUse tabs.\n')
  await until('the editor shows the old text', async () => (await convText.inputValue()) === '# App\n\nUse tabs.\n', pageMs)
  // The browser's own favicon request is no fault of the page.
  assert.deepEqual(pageLog.filter((l) => !l.includes('/favicon.ico')), [])

  const shots = process.env.KAVRA_TEST_ARTIFACTS
  if (shots) {
    await mkdir(shots, { recursive: true })
    await page.screenshot({ path: path.join(shots, 'context-files.png'), fullPage: true })
  }
  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${explain()}`)
}
