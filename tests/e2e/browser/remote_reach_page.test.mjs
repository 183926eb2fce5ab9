// The Remote reach page of the real program in headless Chromium: the VPS form is saved (the
// settings file appears with the password sealed), a bad domain is shown at the domain field and
// nothing is saved for it, and after a reload the page shows that a password is stored.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test remote_reach_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const badDomain = '域名格式不对:请填写形如 example.com 的域名,并先把它的 A 记录指向 VPS;没有域名就留空'

test('remote reach page: save the VPS form, a field error at its field, the stored-password marker', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const prog = await startProgram(requireProgram(), cleanups)
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const stateFile = path.join(prog.env.APPDATA, 'kavra-deck', 'edge', 'tunnel.json')

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const open = async () => {
    await testid('nav').getByText('远程访问', { exact: true }).click({ timeout: pageMs })
    await testid('page-title').getByText('远程访问', { exact: true }).waitFor({ timeout: pageMs })
    await testid('tunnel-form').waitFor({ timeout: pageMs })
  }
  const fill = (id, value) => testid(id).locator('input').fill(value)

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await open()
  assert.equal(await testid('tunnel-password-stored').count(), 0)

  // The form saved: the page says so and the program holds the settings.
  await fill('tunnel-host', ' 203.0.113.10 ')
  await fill('tunnel-user', 'root')
  await fill('tunnel-password', 'page-pass-2468')
  await clickWhenReady(testid('tunnel-save'))
  await testid('tunnel-notice').waitFor({ timeout: pageMs })
  await testid('tunnel-password-stored').waitFor({ timeout: pageMs })
  await until('the public address on the status card', async () =>
    ((await testid('tunnel-public-url').textContent()) ?? '').includes('http://203.0.113.10'), pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  await testid('tunnel-plaintext').waitFor({ timeout: pageMs })
  assert.equal(await testid('tunnel-password').locator('input').inputValue(), '')
  const stored = await readFile(stateFile, 'utf8')
  assert.ok(!stored.includes('page-pass-2468'))
  assert.equal(JSON.parse(stored).config.host, '203.0.113.10')

  // A bad domain: its message at the domain field, nothing else flagged, nothing saved.
  await fill('tunnel-domain', 'not a domain')
  await clickWhenReady(testid('tunnel-save'))
  const domainField = testid('field-domain')
  await until('the domain field error', async () => ((await domainField.textContent()) ?? '').includes(badDomain), pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  assert.equal(await domainField.locator('.n-form-item-feedback--error').count(), 1)
  assert.ok(!((await testid('field-host').textContent()) ?? '').includes(badDomain))
  assert.equal(await testid('tunnel-error').count(), 0)
  assert.equal(await readFile(stateFile, 'utf8'), stored)
  assert.equal((await rpc('TunnelGetConfig')).domain, '')

  // After a reload the stored password shows, the field itself stays empty.
  await page.reload({ waitUntil: 'domcontentloaded' })
  await open()
  await testid('tunnel-password-stored').waitFor({ timeout: pageMs })
  assert.equal(await testid('tunnel-host').locator('input').inputValue(), '203.0.113.10')
  assert.equal(await testid('tunnel-password').locator('input').inputValue(), '')
  assert.deepEqual(pageLog, [], explain())
}
