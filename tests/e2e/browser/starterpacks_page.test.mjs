// The Starter packs page in headless Chromium against the real program: the three cards with
// their ready tool, the "writing-office" preview for Claude Code from the official skills
// repository over loopback https, its items with the skipped skill and its reason, the files
// with their diffs, and the preview discarded; then "web-frontend" applied with its skill
// unreachable, marked applied and incomplete, and restored after an edit with a copy kept.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test starterpacks_page.test.mjs
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups } from './harness.mjs'
import { refusedPort, startWithStarterPacks, userSettings } from './starterpack_fixture.mjs'

const pageMs = 60_000

// The program with the fixture's options and Chromium on its Starter packs page.
async function openStarterPage(cleanups, options) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const { url, tmp, home, child } = await startWithStarterPacks(bin, cleanups, options)
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const el = (id) => page.locator(`[data-testid="${id}"]`)
  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  await page.locator('[data-testid="nav"]').getByText('场景包', { exact: true }).click({ timeout: pageMs })
  return { page, home, pageLog, explain, el }
}

test('the Starter packs page previews writing-office for Claude Code', async () => {
  const cleanups = []
  try {
    const { home, pageLog, explain, el } = await openStarterPage(cleanups)
    for (const id of ['web-frontend', 'writing-office', 'student-homework']) {
      await el(`starter-card-${id}`).waitFor({ timeout: pageMs })
      await el(`starter-ready-${id}`).getByText('Claude Code').waitFor({ timeout: pageMs })
    }
    const card = await el('starter-card-writing-office').innerText()
    for (const want of ['写作办公', '文档协作写作', 'Word 文档', 'Excel 表格', '长期记忆', '危险命令拦截',
      'https://github.com/anthropics/skills/tree/main/skills/docx']) {
      assert.ok(card.includes(want), `${want} in\n${card}`)
    }

    await clickWhenReady(el('starter-preview-writing-office'))
    try {
      await el('starter-view').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    const xlsx = await el('starter-item-xlsx').innerText()
    assert.ok(xlsx.includes('跳过') && xlsx.includes('官方来源里没找到这个技能（缺少 SKILL.md）。'), xlsx)
    assert.ok((await el('starter-item-docx').innerText()).includes('2 个文件，来自官方来源。'))
    await el('starter-partial').waitFor({ timeout: pageMs })
    const diffs = await el('starter-diff').allTextContents()
    assert.ok(diffs.some((d) => d.includes('<!-- kavra-deck:starter-pack:writing-office begin -->')), diffs.join('\n---\n'))
    assert.ok(diffs.some((d) => d.includes('+ mcpServers.memory: ')), diffs.join('\n---\n'))
    assert.ok(diffs.some((d) => d.includes('--bashguard')), diffs.join('\n---\n'))
    assert.equal(await el('starter-file').count(), 6)
    assert.equal(readFileSync(path.join(home, '.claude', 'settings.json'), 'utf8'), userSettings, 'a preview writes nothing')

    await clickWhenReady(el('starter-discard'))
    await el('starter-view').waitFor({ state: 'detached', timeout: pageMs })
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})

test('the Starter packs page applies web-frontend and restores it keeping a copy of an edit', async () => {
  const cleanups = []
  try {
    const repo = `https://127.0.0.1:${await refusedPort()}/skills.git`
    const { page, home, pageLog, explain, el } = await openStarterPage(cleanups, { repo })
    const rules = path.join(home, '.claude', 'CLAUDE.md')
    await clickWhenReady(el('starter-preview-web-frontend'))
    try {
      await clickWhenReady(el('starter-apply'))
      await el('starter-outcome').getByText('场景包已应用，随时可以一键还原').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    assert.ok((await el('starter-written').innerText()).includes(rules))
    assert.ok(readFileSync(rules, 'utf8').includes('kavra-deck:starter-pack:web-frontend'))
    await el('starter-incomplete-web-frontend').waitFor({ timeout: pageMs })
    const missing = await el('starter-missing-web-frontend').innerText()
    assert.ok(missing.includes('缺少：') && missing.includes('网页界面设计'), missing)

    writeFileSync(rules, 'my own rules\n')
    const restore = page.locator('[data-testid^="starter-restore-sp-"]')
    await clickWhenReady(restore)
    await el('starter-restore-force').waitFor({ timeout: pageMs })
    assert.ok((await el('starter-conflicts').innerText()).includes(rules))
    assert.equal(readFileSync(rules, 'utf8'), 'my own rules\n', 'nothing changed before the force')
    await clickWhenReady(el('starter-restore-force'))
    await el('starter-kept').waitFor({ timeout: pageMs })
    const kept = (await el('starter-kept').locator('code').innerText()).trim()
    assert.equal(readFileSync(path.join(kept, '1-CLAUDE.md.bak'), 'utf8'), 'my own rules\n')
    assert.equal(existsSync(rules), false)
    assert.equal(readFileSync(path.join(home, '.claude', 'settings.json'), 'utf8'), userSettings)
    await el('starter-record-status').getByText('已还原').waitFor({ timeout: pageMs })
    await el('starter-applied-web-frontend').waitFor({ state: 'detached', timeout: pageMs })
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
