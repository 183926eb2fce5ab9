// Project memory against the real program: a distillation by the fake agent over /rpc (its
// candidates, the work folder it ran in, no transcript left), the memory block written into a
// CRLF CLAUDE.md through a plan with a backup, a stale plan refused, a restore, and the Project
// memory page in headless Chromium ticking a candidate, applying it and showing the backup.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck FAKE_AGENT_BIN=<build>/tests/e2e/fakeagent/fakeagent \
//     node --test project_memory.test.mjs
import { existsSync } from 'node:fs'
import { appendFile, chmod, mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const fakeAgent = process.env.FAKE_AGENT_BIN || ''
const pageMs = 60_000

test('distil with the fake agent, write the memory block, restore it, and the page', async (t) => {
  if (!fakeAgent) {
    t.skip('FAKE_AGENT_BIN is not set')
    return
  }
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    let proj = ''
    let agentLog = ''
    const original = '# Team rules\r\nBe kind.\r\n'
    const { url, env, tmp, child } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env }) => {
      const fakebin = path.join(tmp, 'fakebin')
      await mkdir(fakebin, { recursive: true })
      agentLog = path.join(tmp, 'agent.log')
      await writeFile(path.join(fakebin, 'claude'), `#!/bin/sh\nFAKE_AGENT_SCENARIO=memory exec '${fakeAgent}' "$@"\n`)
      await chmod(path.join(fakebin, 'claude'), 0o755)
      proj = path.join(tmp, 'app')
      await mkdir(proj, { recursive: true })
      await writeFile(path.join(proj, 'CLAUDE.md'), original)
      const dir = path.join(env.HOME, '.claude', 'projects', proj.replaceAll('/', '-'))
      await mkdir(dir, { recursive: true })
      await writeFile(path.join(dir, 's1.jsonl'), JSON.stringify({ type: 'user', cwd: proj, timestamp: new Date().toISOString(), message: { role: 'user', content: '例程用什么存' } }) + '\n')
      Object.assign(env, { PATH: `${fakebin}:${env.PATH}`, FAKE_AGENT_LOG: agentLog })
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    await rpc('ReindexConversations')
    const projects = await rpc('DistillProjects')
    assert.ok(projects.some((p) => p.cwd === proj), JSON.stringify(projects))

    const transcriptsBefore = await readdir(path.join(env.HOME, '.claude', 'projects'))
    const run = await rpc('DistillRun', proj, 7, '')
    assert.equal(run.candidates.length, 2, JSON.stringify(run))
    for (const c of run.candidates) assert.match(c.id, /^[0-9a-f]{12}$/)
    assert.equal(run.summary, '提炼出 2 条候选(决策 1·约定 0·教训 1·待办 0·事实 0)')
    const started = (await readFile(agentLog, 'utf8')).split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((l) => l.cwd)
    assert.equal(started.cwd, path.join(env.APPDATA, 'kavra-deck', 'handoff', '.work'))
    const workSlug = started.cwd.replace(/[^A-Za-z0-9]/g, '-')
    const left = await readdir(path.join(env.HOME, '.claude', 'projects', workSlug)).catch(() => [])
    assert.deepEqual(left.filter((f) => f.endsWith('.jsonl')), [], 'the run left no transcript')
    assert.deepEqual((await readdir(path.join(env.HOME, '.claude', 'projects'))).filter((d) => d !== workSlug), transcriptsBefore)

    // The block goes in with CRLF, the text around it unchanged; one backup.
    const plan = await rpc('ProjectMemoryPlan', proj, 'claude', [run.candidates[0]])
    const applied = await rpc('ProjectMemoryApply', proj, 'claude', plan)
    assert.equal(applied.success, true, JSON.stringify(applied))
    const written = await readFile(path.join(proj, 'CLAUDE.md'), 'utf8')
    assert.ok(written.startsWith(original + '\r\n<!-- kavra-deck:memory:start -->\r\n## 项目记忆\r\n'), written)
    assert.ok(!/[^\r]\n/.test(written), 'every line ends in CRLF')
    const backups = await rpc('ProjectMemoryBackups', proj, 'claude')
    assert.equal(backups.length, 1)

    // Edited after the preview: refused, nothing written.
    const second = await rpc('ProjectMemoryPlan', proj, 'claude', [run.candidates[1]])
    await appendFile(path.join(proj, 'CLAUDE.md'), 'edit\r\n')
    const stale = await rpc('ProjectMemoryApply', proj, 'claude', second)
    assert.equal(stale.success, false)
    assert.equal(stale.whatHappened, '文件在预览之后被修改过,请重新预览后再应用。')
    assert.equal(await readFile(path.join(proj, 'CLAUDE.md'), 'utf8'), written + 'edit\r\n')

    // The restore plan, applied, gives back the original bytes.
    const restore = await rpc('ProjectMemoryPlanRestore', proj, 'claude', backups[0].id)
    const back = await rpc('ProjectMemoryApply', proj, 'claude', restore)
    assert.equal(back.success, true, JSON.stringify(back))
    assert.equal(await readFile(path.join(proj, 'CLAUDE.md'), 'utf8'), original)

    // The page: distil, tick one candidate off, apply, see the backup.
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('项目记忆', { exact: true }).click({ timeout: pageMs })
    await page.locator('[data-testid="projectmemory-project-app"]').click({ timeout: pageMs })
    await page.locator('[data-testid="projectmemory-target-claude"] input:checked').waitFor({ state: 'attached', timeout: pageMs })
    // The backups load after the targets: wait for the ones taken above.
    const backupsBefore = (await rpc('ProjectMemoryBackups', proj, 'claude')).length
    await until('the backups on the page', async () => (await page.locator('[data-testid="projectmemory-backup"]').count()) === backupsBefore, pageMs)
    await clickWhenReady(page.locator('[data-testid="projectmemory-run"]'))
    const second2 = page.locator(`[data-testid="projectmemory-candidate-${run.candidates[1].id}"] .n-checkbox`)
    try {
      await second2.waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    await second2.click()
    await page.locator('[data-testid="projectmemory-plan"]').getByText('1 条').waitFor({ timeout: pageMs })
    await clickWhenReady(page.locator('[data-testid="projectmemory-plan"]'))
    await clickWhenReady(page.locator('[data-testid="projectmemory-apply"]'))
    await page.locator('[data-testid="projectmemory-applied"]').getByText('已写入').waitFor({ timeout: pageMs })
    await until('the new backup on the page', async () => (await page.locator('[data-testid="projectmemory-backup"]').count()) === backupsBefore + 1, pageMs)
    const final = await readFile(path.join(proj, 'CLAUDE.md'), 'utf8')
    assert.ok(final.includes(run.candidates[0].text) && !final.includes(run.candidates[1].text), final)
  } finally {
    await runCleanups(cleanups)
  }
})
