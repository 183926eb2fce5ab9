// The Plugin studio page in headless Chromium against the real program, on a private HOME and
// APPDATA: the wizard picks a scanned skill, turns on a local marketplace, shows the live preview
// with its issues and file sizes, generates, shows the next-step commands, asks before replacing
// the folder, and restores the backup it took.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test pluginstudio_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const cleanups = []
after(() => runCleanups(cleanups))

async function put(file, text) {
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, text)
}

test('the plugin studio wizard previews, generates, offers the next commands and restores', async () => {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  let home
  const { child, url, tmp } = await startProgram(bin, cleanups, {}, 30_000, async (ctx) => {
    home = ctx.env.HOME
    ctx.env.CLAUDE_CONFIG_DIR = path.join(home, '.claude')
    await put(path.join(home, '.claude', 'skills', 'review', 'SKILL.md'), '---\nname: review\ndescription: Reviews a diff\n---\nRead the diff first.\n')
  })
  const out = path.join(tmp, 'out')
  const market = path.join(out, 'team')
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  page.on('console', (m) => m.type() === 'error' && pageLog.push(`console.error: ${m.text()}`))
  const why = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (t) => page.locator(`[data-testid="${t}"]`)
  const fill = (t, value) => testid(t).locator('input, textarea').first().fill(value, { timeout: pageMs })
  const textOf = async (t) => (await testid(t).textContent({ timeout: pageMs })) ?? ''

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link${why()}`)
  const item = testid('nav').getByText('插件工作室', { exact: true })
  await item.waitFor({ state: 'attached', timeout: pageMs })
  await item.dispatchEvent('click')

  // An empty form: the preview names what blocks.
  try {
    await testid('studio-issue-name-empty').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`no live preview: ${err.message}${why()}`)
  }
  assert.match(await textOf('studio-issue-outdir-empty'), /还没有选择输出目录/)

  await fill('studio-name', 'review-kit')
  await fill('studio-description', 'Reviews diffs before they ship')
  await fill('studio-author', 'Ann')
  await clickWhenReady(testid('studio-next-step'), pageMs)
  await testid('studio-pick-skill-review').click({ timeout: pageMs })
  await clickWhenReady(testid('studio-next-step'), pageMs)
  await clickWhenReady(testid('studio-next-step'), pageMs)
  await testid('studio-include-marketplace').click({ timeout: pageMs })
  await fill('studio-marketplace-name', 'team')
  await clickWhenReady(testid('studio-next-step'), pageMs)
  await fill('studio-outdir', out)

  await until('the preview to allow generating', async () => /可以生成/.test(await textOf('studio-preview-state')), pageMs)
  const skillRow = testid('studio-file-plugins/review-kit/skills/review/SKILL.md')
  await skillRow.waitFor({ timeout: pageMs })
  assert.match((await skillRow.textContent()) ?? '', /\d+ B/)
  assert.match(await textOf('studio-file-.claude-plugin/marketplace.json'), /\d+ B/)
  assert.match(await textOf('studio-target'), new RegExp(market.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')))
  assert.equal(existsSync(out), false, 'the preview wrote something')

  await clickWhenReady(testid('studio-generate'), pageMs)
  await until('the next steps', async () => (await textOf('studio-next-add').catch(() => '')).includes(`claude plugin marketplace add ${market}`), pageMs)
    .catch((err) => assert.fail(`${err.message}${why()}`))
  assert.match(await textOf('studio-next-install'), /claude plugin install review-kit@team/)
  assert.match(await textOf('studio-next-team'), /<owner>\/<repo>/)
  const manifest = path.join(market, 'plugins', 'review-kit', '.claude-plugin', 'plugin.json')
  const firstText = await readFile(manifest, 'utf8')
  assert.equal(JSON.parse(firstText).name, 'review-kit')
  assert.equal(await readFile(path.join(market, 'plugins', 'review-kit', 'skills', 'review', 'SKILL.md'), 'utf8'),
    await readFile(path.join(home, '.claude', 'skills', 'review', 'SKILL.md'), 'utf8'))

  // Again with another version: the page asks, then backs up and replaces.
  await clickWhenReady(testid('studio-back'), pageMs)
  await clickWhenReady(testid('studio-back'), pageMs)
  await clickWhenReady(testid('studio-back'), pageMs)
  await clickWhenReady(testid('studio-back'), pageMs)
  await fill('studio-version', '2.0.0')
  for (let i = 0; i < 4; i++) await clickWhenReady(testid('studio-next-step'), pageMs)
  await until('the preview of the new version', async () => /"version": "2\.0\.0"/.test((await testid('studio-plugin-json').textContent()) ?? ''), pageMs)
  await clickWhenReady(testid('studio-generate'), pageMs)
  await testid('studio-confirm').waitFor({ timeout: pageMs }).catch((err) => assert.fail(`no overwrite question: ${err.message}${why()}`))
  assert.equal(await readFile(manifest, 'utf8'), firstText)
  await clickWhenReady(testid('studio-confirm-overwrite'), pageMs)
  await testid('studio-backup').waitFor({ timeout: pageMs }).catch((err) => assert.fail(`no backup offered: ${err.message}${why()}`))
  assert.match(await readFile(manifest, 'utf8'), /"version": "2\.0\.0"/)
  await clickWhenReady(testid('studio-restore'), pageMs)
  await until('the restore answer', async () => (await textOf('studio-restored').catch(() => '')).includes(path.join(market, 'plugins', 'review-kit')), pageMs)
  assert.equal(await readFile(manifest, 'utf8'), firstText)
})
