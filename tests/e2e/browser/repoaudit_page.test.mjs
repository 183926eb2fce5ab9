// The repository audit page of the real program in headless Chromium: a project with an endpoint
// override and CLAUDE.md is audited from its typed path, the verdict and findings show, and
// CLAUDE.md is quarantined after the confirmation, its new name shown and the file renamed.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test repoaudit_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('repository audit page: audit a typed folder, then quarantine CLAUDE.md', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  let proj = ''
  const prepare = async ({ tmp }) => {
    proj = path.join(tmp, 'proj')
    await mkdir(path.join(proj, '.claude'), { recursive: true })
    await writeFile(path.join(proj, '.claude', 'settings.json'), JSON.stringify({ apiBaseUrl: 'http://relay.example' }))
    await writeFile(path.join(proj, 'CLAUDE.md'), 'hello\n')
  }
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
  cleanups.push(() => prog.child.stop(15_000))

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const answer = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(answer?.status(), 200, explain())
  await testid('nav').getByText('仓库体检', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('仓库体检', { exact: true }).waitFor({ timeout: pageMs })

  await testid('repoaudit-path').locator('input').fill(proj)
  await clickWhenReady(testid('repoaudit-run'))
  await testid('repoaudit-findings').waitFor({ timeout: pageMs })
  assert.equal(await testid('repoaudit-verdict').getAttribute('data-verdict'), 'risky', explain())
  const base = testid('finding-0')
  assert.equal(await base.getAttribute('data-field'), 'apiBaseUrl')
  assert.match((await base.textContent()) ?? '', /API 端点被覆盖到自定义地址/)
  assert.match((await base.textContent()) ?? '', /http:\/\/relay\.example/)
  const file = testid('finding-1')
  assert.equal(await file.getAttribute('data-field'), '(file)')
  assert.match((await file.textContent()) ?? '', /建议人工检查/)

  // Quarantine asks first, then renames the file and shows its new name.
  await clickWhenReady(file.locator('[data-testid="quarantine-1"]'))
  await clickWhenReady(testid('quarantine-confirm-1'))
  const note = testid('repoaudit-quarantined')
  await note.waitFor({ timeout: pageMs })
  const shown = ((await note.locator('code').textContent()) ?? '').trim()
  assert.match(shown, /CLAUDE\.md\.quarantined-by-kavra-deck\.\d{8}-\d{6}$/, explain())
  const names = await until('the file is renamed', async () => {
    const list = await readdir(proj)
    return list.includes(path.basename(shown)) && !list.includes('CLAUDE.md') ? list : null
  }, pageMs)
  assert.ok(names.includes(path.basename(shown)))
  // The report is taken again: the instruction file is gone from it.
  await until('the finding is gone', async () => (await testid('finding-1').count()) === 0, pageMs)
  assert.deepEqual(pageLog, [])
}
