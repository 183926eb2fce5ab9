// The Skills page against the real program in headless Chromium: items of Claude Code with
// their team and starter marks and a finding, the kind filter, a copy into Cursor previewed as
// new, then the same, then different with consent and its backup restored; the built-in pdf
// source installed from a loopback HTTPS git server (its throw-away CA given to git through GIT_SSL_CAINFO);
// a folder opened through a stand-in xdg-open; picked items exported and sent to the bin.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test skills_page.test.mjs
import { execFileSync, spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { chmod, mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const here = path.dirname(fileURLToPath(import.meta.url))

test('skills page: marks, filters, copy with consent and restore, install from git, open, export, bin', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function put(file, text) {
  await mkdir(path.dirname(file), { recursive: true })
  await writeFile(file, text)
}

// A bare repository holding skills/pdf, served by git http-backend over HTTPS on loopback.
async function gitServer(work, cleanups) {
  const sh = (cmd, args, cwd = work) => execFileSync(cmd, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] })
  const src = path.join(work, 'repo')
  await put(path.join(src, 'skills/pdf/SKILL.md'), '---\nname: pdf\ndescription: Fill and merge PDF forms\n---\nUse the script.\n')
  await put(path.join(src, 'skills/pdf/scripts/fill.py'), 'print("fill")\n')
  sh('git', ['init', '-q', '-b', 'main', src])
  sh('git', ['-C', src, 'add', '-A'])
  sh('git', ['-C', src, '-c', 'user.name=e2e', '-c', 'user.email=e2e@localhost', 'commit', '-qm', 'fixture'])
  const served = path.join(work, 'srv')
  await mkdir(served)
  sh('git', ['clone', '-q', '--bare', src, path.join(served, 'skills.git')])
  sh('git', ['-C', path.join(served, 'skills.git'), 'config', 'uploadpack.allowFilter', 'true'])
  sh('git', ['-C', path.join(served, 'skills.git'), 'config', 'uploadpack.allowAnySHA1InWant', 'true'])
  const tls = path.join(work, 'tls')
  const proc = spawn('python3', [path.join(here, '..', 'skills', 'git_https.py'), 'serve', tls, served], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  cleanups.push(() => proc.kill('SIGKILL'))
  const address = await new Promise((resolve, reject) => {
    let seen = ''
    proc.stdout.on('data', (d) => {
      seen += d
      const m = /http:\/\/127\.0\.0\.1:\d+/.exec(seen)
      if (m) resolve(m[0])
    })
    proc.on('exit', () => reject(new Error(`the git server ended: ${seen}`)))
  })
  return { repo: `${address.replace('http:', 'https:')}/skills.git`, ca: path.join(tls, 'ca.pem') }
}

async function run(cleanups) {
  const bin = requireProgram()
  const artifacts = process.env.KAVRA_TEST_ARTIFACTS || path.join(path.dirname(bin), 'test-artifacts')
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)

  const work = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-skills-'))
  cleanups.push(() => rm(work, { recursive: true, force: true }))
  const { repo, ca } = await gitServer(work, cleanups)
  const stubs = path.join(work, 'bin')
  const opened = path.join(work, 'opened')
  await put(path.join(stubs, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`)
  await chmod(path.join(stubs, 'xdg-open'), 0o755)
  const scratch = path.join(work, 'tmp')
  await mkdir(scratch)

  let home = ''
  const { child, url, tmp } = await startProgram(
    bin,
    cleanups,
    { KAVRA_SKILLS_REPO_URL: repo, GIT_SSL_CAINFO: ca, TMPDIR: scratch, PATH: `${stubs}:${process.env.PATH}` },
    30_000,
    async ({ env, dataDir }) => {
      home = env.HOME
      const skill = (name, description) =>
        put(path.join(home, '.claude/skills', name, 'SKILL.md'), `---\nname: ${name}\n${description ? `description: ${description}\n` : ''}---\nbody\n`)
      await skill('local', 'A skill of my own')
      await skill('team-skill', 'From the team')
      await skill('starter-skill', 'From a starter pack')
      await skill('nodesc', '')
      await put(path.join(home, '.claude/agents/reviewer.md'), '---\nname: reviewer\ndescription: Reviews changes\n---\n')
      await mkdir(path.join(home, 'Downloads'))
      await put(
        path.join(dataDir, 'teampack/ledger.json'),
        JSON.stringify({ entries: [{ path: path.join(home, '.claude/skills/team-skill'), kind: 'skill', packName: '平台组' }] }),
      )
      await put(
        path.join(dataDir, 'starterpack/web.json'),
        JSON.stringify({ packId: 'web', packTitle: { zh: '网页入门包', en: 'Web starter' }, status: 'applied', spec: { files: [{ path: path.join(home, '.claude/skills/starter-skill/SKILL.md') }] } }),
      )
    },
  )
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const text = async (id) => (await testid(id).textContent()) ?? ''
  const choose = async (id, option) => {
    await testid(id).locator('.n-base-selection').click()
    await page.locator('.n-base-select-option').filter({ hasText: option }).first().click()
  }

  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link: status ${nav?.status()}${explain()}`)
  await testid('nav').getByText('技能', { exact: true }).click({ timeout: pageMs })
  try {
    await testid('skills-item-claude-team-skill').waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`the list never showed: ${err.message}${explain()}`)
  }
  assert.equal(await text('skills-origin-claude-team-skill'), '团队包: 平台组')
  assert.equal(await text('skills-origin-claude-starter-skill'), '入门包: 网页入门包')
  assert.equal(await testid('skills-origin-claude-local').count(), 0)
  assert.match(await text('skills-table'), /description/i, 'the missing description is not shown as a finding')

  await choose('skills-filter-kind', '子代理')
  await until('only the agent', async () => (await testid('skills-item-claude-local').count()) === 0, pageMs)
  assert.equal(await testid('skills-item-claude-reviewer').count(), 1)
  await choose('skills-filter-kind', '全部类型')
  await testid('skills-item-claude-local').waitFor({ timeout: pageMs })

  // Copy into Cursor: new, then the same, then different with consent, and the backup restored.
  const copied = path.join(home, '.cursor/skills/local/SKILL.md')
  await testid('skills-copy-claude-local').click()
  await choose('skills-copy-tool', 'Cursor')
  const preview = async (want) => {
    await clickWhenReady(testid('skills-copy-preview'))
    await until(`a "${want}" plan`, async () => (await testid('skills-copy-plan').locator(`[data-conflict="${want}"]`).count()) === 1, pageMs)
  }
  await preview('new')
  await clickWhenReady(testid('skills-copy-apply'))
  await testid('skills-copied').waitFor({ timeout: pageMs })
  assert.match(await readFile(copied, 'utf8'), /A skill of my own/)
  await preview('same')
  await writeFile(copied, 'edited by hand\n')
  await preview('different')
  assert.equal(await testid('skills-copy-apply').isDisabled(), true, 'replacing without consent')
  await testid('skills-copy-consent').click()
  await clickWhenReady(testid('skills-copy-apply'))
  await testid('skills-copy-restore').waitFor({ timeout: pageMs })
  assert.match(await readFile(copied, 'utf8'), /A skill of my own/)
  await testid('skills-copy-restore').click()
  await testid('skills-restored').waitFor({ timeout: pageMs })
  assert.equal(await readFile(copied, 'utf8'), 'edited by hand\n')

  // The built-in pdf source, cloned from the loopback server.
  await choose('skills-source', 'PDF · 生成、填表、合并 PDF 文档。')
  await clickWhenReady(testid('skills-install'))
  await until(
    'the install to finish',
    async () => {
      if (await testid('skills-installed').count()) return true
      const errors = await page.locator('[data-testid="error-text"]').allTextContents()
      assert.equal(errors.length, 0, `the install failed: ${errors.join(' | ')}${explain()}`)
      return false
    },
    90_000,
  )
  assert.match(await text('skills-installed'), /\.claude\/skills\/pdf/)
  assert.equal(await readFile(path.join(home, '.claude/skills/pdf/scripts/fill.py'), 'utf8'), 'print("fill")\n')
  assert.deepEqual(await readdir(scratch), [], 'a checkout was left behind')
  await testid('skills-item-claude-pdf').waitFor({ timeout: pageMs })

  await testid('skills-open-claude-pdf').click()
  await until('xdg-open started', async () => existsSync(opened) && (await readFile(opened, 'utf8')).trim(), pageMs)
  assert.equal((await readFile(opened, 'utf8')).trim(), path.join(home, '.claude/skills/pdf'))

  // Export two picked items, then send one to the bin.
  await testid('skills-pick-claude-pdf').click()
  await testid('skills-pick-claude-reviewer').click()
  await clickWhenReady(testid('skills-export'))
  await testid('skills-exported').waitFor({ timeout: pageMs })
  const zips = await readdir(path.join(home, 'Downloads'))
  assert.equal(zips.length, 1)
  assert.match(zips[0], /^deck-skills-\d{8}-\d{6}\.zip$/)
  await testid('skills-pick-claude-reviewer').click()
  await clickWhenReady(testid('skills-recycle'))
  await clickWhenReady(testid('skills-recycle-confirm'))
  await testid('skills-outcomes').waitFor({ timeout: pageMs })
  assert.match(await text('skills-outcomes'), /已移到回收站/)
  assert.equal(existsSync(path.join(home, '.claude/skills/pdf')), false)
  await until('the list without it', async () => (await testid('skills-item-claude-pdf').count()) === 0, pageMs)

  await mkdir(artifacts, { recursive: true })
  await page.screenshot({ path: path.join(artifacts, 'skills-page.png'), fullPage: true })
  await context.close()
  const status = await child.stop(15_000)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${explain()}`)
}
