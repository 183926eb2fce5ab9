// The CI card of the Automation page against the real program in headless Chromium: a project of
// the conversation index whose origin names github.com (never contacted), a stub gh that reports
// its newest run failed, the card showing that run, opening it through a stub xdg-open, and the
// interval and the repository switch written to cistatus.json.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test ci_card.test.mjs
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('the CI card shows the failed run of the stub repository and opens it', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    let proj = ''
    let stub = ''
    const { url, env, tmp, child } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env }) => {
      stub = path.join(tmp, 'stub')
      await mkdir(stub, { recursive: true })
      const runs = [{ databaseId: 55, name: 'Build', status: 'completed', conclusion: 'failure', url: 'https://github.com/o/r/actions/runs/55', createdAt: new Date().toISOString(), headBranch: 'main' }]
      await writeFile(path.join(stub, 'runs.json'), JSON.stringify(runs))
      await writeFile(path.join(stub, 'gh'), '#!/bin/sh\n[ "$1" = auth ] && exit 0\ncat "$(dirname "$0")/runs.json"\n')
      await writeFile(path.join(stub, 'xdg-open'), '#!/bin/sh\necho "$1" >>"$(dirname "$0")/opened"\n')
      await chmod(path.join(stub, 'gh'), 0o755)
      await chmod(path.join(stub, 'xdg-open'), 0o755)
      proj = path.join(tmp, 'src', 'r')
      await mkdir(proj, { recursive: true })
      execFileSync('git', ['-C', proj, 'init', '-q'])
      execFileSync('git', ['-C', proj, 'remote', 'add', 'origin', 'https://github.com/o/r.git'])
      const dir = path.join(env.HOME, '.claude', 'projects', proj.replaceAll('/', '-'))
      await mkdir(dir, { recursive: true })
      await writeFile(path.join(dir, 's1.jsonl'), JSON.stringify({ type: 'user', cwd: proj, timestamp: new Date().toISOString(), message: { role: 'user', content: 'CI 红了' } }) + '\n')
      const data = path.join(env.APPDATA, 'kavra-deck')
      await mkdir(data, { recursive: true })
      await writeFile(path.join(data, 'cistatus.json'), JSON.stringify({ enabled: true }))
      Object.assign(env, { PATH: `${stub}:${env.PATH}` })
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    await rpc('ReindexConversations')
    const projects = await rpc('DistillProjects')
    assert.ok(projects.some((p) => p.cwd === proj), JSON.stringify(projects))

    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('自动化', { exact: true }).click({ timeout: pageMs })
    const row = page.locator('[data-testid="ci-repo-o/r"]')
    try {
      await row.locator('[data-testid="ci-state-o/r"]').getByText('失败').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    assert.match(await row.textContent(), /Build · main 分支/)
    assert.equal(await page.locator('[data-testid="ci-gh-ready"]').count(), 1)

    await clickWhenReady(page.locator('[data-testid="ci-open-o/r"]'))
    const opened = path.join(stub, 'opened')
    await until('the run page opened', async () => existsSync(opened) && (await readFile(opened, 'utf8')).trim() !== '', pageMs)
    assert.equal((await readFile(opened, 'utf8')).trim(), 'https://github.com/o/r/actions/runs/55')

    await page.locator('[data-testid="ci-interval"]').click()
    await page.locator('.n-base-select-option').getByText('每 10 分钟', { exact: true }).click({ timeout: pageMs })
    const file = path.join(env.APPDATA, 'kavra-deck', 'cistatus.json')
    await until('the interval saved', async () => JSON.parse(await readFile(file, 'utf8')).intervalMin === 10, pageMs)

    await clickWhenReady(page.locator('[data-testid="ci-repo-enabled-o/r"]'))
    await until('the switch saved', async () => JSON.parse(await readFile(file, 'utf8')).repoEnabled?.['o/r'] === false, pageMs)
    await page.locator('[data-testid="ci-repo-enabled-o/r"].n-switch:not(.n-switch--active)').waitFor({ timeout: pageMs })
  } finally {
    await runCleanups(cleanups)
  }
})
