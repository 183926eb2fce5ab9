// The Doctor page of the real program in headless Chromium with the tool and engine checks: two
// copies of claude on the user PATH are listed with the one in effect, a cut-short download engine
// program is listed, its restart fix previewed and applied with the "preparing" stage on show and
// the next run no longer lists it; a company root trusted against a loopback TLS server is listed
// among the fix backups with its summary and restored from the page.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test doctor_tools_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chmod, mkdir, mkdtemp, readdir, readFile, rename, rm, stat, writeFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import tls from 'node:tls'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('doctor page: tool copies, a damaged engine restarted with its stage, a trusted company root restored', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

// A company root and a localhost certificate it signed, made with the openssl program.
function makeCerts(dir) {
  const run = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'ignore'] })
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', `${dir}/root.key`,
    '-out', `${dir}/root.pem`, '-days', '30', '-subj', '/O=Test Corp/CN=Test Corp Root',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', `${dir}/leaf.key`,
    '-out', `${dir}/leaf.csr`, '-subj', '/CN=localhost')
  execFileSync('sh', ['-c', `printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > '${dir}/leaf.ext'`])
  run('x509', '-req', '-in', `${dir}/leaf.csr`, '-CA', `${dir}/root.pem`, '-CAkey', `${dir}/root.key`, '-CAcreateserial',
    '-out', `${dir}/leaf.pem`, '-days', '30', '-extfile', `${dir}/leaf.ext`)
  const der = execFileSync('openssl', ['x509', '-in', `${dir}/root.pem`, '-outform', 'DER'])
  const fp = execFileSync('sha256sum', { input: der }).toString().slice(0, 64)
  return { fp }
}

