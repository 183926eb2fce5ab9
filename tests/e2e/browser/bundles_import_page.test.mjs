// The Share bundles page's import in headless Chromium against the real program: a user pastes
// a bundle with permission rules and a skill, imports both, sees each change plan with its diff,
// applies them (the files appear) while a prompt goes straight into the prompt library, and later takes the import back from the imports list, which
// deletes the prompt and names the other two as ones to remove by hand.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test bundles_import_page.test.mjs
import { existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'

const pageMs = 60_000

test('a user imports rules and a skill as reviewed plans, then takes the import back', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const started = await startProgram(bin, cleanups, { QUARN_CONFIG_DIR: '', CLAUDE_CONFIG_DIR: '' }, 30_000)
    const context = await openBrowser(started.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${started.child.describe()}`
    const el = (id) => page.locator(`[data-testid="${id}"]`)
    const waitFor = async (id) => {
      try {
        await el(id).waitFor({ timeout: pageMs })
      } catch (err) {
        assert.fail(`${err.message}${explain()}`)
      }
    }
    const home = started.env.HOME
    const settings = path.join(home, '.quarn', 'settings.json')
    const skillFile = path.join(home, '.quarn', 'skills', 'my-skill', 'SKILL.md')

    await page.goto(started.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('分享包', { exact: true }).click({ timeout: pageMs })
    await waitFor('bundles-page')
    await waitFor('imports-empty')
    const bundle = {
      v: 1, kind: 'kavra-deck-bundle', name: 'Rules kit', author: 'ann',
      items: [
        { type: 'permissions', name: 'test rules', tool: 'claude', allow: ['Bash(npm test)'], deny: ['Read(./.env)'] },
        { type: 'skill', name: 'My Skill', content: '# hello\n' },
        { type: 'prompt', name: 'Greeting', content: 'Say hello.' },
      ],
    }
    await el('inspect-text').locator('textarea').fill(JSON.stringify(bundle))
    await clickWhenReady(el('inspect-run'))
    await waitFor('inspection')
    assert.equal(await el('inspect-pick-0').getAttribute('aria-checked'), 'true')
    assert.equal(await el('inspect-pick-1').getAttribute('aria-checked'), 'true')
    assert.equal(await el('inspect-pick-2').getAttribute('aria-checked'), 'true')

    await clickWhenReady(el('import-run'))
    await waitFor('import-plans')
    assert.equal((await el('import-plan-path-0').textContent()).trim(), settings)
    assert.ok((await el('import-plan-diff-0').textContent()).includes('+    "allow": ["Bash(npm test)"]'), await el('import-plan-diff-0').textContent())
    assert.equal((await el('import-plan-path-1').textContent()).trim(), skillFile)
    assert.ok((await el('import-plan-diff-1').textContent()).includes('+# hello'))
    assert.equal(existsSync(settings) || existsSync(skillFile), false, 'nothing is written before the user applies')

    await clickWhenReady(el('import-apply'))
    await waitFor('import-recorded')
    assert.deepEqual(JSON.parse(await readFile(settings, 'utf8')).permissions, { allow: ['Bash(npm test)'], deny: ['Read(./.env)'] })
    assert.equal(await readFile(skillFile, 'utf8'), '# hello\n')

    const rpc = shellRPC(started.url, started.env.KAVRA_SHELL_TOKEN)
    const prompts = () => rpc('ListPrompts', '').then((list) => (list ?? []).filter((p) => p.name === 'Greeting'))
    const [greeting] = await prompts()
    assert.equal(greeting?.content, 'Say hello.')
    const [rec] = await rpc('BundleListImports')
    assert.equal(rec.bundleName, 'Rules kit')
    assert.deepEqual(rec.items.map((i) => [i.type, i.localId ?? '']), [['prompt', greeting.id], ['permissions', ''], ['skill', '']])
    await waitFor(`import-record-${rec.id}`)
    const listed = await el(`import-record-${rec.id}`).textContent()
    assert.ok(listed.includes('Rules kit') && listed.includes('My Skill') && listed.includes('test rules'), listed)

    await clickWhenReady(el(`import-remove-${rec.id}`))
    await waitFor('removal-manual')
    const manual = await el('removal-manual').textContent()
    assert.ok(manual.includes('需要手动删除') && manual.includes('My Skill') && manual.includes('test rules'), manual)
    assert.ok((await el('removal-removed').textContent()).includes('Greeting'))
    await waitFor('imports-empty')
    assert.deepEqual(await rpc('BundleListImports'), [])
    assert.deepEqual(await prompts(), [])
  } finally {
    await runCleanups(cleanups)
  }
})
