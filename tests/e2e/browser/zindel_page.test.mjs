// The Kavra products page of the real program in headless Chromium: the seven cards, Tollen shown
// available (its loopback stand-in answers 404) with its latency, Open hands its address to the
// browser opener (a stub xdg-open first on PATH), and a local service without a page says it is
// started by hand.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test zindel_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('products page: seven cards, Tollen available, Open through the browser opener', async () => {
  const cleanups = []
  try {
    await scenario(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function scenario(cleanups) {
  const server = createServer((req, res) => {
    res.statusCode = 404
    res.end()
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  const tollen = `http://127.0.0.1:${server.address().port}/app`

  let opened = ''
  const prepare = async ({ tmp, env }) => {
    opened = path.join(tmp, 'opened.txt')
    const stub = path.join(tmp, 'stub')
    await mkdir(stub, { recursive: true })
    await writeFile(path.join(stub, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >>'${opened}'\n`)
    await chmod(path.join(stub, 'xdg-open'), 0o755)
    env.PATH = `${stub}:${env.PATH}`
  }
  const prog = await startProgram(requireProgram(), cleanups, { KAVRA_ZINDEL_TOLLEN_URL: tollen, KAVRA_ZINDEL_CORLAN_URL: 'http://127.0.0.1:1/corlan' }, 30_000, prepare)
  cleanups.push(() => prog.child.stop(15_000))

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)

  const answer = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(answer?.status(), 200, explain())
  await testid('nav').getByText('Kavra 系列产品', { exact: true }).click({ timeout: pageMs })
  await testid('page-title').getByText('Kavra 系列产品', { exact: true }).waitFor({ timeout: pageMs })

  for (const id of ['tollen', 'fabrin', 'recallo', 'brenn', 'orvek', 'corlan', 'davro']) {
    await testid(`zindel-card-${id}`).waitFor({ timeout: pageMs })
  }
  const card = testid('zindel-card-tollen')
  await until('Tollen shows available', async () =>
    (await card.locator('[data-testid="zindel-status"]').getAttribute('data-available', { timeout: 1000 }).catch(() => null)) === 'true', pageMs)
  assert.match((await testid('zindel-card-recallo').textContent()) ?? '', /请在本机自行启动/)

  await clickWhenReady(testid('zindel-open-tollen'))
  await testid('zindel-opened-tollen').waitFor({ timeout: pageMs })
  const got = await until('the opener got the address', async () => (await readFile(opened, 'utf8').catch(() => '')).trim() || null, pageMs)
  assert.equal(got, tollen)
  assert.deepEqual(pageLog, [])
}
