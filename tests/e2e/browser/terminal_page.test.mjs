// The Terminal page in headless Chromium against the real program: a fake claude (first on
// PATH) opened in a tab, a typed line echoed back on the terminal's screen, the new size seen by
// `stty size` after a size change, a refused command shown as its text, and the tab closed.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test terminal_page.test.mjs
import { existsSync, readdirSync } from 'node:fs'
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'
import { fakeClaude } from './terminal_fake.mjs'

const pageMs = Number(process.env.PAGE_MS || 90_000)

test('the Terminal page opens a fake claude, echoes a typed line and follows a resize', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const dir = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-termpage-'))
    cleanups.push(() => rm(dir, { recursive: true, force: true }))
    await writeFile(path.join(dir, 'claude'), fakeClaude)
    await chmod(path.join(dir, 'claude'), 0o755)
    const { child, url, tmp } = await startProgram(bin, cleanups, { PATH: `${dir}:${process.env.PATH}`, FAKE_DIR: dir, LANG: 'zh_CN.UTF-8' })
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('终端', { exact: true }).click({ timeout: pageMs })
    await testid('terminal-page').waitFor({ timeout: pageMs })

    await clickWhenReady(testid('term-open-claude'), pageMs)
    const screen = testid('term-screen').first()
    const shown = async () => (await screen.locator('.xterm-rows').innerText()).replace(/\u00a0/g, ' ')
    await until('the held banner', async () => (await shown()).includes('early line 39'), pageMs, 100).catch(async (e) =>
      assert.fail(e.message + explain() + '\n--- screen ---\n' + (await testid('terminal-page').innerText()).slice(0, 3000) + (await screen.innerHTML()).slice(0, 1500)),
    )
    await until('the prompt', async () => (await shown()).includes('prompt>'), pageMs, 100)
    await screen.click()
    await page.keyboard.type('hello page')
    await page.keyboard.press('Enter')
    await until('the echo', async () => (await shown()).includes('echo:hello page'), pageMs, 100).catch((e) =>
      assert.fail(e.message + explain()),
    )

    await testid('term-size').click()
    await page.locator('.n-base-select-option').getByText('100x30', { exact: true }).click({ timeout: pageMs })
    await screen.click()
    await page.keyboard.type('size')
    await page.keyboard.press('Enter')
    await until('the new size', async () => (await shown()).includes('30 100'), pageMs, 100).catch((e) =>
      assert.fail(e.message + explain()),
    )

    await testid('term-command').locator('input').fill('npm install')
    await clickWhenReady(testid('term-run'), pageMs)
    await until('the refusal', async () => (await testid('term-refusal').innerText()).includes('「npm」不是 Deck 管理的工具，不能在这里运行'), pageMs, 100)

    // Closing the tab ends the session and its program.
    const top = readdirSync(dir).filter((f) => f.startsWith('printed.')).map((f) => Number(f.slice(8)))[0]
    await page.locator('.n-tabs-tab__close').first().click()
    await until('the fake ended', () => {
      try {
        process.kill(top, 0)
        return false
      } catch {
        return true
      }
    }, pageMs, 100)
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
