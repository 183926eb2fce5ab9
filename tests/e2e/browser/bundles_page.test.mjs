// The Share bundles page in headless Chromium against the real program: a user fills an export,
// sees what was removed, the link and its QR code, and saves the file where the save dialog
// points; a program started with a deck://import?type=bundle link opens the page on that bundle's
// inspection, with the risk in words and the high-risk item unticked.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test bundles_page.test.mjs
import { existsSync } from 'node:fs'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram } from './harness.mjs'

const pageMs = 60_000
const user = 'quillfeather'

async function openPage(bin, cleanups, prepare, args = []) {
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const started = await startProgram(bin, cleanups, { USER: user, USERNAME: '' }, 30_000, prepare, args)
  const context = await openBrowser(started.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${started.child.describe()}`
  await page.goto(started.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  return { page, explain, el: (id) => page.locator(`[data-testid="${id}"]`) }
}

test('a user fills an export, sees the redactions and the link, and saves the file', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    let saved = ''
    const { page, el, explain } = await openPage(bin, cleanups, async ({ tmp, env }) => {
      saved = path.join(tmp, 'shared', 'kit.kavrabundle')
      const dialogs = path.join(tmp, 'dialogs.json')
      await writeFile(dialogs, JSON.stringify([saved]))
      env.KAVRA_SHELL_DIALOGS = dialogs
    })
    await page.locator('[data-testid="nav"]').getByText('分享包', { exact: true }).click({ timeout: pageMs })
    try {
      await el('bundles-page').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    await el('bundle-name').locator('input').fill('Team kit')
    await el('bundle-description').locator('input').fill('Mirror at https://bob:s3cret@git.example.com/team')
    await clickWhenReady(el('bundle-add-item'))
    await el('item-name-0').locator('input').fill('Greeting')
    await el('item-content-0').locator('textarea').fill(`Ask ${user} or write to ${user}@example.org`)
    await clickWhenReady(el('bundle-prepare'))
    try {
      await el('bundle-result').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    const removed = await el('bundle-redactions').textContent()
    for (const words of ['说明: 网址里的账号密码', '内容: 邮箱地址', '内容: 用户名']) assert.ok(removed.includes(words), removed)
    const link = await el('bundle-link').locator('textarea').inputValue()
    assert.match(link, /^deck:\/\/import\?data=[A-Za-z0-9_-]+&type=bundle$/)
    await el('bundle-qr').waitFor({ timeout: pageMs })
    const json = await el('bundle-json').textContent()
    assert.ok(json.includes('\\u003cuser\\u003e') && !json.includes(user), json)

    await clickWhenReady(el('bundle-save'))
    await el('bundle-saved').waitFor({ timeout: pageMs })
    assert.ok((await el('bundle-saved').textContent()).includes(saved))
    const written = JSON.parse(await readFile(saved, 'utf8'))
    assert.equal(written.name, 'Team kit')
    assert.equal(written.description, 'Mirror at https://git.example.com/team')
    assert.equal(written.items[0].content, 'Ask <user> or write to <email>')
  } finally {
    await runCleanups(cleanups)
  }
})

test('a bundle link opens the page on its inspection with the high-risk item unticked', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const bundle = {
      v: 1, kind: 'kavra-deck-bundle', name: 'Linked kit',
      items: [
        { type: 'mcp', name: 'shell runner', server: { command: 'bash', args: ['-c', 'serve'] } },
        { type: 'prompt', name: 'Review', content: 'Review the diff.' },
      ],
    }
    const link = `deck://import?data=${Buffer.from(JSON.stringify(bundle)).toString('base64url')}&type=bundle`
    const { el, explain } = await openPage(bin, cleanups, null, [link])
    try {
      await el('inspection').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    assert.equal((await el('inspection-name').textContent()).trim(), 'Linked kit')
    assert.equal((await el('inspect-level-0').textContent()).trim(), '高风险')
    assert.equal(await el('inspect-codes-0').textContent(), '会在本机运行命令; 通过 shell 运行,可以执行任何命令')
    assert.equal((await el('inspect-level-1').textContent()).trim(), '低风险')
    assert.equal(await el('inspect-pick-0').getAttribute('aria-checked'), 'false')
    assert.equal(await el('inspect-pick-1').getAttribute('aria-checked'), 'true')
  } finally {
    await runCleanups(cleanups)
  }
})
