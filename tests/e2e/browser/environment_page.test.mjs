// The Environment page of the real program in headless Chromium: a folder added to the user PATH
// is listed as existing and reaches a new login shell, a variable set on the page reaches new
// login shells, autostart turned on writes the XDG entry, and undoing the variable from the
// history list takes it away from new shells again.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test environment_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readFile, writeFile, chmod } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const run = promisify(execFile)

test('environment page: a PATH folder, a variable, autostart, and the variable undone from the history', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  const prog = await startProgram(requireProgram(), cleanups)
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const home = prog.env.HOME
  // A new login shell of the user, with nothing of this process's environment.
  const login = async (script) =>
    (await run('env', ['-i', `HOME=${home}`, 'PATH=/usr/bin:/bin', 'bash', '-lc', script], { timeout: 30_000 })).stdout.trim()
  const folder = path.join(home, 'page-tools', 'bin')
  await mkdir(folder, { recursive: true })
  await writeFile(path.join(folder, 'kavra-page-tool'), '#!/bin/sh\necho page tool ran\n')
  await chmod(path.join(folder, 'kavra-page-tool'), 0o755)

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const fill = (id, value) => testid(id).locator('input').fill(value)

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await testid('nav').getByText('用户环境', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('用户环境', { exact: true }).waitFor({ timeout: pageMs })
  await testid('env-git-version').waitFor({ timeout: pageMs })

  // A PATH folder: listed as existing, journalled, and new login shells run what it holds.
  await fill('env-path-input', folder)
  await clickWhenReady(testid('env-path-add'))
  const row = testid('env-path-row').filter({ hasText: folder })
  await row.waitFor({ timeout: pageMs })
  assert.equal((await row.locator('[data-testid="env-path-exists"]').textContent())?.trim(), '存在')
  await testid('env-path-note').waitFor({ timeout: pageMs })
  assert.equal(await login('kavra-page-tool'), 'page tool ran')

  // A variable: the history shows it first, new login shells see it.
  await fill('env-var-name', 'KAVRA_PAGE_T')
  await fill('env-var-value', 'from the page')
  await clickWhenReady(testid('env-var-set'))
  const setRow = testid('env-history-row').filter({ hasText: 'KAVRA_PAGE_T' })
  await setRow.waitFor({ timeout: pageMs })
  assert.equal(await setRow.getAttribute('data-action'), 'env_set')
  assert.equal(await login('echo "$KAVRA_PAGE_T"'), 'from the page')

  // Autostart on: the entry names this program.
  await clickWhenReady(testid('env-autostart-switch'))
  await testid('env-autostart-exe').waitFor({ timeout: pageMs })
  const entry = path.join(prog.env.XDG_CONFIG_HOME, 'autostart', 'kavra-deck.desktop')
  const text = await readFile(entry, 'utf8')
  assert.match(text, /^Exec=".*kavra-deck" --minimized$/m, text)
  assert.equal((await rpc('AutostartStatus')).enabled, true)
  assert.equal((await testid('env-autostart-location').textContent())?.trim(), '~/.config/autostart/kavra-deck.desktop')

  // The variable undone from the history list: gone for new shells, its row replaced by the undo's.
  await clickWhenReady(setRow.locator('[data-testid="env-history-undo"]'))
  await testid('env-history-note').waitFor({ timeout: pageMs })
  await until('the undo listed as a deletion', async () =>
    (await testid('env-history-row').first().getAttribute('data-action')) === 'env_delete', pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  assert.equal(await login('echo "[$KAVRA_PAGE_T]"'), '[]')
  const history = await rpc('GetRollbackHistory')
  assert.deepEqual(history.map((e) => e.action), ['env_delete', 'autostart_enable', 'path_add'])
  // The folder and autostart stay.
  assert.equal(await login('kavra-page-tool'), 'page tool ran')
  assert.equal((await rpc('AutostartStatus')).enabled, true)

  const artifacts = process.env.KAVRA_TEST_ARTIFACTS
  if (artifacts) {
    await mkdir(artifacts, { recursive: true })
    await page.screenshot({ path: path.join(artifacts, 'environment-page.png'), fullPage: true })
  }
  assert.deepEqual(pageLog, [], explain())
}
