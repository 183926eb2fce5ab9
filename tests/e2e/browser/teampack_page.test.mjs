// The Team packs page in headless Chromium against the real program: a folder source added,
// a role picked, the secret filled, the preview with its masked diff, the apply, the status,
// and the removal previewed and applied.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test teampack_page.test.mjs
import { existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, until } from './harness.mjs'
import { maskOf, secretValue, startWithPack } from './teampack_fixture.mjs'

const pageMs = 60_000

test('the Team packs page adds, previews, applies and removes a folder pack', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const { url, env, tmp, packDir, child } = await startWithPack(bin, cleanups)
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const home = env.HOME
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const el = (id) => page.locator(`[data-testid="${id}"]`)

    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('团队资料包', { exact: true }).click({ timeout: pageMs })
    await el('teampacks-no-sources').waitFor({ timeout: pageMs })

    await el('teampacks-add-location').locator('input').fill(packDir)
    await clickWhenReady(el('teampacks-add'))
    const [source] = await until('the added source', async () => {
      const list = await rpc('TeamPackListSources')
      return list.length ? list : null
    }, pageMs)
    await el(`teampacks-source-${source.id}`).waitFor({ timeout: pageMs })
    await el('teampacks-role-dev').click({ timeout: pageMs })
    await clickWhenReady(el('teampacks-save-roles'))
    await el('teampacks-notice').waitFor({ timeout: pageMs })
    assert.deepEqual((await rpc('TeamPackListSources'))[0].roles, ['dev'])

    const secret = el('teampacks-secret-DOCS_TOKEN').locator('input')
    assert.equal(await secret.getAttribute('type'), 'password')
    await secret.fill(secretValue)
    await clickWhenReady(el('teampacks-secret-save-DOCS_TOKEN'))
    await el('teampacks-secret-state-DOCS_TOKEN').getByText('已填写').waitFor({ timeout: pageMs })
    assert.equal(await secret.inputValue(), '', 'a stored value is never shown')

    await clickWhenReady(el('teampacks-preview'))
    try {
      await el('teampacks-plan').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    const diffs = await page.locator('[data-testid^="teampacks-diff-"]').allTextContents()
    assert.ok(diffs.some((d) => d.includes(maskOf(secretValue))), diffs.join('\n---\n'))
    const pageText = await el('teampacks-page').innerText()
    assert.ok(!pageText.includes('7d41c9e2b3'), 'the secret never shows on the page')
    assert.ok((await el('teampacks-item-0').innerText()).includes('新增'))

    await clickWhenReady(el('teampacks-apply'))
    await el('teampacks-outcome-title').getByText('资料包已应用,随时可以撤掉自己写的部分').waitFor({ timeout: pageMs })
    assert.ok((await readFile(path.join(home, '.codex', 'config.toml'), 'utf8')).includes('7d41c9e2b3'))
    await el(`teampacks-pack-${source.id}`).getByText('已交付').first().waitFor({ timeout: pageMs })

    await clickWhenReady(el(`teampacks-pack-remove-${source.id}`))
    await el('teampacks-plan').getByText('撤掉资料包 Team Kit').waitFor({ timeout: pageMs })
    await clickWhenReady(el('teampacks-apply'))
    await el('teampacks-outcome-title').getByText('已撤掉资料包写入的内容').waitFor({ timeout: pageMs })
    await el('teampacks-nothing-delivered').waitFor({ timeout: pageMs })
    assert.ok(!existsSync(path.join(home, '.claude', 'skills', 'review')))
    assert.ok(!(await readFile(path.join(home, '.codex', 'config.toml'), 'utf8')).includes('docs'))
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
