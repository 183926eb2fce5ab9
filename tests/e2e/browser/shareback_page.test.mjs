// The Share back page in headless Chromium against the real program: the candidates listed,
// two of them previewed with the masked file and its risk notes, pushed to a bare team
// repository behind a fake ssh, and the branch shown.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test shareback_page.test.mjs
import { existsSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups } from './harness.mjs'
import { ghToken, startWithShareBack, teamRepo } from './shareback_fixture.mjs'

const pageMs = 60_000

test('the Share back page previews two items masked and pushes them as a new branch', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const { url, tmp, gitRoot, git, child } = await startWithShareBack(bin, cleanups)
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const el = (id) => page.locator(`[data-testid="${id}"]`)

    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('分享回团队', { exact: true }).click({ timeout: pageMs })
    try {
      await el('shareback-row-skill:claude:review').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    await el('shareback-row-agent:claude:helper').waitFor({ timeout: pageMs })
    assert.equal(await el('shareback-row-skill:claude:packed').count(), 0, 'a delivered skill is not offered')
    assert.equal(await el('shareback-row-skill:claude:imported').count(), 0, 'an imported skill is not offered')

    await el('shareback-pick-skill:claude:review').click({ timeout: pageMs })
    await el('shareback-pick-agent:claude:helper').click({ timeout: pageMs })
    await el('shareback-repo').locator('input').fill(teamRepo)
    await clickWhenReady(el('shareback-preview'))
    try {
      await el('shareback-view').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    const branch = (await el('shareback-branch').textContent()).trim()
    assert.match(branch, /^deck\/share\/annlee\/\d{8}-\d{6}$/)
    const mainRow = el('shareback-file-skills/review/SKILL.md')
    await mainRow.waitFor({ timeout: pageMs })
    const mainText = await mainRow.textContent()
    assert.ok(mainText.includes('密钥或令牌'), mainText)
    assert.ok(mainText.includes('技能 / 子代理会影响助手的行为:发布前请再读一遍内容'), mainText)
    assert.ok(mainText.includes('含已自动脱敏的内容:'), mainText)
    assert.ok((await el('shareback-file-skills/review/check.sh').textContent()).includes('含可执行脚本:团队成员运行前请先审阅'))
    await el('shareback-file-agents/helper.md').waitFor({ timeout: pageMs })
    assert.ok((await el('shareback-total').textContent()).includes('3'))
    assert.equal(await el('shareback-blocked').count(), 0)
    if (process.env.KAVRA_TEST_ARTIFACTS) {
      await page.screenshot({ path: path.join(process.env.KAVRA_TEST_ARTIFACTS, 'shareback-preview.png'), fullPage: true })
    }

    await clickWhenReady(el('shareback-push'))
    try {
      await el('shareback-result').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    assert.ok((await el('shareback-hint').textContent()).includes(`已推送到分支 ${branch}`))
    assert.equal(await el('shareback-open-compare').count(), 0, 'no compare page for a host off the list')
    const bare = path.join(gitRoot, 'srv', 'team.git')
    const commit = git(bare, 'rev-parse', branch)
    assert.ok((await el('shareback-commit').textContent()).includes(commit))
    const shared = git(bare, 'show', `${branch}:skills/review/SKILL.md`)
    assert.ok(!shared.includes(ghToken) && shared.includes('<redacted>'), shared)
    assert.ok(git(bare, 'ls-tree', '-r', '--name-only', branch).split('\n').includes('agents/helper.md'))
  } finally {
    await runCleanups(cleanups)
  }
})
