// A task on the Board page of the real program in headless Chromium, with the fake coding agent
// on PATH as quarn and a temporary pinned git repository: started from the new-task form, its card
// reaches the done column; after a file appears in its worktree the review shows it, the commit
// lists it with its patch, and the squash merge brings it to main.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck FAKE_AGENT_BIN=<build>/tests/e2e/fakeagent/fakeagent \
//     node --test board_page.test.mjs
import { execFileSync } from 'node:child_process'
import { mkdir, symlink, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('a board task starts, is reviewed, committed and merged from the Board page', async () => {
  const fake = process.env.FAKE_AGENT_BIN
  assert.ok(fake, 'FAKE_AGENT_BIN names the fake agent')
  const cleanups = []
  try {
    let repo = ''
    let git = () => ''
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ tmp, env }) => {
      const bin = path.join(tmp, 'bin')
      await mkdir(bin, { recursive: true })
      await symlink(fake, path.join(bin, 'quarn'))
      env.PATH = `${bin}:${env.PATH}`
      env.GIT_CONFIG_GLOBAL = path.join(tmp, 'gitconfig')
      env.GIT_CONFIG_NOSYSTEM = '1'
      await writeFile(env.GIT_CONFIG_GLOBAL, '[user]\n\temail = t@example.invalid\n\tname = t\n')
      repo = path.join(tmp, 'repo')
      await mkdir(repo, { recursive: true })
      git = (...args) => execFileSync('git', ['-C', repo, ...args], { env }).toString()
      git('init', '-q', '-b', 'main')
      await writeFile(path.join(repo, 'a.txt'), 'one\n')
      git('add', '-A')
      git('commit', '-q', '-m', 'base')
    })
    cleanups.push(() => prog.child.stop(15_000))
    const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
    await rpc('BoardAddRepo', repo)

    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)

    const nav = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(nav?.status(), 200, explain())
    await testid('nav').getByText('任务板', { exact: true }).click({ timeout: pageMs })

    await testid('board-task-name').locator('input').fill('add-notes')
    await testid('board-task-prompt').locator('textarea').fill('Write the notes')
    await clickWhenReady(testid('board-task-start'))
    const wt = `${repo}.deck-worktrees/add-notes`
    try {
      await until('the start notice', async () => ((await testid('board-notice').textContent()) ?? '').includes(wt), pageMs)
      await testid('board-col-idle').getByText('Write the notes').first().waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`the task did not reach the done column: ${err.message}${explain()}`)
    }

    // What the agent would have written.
    await writeFile(path.join(wt, 'notes.md'), 'notes\n')
    await clickWhenReady(testid('board-col-idle').locator('[data-testid^="board-review-"]').first())
    await until('the uncommitted file', async () => /notes\.md/.test((await testid('board-diff-dirty').textContent()) ?? ''), pageMs)

    await testid('board-commit-message').locator('input').fill('add notes')
    await clickWhenReady(testid('board-commit'))
    await testid('board-diff-file-notes.md').waitFor({ timeout: pageMs })
    await until('the patch', async () => /\+notes/.test((await testid('board-diff-patch').textContent()) ?? ''), pageMs)

    await clickWhenReady(testid('board-merge'))
    await until('the merge notice', async () => /已合并到 main/.test((await testid('board-notice').textContent()) ?? ''), pageMs)
    assert.equal(git('show', 'main:notes.md'), 'notes\n')
    assert.equal(git('log', '-1', '--format=%P', 'main').trim().split(' ').length, 1, 'a squashed merge has one parent')

    if (process.env.KAVRA_TEST_ARTIFACTS) {
      await mkdir(process.env.KAVRA_TEST_ARTIFACTS, { recursive: true })
      await page.screenshot({ path: path.join(process.env.KAVRA_TEST_ARTIFACTS, 'board-page.png'), fullPage: true })
    }
    await context.close()
  } finally {
    await runCleanups(cleanups)
  }
})
