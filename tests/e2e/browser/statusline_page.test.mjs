// The status-line switch on the Hooks & guard page against the real program
// in headless Chromium, on a Claude Code settings folder of the test's own
// that already holds another party's line: switching on asks first, replacing
// writes this program's --statusline command, switching off removes the key.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test statusline_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('hooks page replaces another status line only after asking, and switches it off', async () => {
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
  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-statusline-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const configDir = path.join(work, 'claude-config')
  await mkdir(configDir, { recursive: true })
  const settings = path.join(configDir, 'settings.json')
  const theirs = { type: 'command', command: 'ccstatusline', padding: 1 }
  await writeFile(settings, JSON.stringify({ statusLine: theirs }, null, 2))

  const { child, url, tmp } = await startProgram(bin, cleanups, { CLAUDE_CONFIG_DIR: configDir })
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const file = async () => JSON.parse(await readFile(settings, 'utf8'))

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await testid('nav').getByText('钩子与守卫', { exact: true }).click({ timeout: pageMs })

  await until('the other line shown', async () => (await testid('statusline-command').textContent({ timeout: 5_000 }).catch(() => '')) === 'ccstatusline', pageMs)
  await clickWhenReady(testid('statusline-switch'), pageMs)
  await until('the question', async () => /确认后才会替换/.test((await testid('statusline-conflict').textContent({ timeout: 5_000 }).catch(() => '')) ?? ''), pageMs)
  assert.deepEqual((await file()).statusLine, theirs, 'nothing written before the answer' + explain())

  await clickWhenReady(testid('statusline-replace'), pageMs)
  await until('our line in the file', async () => ((await file()).statusLine?.command ?? '').endsWith(' --statusline'), pageMs)
  assert.deepEqual((await file()).statusLine, { type: 'command', command: `'${bin}' --statusline`, padding: 0 })
  // The file is written before the answer reaches the page.
  await until('our command shown', async () => (await testid('statusline-command').textContent()) === `'${bin}' --statusline`, pageMs)

  await clickWhenReady(testid('statusline-switch'), pageMs)
  await until('the key removed', async () => !('statusLine' in (await file())), pageMs)
  await until('shown as off', async () => /未启用/.test((await testid('statusline-state').textContent()) ?? ''), pageMs)
}