async function scenario(cleanups) {
  const certDir = await mkdtemp(path.join(tmpdir(), 'kavra-e2e-doctor-certs-'))
  cleanups.push(() => rm(certDir, { recursive: true, force: true }))
  const { fp } = makeCerts(certDir)
  const server = tls.createServer({
    key: await readFile(`${certDir}/leaf.key`),
    cert: (await readFile(`${certDir}/leaf.pem`, 'utf8')) + (await readFile(`${certDir}/root.pem`, 'utf8')),
  }, (s) => s.end())
  server.on('tlsClientError', () => {})
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))

  let first = ''
  let second = ''
  const extra = {
    SSL_CERT_FILE: `${certDir}/root.pem`,
    SSL_CERT_DIR: `${certDir}/none`,
    KAVRA_DOCTOR_TLS_HOSTS: `localhost:${server.address().port}`,
  }
  const prog = await startProgram(requireProgram(), cleanups, extra, 30_000, async ({ tmp, env }) => {
    env.LOCALAPPDATA = path.join(tmp, 'local')
    // The machine's own trust file would stand for a user setting the fix never overwrites.
    delete env.NODE_EXTRA_CA_CERTS
    first = path.join(tmp, 'first')
    second = path.join(tmp, 'second')
    for (const d of [first, second]) {
      await mkdir(d, { recursive: true })
      await writeFile(path.join(d, 'claude'), '#!/bin/sh\necho hi\n')
      await chmod(path.join(d, 'claude'), 0o755)
    }
    const hive = { Environment: { Path: { type: 'REG_EXPAND_SZ', data: `${first}:${second}` } } }
    await mkdir(env.APPDATA, { recursive: true })
    await writeFile(path.join(env.APPDATA, 'kavra-deck-hkcu.json'), JSON.stringify(hive))
  })
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)

  // The engine running, then one of its programs cut short.
  const st = await rpc('DlEnsureEngine')
  assert.equal(st.state, 'running')
  const vdir = path.join(prog.env.LOCALAPPDATA, 'kavra-deck', 'download-engine', 'bin', st.engineVersion)
  const daemon = (await readdir(vdir)).find((n) => /daemon/i.test(n))
  assert.ok(daemon, `no daemon program in ${vdir}`)
  const whole = (await stat(path.join(vdir, daemon))).size
  // A new file in its place: the running program keeps the old one.
  const cut = path.join(vdir, `${daemon}.cut`)
  await writeFile(cut, (await readFile(path.join(vdir, daemon))).subarray(0, whole - 1), { mode: 0o755 })
  await rename(cut, path.join(vdir, daemon))

  // A company root trusted over /rpc, so the backups list holds its kind.
  const trusted = await rpc('ApplyDoctorFix', `cert-extra-ca:${fp}`)
  assert.equal(trusted.success, true, trusted.message)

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
  const shadow = page.locator('[data-testid="doctor-finding"][data-id="tool-shadow:claude"]')
  await shadow.waitFor({ timeout: pageMs })
  assert.equal((await shadow.locator('[data-testid="doctor-finding-title"]').textContent())?.trim(),
    '工具 claude 在多个位置被找到（可能互相遮蔽）')
  assert.equal((await shadow.locator('[data-testid="doctor-finding-detail"]').textContent())?.trim(),
    `生效版本（PATH 中最先出现）: ${path.join(first, 'claude')}；其余: ${path.join(second, 'claude')}`)

  const damaged = page.locator('[data-testid="doctor-finding"][data-id="dl-engine:files-damaged"]')
  await damaged.waitFor({ timeout: pageMs })
  assert.match(await damaged.locator('[data-testid="doctor-finding-detail"]').textContent(),
    new RegExp(`^以下文件有问题：${daemon}（文件不完整）。`))
  assert.equal(await testid('doctor-group-warn').locator('[data-id="dl-engine:files-damaged"]').count(), 1)

  // The restart: its preview, the stage while it runs, the result.
  await clickWhenReady(damaged.locator('[data-testid="doctor-fix"]'))
  await testid('doctor-preview-steps').waitFor({ timeout: pageMs })
  assert.match(await testid('doctor-preview').textContent(), /重启下载引擎/)
  assert.equal((await testid('doctor-preview-backup').textContent())?.trim(), '不改动你的文件和设置，无需备份。')
  // Every text the stage label shows, recorded as it changes.
  await page.evaluate(() => {
    window.__stages = []
    new MutationObserver(() => {
      const el = document.querySelector('[data-testid="doctor-stage"]')
      if (el) window.__stages.push(el.textContent.trim())
    }).observe(document.body, { subtree: true, childList: true, characterData: true })
  })
  await clickWhenReady(testid('doctor-apply'))
  await testid('doctor-result').waitFor({ timeout: 120_000 })
  assert.equal((await testid('doctor-result').textContent())?.trim(), '下载引擎已重新启动，下载会自动续传。')
  assert.ok((await page.evaluate(() => window.__stages)).includes('准备中'), explain())
  assert.equal((await stat(path.join(vdir, daemon))).size, whole)
  await until('the damage gone after the new run', async () => (await damaged.count()) === 0, pageMs)
    .catch((e) => assert.fail(e.message + explain()))

  // The trusted root among the backups, restored from the page.
  const row = testid('doctor-backup-row').filter({ hasText: '信任公司根证书「Test Corp Root」（环境变量 NODE_EXTRA_CA_CERTS）' })
  await row.waitFor({ timeout: pageMs })
  const pem = path.join(prog.env.APPDATA, 'kavra-deck', 'certs', `corporate-root-${fp.slice(0, 12)}.pem`)
  assert.ok(existsSync(pem))
  await clickWhenReady(row.locator('[data-testid="doctor-restore"]'))
  await testid('doctor-restore-note').waitFor({ timeout: pageMs })
  assert.equal((await testid('doctor-restore-note').textContent())?.trim(), '已撤销对环境变量的修改。已打开的终端需要重开。')
  await testid('doctor-backups-empty').waitFor({ timeout: pageMs })
  assert.ok(!existsSync(pem))
  const hive = JSON.parse(await readFile(path.join(prog.env.APPDATA, 'kavra-deck-hkcu.json'), 'utf8'))
  assert.equal(hive.Environment.NODE_EXTRA_CA_CERTS, undefined)

  const artifacts = process.env.KAVRA_TEST_ARTIFACTS
  if (artifacts) {
    await mkdir(artifacts, { recursive: true })
    await page.screenshot({ path: path.join(artifacts, 'doctor-tools-page.png'), fullPage: true })
  }
  assert.deepEqual(pageLog, [], explain())
}
