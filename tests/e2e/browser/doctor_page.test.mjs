// The Doctor page of the real program in headless Chromium: a run lists the user PATH folder that
// no longer exists, its fix shows the preview (steps, before and after), applying it shows the
// success message, and the next run no longer lists the finding; a kept fix backup is listed and
// restored.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test doctor_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('doctor page: the dead PATH folder found, previewed, removed and gone from the next run; a backup restored', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  let missing = ''
  const backupId = '6f1c2d3e-0000-4000-8000-000000000001'
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ tmp, env }) => {
    missing = path.join(tmp, 'gone', 'bin')
    const hive = { Environment: { Path: { type: 'REG_EXPAND_SZ', data: `${missing}:${env.HOME}` } } }
    await mkdir(env.APPDATA, { recursive: true })
    await writeFile(path.join(env.APPDATA, 'kavra-deck-hkcu.json'), JSON.stringify(hive))
    // A kept backup of a variable a fix once set, as the certificate fix leaves it.
    const backups = path.join(env.APPDATA, 'kavra-deck', 'doctor-backups')
    await mkdir(backups, { recursive: true })
    await writeFile(path.join(backups, `${backupId}.json`), JSON.stringify({
      id: backupId, fixId: 'cert-extra-ca:ab', kind: 'env', summary: 'KAVRA_DOCTOR_E2E_CA 指向额外根证书',
      createdAt: '2026-12-17T10:00:00+08:00', key: 'KAVRA_DOCTOR_E2E_CA', newValue: '/nowhere/ca.pem',
    }), { mode: 0o600 })
  })
  cleanups.push(() => prog.child.stop(15_000))

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await testid('nav').getByText('环境体检', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('环境体检', { exact: true }).waitFor({ timeout: pageMs })

  await clickWhenReady(testid('doctor-run'))
  const orphan = page.locator(`[data-testid="doctor-finding"][data-id="path-orphan:${missing}"]`)
  await orphan.waitFor({ timeout: pageMs })
  assert.equal((await orphan.locator('[data-testid="doctor-finding-title"]').textContent())?.trim(), '用户 PATH 中的目录已不存在')
  assert.equal((await orphan.locator('[data-testid="doctor-finding-detail"]').textContent())?.trim(), missing)
  assert.equal(await testid('doctor-group-warn').locator(`[data-id="path-orphan:${missing}"]`).count(), 1)

  // The preview: its step and the before/after of the user PATH.
  await clickWhenReady(orphan.locator('[data-testid="doctor-fix"]'))
  await testid('doctor-preview-steps').waitFor({ timeout: pageMs })
  assert.match(await testid('doctor-preview-steps').textContent(), /把下面这个已经不存在的文件夹从你的用户 PATH 里去掉。/)
  assert.equal((await testid('doctor-change-before').textContent())?.trim(), `包含 ${missing}`)
  assert.equal((await testid('doctor-change-after').textContent())?.trim(), '不再包含')
  assert.equal((await testid('doctor-preview-undo').textContent())?.trim(), '到「设置 → 回滚历史」点还原即可。')

  await clickWhenReady(testid('doctor-apply'))
  await testid('doctor-result').waitFor({ timeout: pageMs })
  assert.equal((await testid('doctor-result').textContent())?.trim(), `已从 PATH 移除 ${missing}`)
  const hive = JSON.parse(await readFile(path.join(prog.env.APPDATA, 'kavra-deck-hkcu.json'), 'utf8'))
  assert.equal(hive.Environment.Path.data, prog.env.HOME)

  // The run after the fix no longer lists it.
  await until('the finding gone after the new run', async () => (await orphan.count()) === 0, pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  await clickWhenReady(testid('doctor-run'))
  await testid('doctor-ran-at').waitFor({ timeout: pageMs })
  assert.equal(await orphan.count(), 0)

  // The kept backup is listed and restored from the page; the list is then empty.
  const row = testid('doctor-backup-row')
  await row.waitFor({ timeout: pageMs })
  assert.match(await row.textContent(), /KAVRA_DOCTOR_E2E_CA 指向额外根证书/)
  await clickWhenReady(row.locator('[data-testid="doctor-restore"]'))
  await testid('doctor-restore-note').waitFor({ timeout: pageMs })
  assert.equal((await testid('doctor-restore-note').textContent())?.trim(), '已撤销对环境变量的修改。已打开的终端需要重开。')
  await testid('doctor-backups-empty').waitFor({ timeout: pageMs })
  assert.equal(await row.count(), 0)

  const artifacts = process.env.KAVRA_TEST_ARTIFACTS
  if (artifacts) {
    await mkdir(artifacts, { recursive: true })
    await page.screenshot({ path: path.join(artifacts, 'doctor-page.png'), fullPage: true })
  }
  assert.deepEqual(pageLog, [], explain())
}
