// A task on the Assistant page of the real program in headless Chromium, with the fake coding
// agent on PATH as quarn and a temporary git repository: started with preflight, the checklist
// and the plan with the file it will touch show; executed, the run ends done; after a change to
// the file the change list shows it and its diff.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck FAKE_AGENT_BIN=<build>/tests/e2e/fakeagent/fakeagent \
//     node --test assistant_page.test.mjs
import { execFileSync } from 'node:child_process'
import { mkdir, symlink, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('a planned task runs from the Assistant page and shows its diff', async () => {
  const fake = process.env.FAKE_AGENT_BIN
  assert.ok(fake, 'FAKE_AGENT_BIN names the fake agent')
  const cleanups = []
  try {
    let repo = ''
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ tmp, env }) => {
      const bin = path.join(tmp, 'bin')
      await mkdir(bin, { recursive: true })
      await symlink(fake, path.join(bin, 'quarn'))
      env.PATH = `${bin}:${env.PATH}`
      env.FAKE_AGENT_SCENARIO = 'plan'
      env.GIT_CONFIG_GLOBAL = path.join(tmp, 'gitconfig')
      env.GIT_CONFIG_NOSYSTEM = '1'
      await writeFile(env.GIT_CONFIG_GLOBAL, '[user]\n\temail = t@example.invalid\n\tname = t\n')
      repo = path.join(tmp, 'repo')
      await mkdir(repo, { recursive: true })
      const git = (...args) => execFileSync('git', ['-C', repo, ...args], { env })
      git('init', '-q', '-b', 'main')
      await writeFile(path.join(repo, 'a.txt'), 'one\ntwo\n')
      git('add', '-A')
      git('commit', '-q', '-m', 'base')
    })
    cleanups.push(() => prog.child.stop(15_000))
    const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)

    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)

    const nav = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(nav?.status(), 200, explain())
    await testid('nav').getByText('助手', { exact: true }).click({ timeout: pageMs })

    await testid('assist-cwd').locator('input').fill(repo)
    await testid('assist-prompt').locator('textarea').fill('Fix a.txt')
    const sw = testid('assist-preflight')
    if ((await sw.getAttribute('aria-checked')) !== 'true') await sw.click()
    await clickWhenReady(testid('assist-start'))

    try {
      await testid('assist-check-cwd').waitFor({ timeout: pageMs })
      await testid('assist-will-touch-a.txt').waitFor({ timeout: pageMs })
      await testid('assist-estimate').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`no checklist or plan: ${err.message}${explain()}`)
    }
    assert.equal(await testid('assist-check-cwd').getAttribute('data-status'), 'ok')
    assert.match((await testid('assist-plan').textContent()) ?? '', /Edit a\.txt/)

    await clickWhenReady(testid('assist-execute'))
    await until('the run to end', async () => (await testid('assist-status').getAttribute('data-status')) === 'idle', pageMs)

    await writeFile(path.join(repo, 'a.txt'), 'one\nTWO\n')
    await clickWhenReady(testid('assist-changes'))
    await testid('assist-change-a.txt').waitFor({ timeout: pageMs })
    await clickWhenReady(testid('assist-diff-a.txt'))
    await until('the diff', async () => /\+TWO/.test((await testid('assist-diff').textContent()) ?? ''), pageMs)

    const history = await rpc('AssistListThreads', '')
    assert.equal(history.filter((h) => h.kind === 'thread').length, 1)
    if (process.env.KAVRA_TEST_ARTIFACTS) {
      await mkdir(process.env.KAVRA_TEST_ARTIFACTS, { recursive: true })
      await page.screenshot({ path: path.join(process.env.KAVRA_TEST_ARTIFACTS, 'assistant-page.png'), fullPage: true })
    }
    await context.close()
  } finally {
    await runCleanups(cleanups)
  }
})
