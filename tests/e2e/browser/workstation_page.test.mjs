// The My workstation page in headless Chromium against the real program: the four targets, a
// block written into CLAUDE.md through its diff, the backup listed under Presets and restored, a
// timeline entry recorded from the machine's profile and a delivered file listed.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test workstation_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('the My workstation page writes a block, lists its backup and restores it', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const original = '# Mine\nKeep it short.\n'
    const { url, env, tmp, child } = await startProgram(bin, cleanups, {}, 30_000, async ({ env }) => {
      await mkdir(path.join(env.HOME, '.claude'), { recursive: true })
      await writeFile(path.join(env.HOME, '.claude', 'CLAUDE.md'), original)
    })
    const file = path.join(env.HOME, '.claude', 'CLAUDE.md')
    await shellRPC(url, env.KAVRA_SHELL_TOKEN)('DeliverLedgerRecord', file, 'f00dcafe0123456789', 'team-pack', 'claude')
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const el = (id) => page.locator(`[data-testid="${id}"]`)

    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('我的工作站', { exact: true }).click({ timeout: pageMs })
    for (const t of ['quarn', 'claude', 'codex', 'gemini']) await el(`workstation-target-${t}`).waitFor({ timeout: pageMs })
    assert.ok((await el('workstation-target-claude').innerText()).includes(file))

    await el('workstation-pick-claude').click({ timeout: pageMs })
    await el('workstation-block-id').locator('input').fill('team-notes')
    await el('workstation-block-text').locator('textarea').fill('Review every diff.')
    await clickWhenReady(el('workstation-plan'))
    try {
      await el('workstation-diff').getByText('Review every diff.', { exact: false }).waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    assert.ok((await el('workstation-plan-description').innerText()).includes('「team-notes」区块'))
    await clickWhenReady(el('workstation-apply'))
    await el('workstation-applied').getByText('已写入').waitFor({ timeout: pageMs })
    const written = await readFile(file, 'utf8')
    assert.equal(written, `${original}\n<!-- kavra-deck:team-notes:start -->\nReview every diff.\n<!-- kavra-deck:team-notes:end -->\n`)
    await el('workstation-target-claude').getByText('team-notes').waitFor({ timeout: pageMs })

    await page.locator('.n-tabs-tab').getByText('预设', { exact: true }).click({ timeout: pageMs })
    await el('workstation-backup').first().waitFor({ timeout: pageMs })
    assert.equal(await el('workstation-backup').count(), 1)
    await clickWhenReady(el('workstation-backup').first().locator('button'))
    await el('workstation-plan-description').getByText('还原到', { exact: false }).waitFor({ timeout: pageMs })
    await clickWhenReady(el('workstation-apply'))
    await el('workstation-applied').getByText('已写入').waitFor({ timeout: pageMs })
    await until('the old bytes back', async () => (await readFile(file, 'utf8')) === original, pageMs)
    await until('the restore\'s own backup listed', async () => (await el('workstation-backup').count()) === 2, pageMs)

    await page.locator('.n-tabs-tab').getByText('时间线', { exact: true }).click({ timeout: pageMs })
    await el('workstation-no-timeline').waitFor({ timeout: pageMs })
    await clickWhenReady(el('workstation-record'))
    await el('workstation-entry-0').waitFor({ timeout: pageMs })
    assert.equal(await el('workstation-timeline').locator('tbody tr').count(), 1)

    await page.locator('.n-tabs-tab').getByText('已交付文件', { exact: true }).click({ timeout: pageMs })
    await el('workstation-delivered').getByText(file, { exact: true }).waitFor({ timeout: pageMs })
    assert.ok((await el('workstation-delivered').innerText()).includes('f00dcafe0123'))
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
