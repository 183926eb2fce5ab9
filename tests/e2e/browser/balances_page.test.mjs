// The balance methods and the Balances page against the real program: one loopback fake is a
// relay's token-usage route that counts its requests. A channel saved with SaveRelayEndpoint
// gets a custom query URL; the refresh reads 5 US dollars, records it in balance-history.json,
// answers a repeat from the cache, refuses unsafe URLs, decides a low-balance warning, and the
// page shows the card, its term and the settings dialog's test. In the end-user mode the
// methods list nothing and refuse the rest.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test balances_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, stat } from 'node:fs/promises'
import http from 'node:http'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const exitMs = 20_000
const key = 'sk-e2e-balance-key'
const artifacts = process.env.KAVRA_TEST_ARTIFACTS || ''

test('balance methods and the Balances page over a counting fake', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function startFake() {
  const fake = { hits: 0, auth: [] }
  const server = http.createServer((req, res) => {
    if (!req.url.startsWith('/api/usage/token')) {
      res.writeHead(404).end()
      return
    }
    fake.hits++
    fake.auth.push(req.headers.authorization ?? '')
    const body = Buffer.from(JSON.stringify({ data: { total_available: 2500000 } }))
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length })
    res.end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  fake.port = server.address().port
  fake.url = `http://127.0.0.1:${fake.port}`
  fake.close = () => new Promise((r) => server.close(r))
  return fake
}

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const fake = await startFake()
  cleanups.push(fake.close)
  const { child, url, env, tmp } = await startProgram(bin, cleanups)
  const explain = () => child.describe()
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const dataDir = path.join(env.APPDATA, 'kavra-deck')

  await rpc('SaveRelayEndpoint', { id: '', name: 'fake relay', kind: 'custom', url: `${fake.url}/v1`, apiKey: key,
    latencyMs: 0, healthy: false })
  const relay = (await rpc('GetRelayEndpoints')).find((e) => e.name === 'fake relay')
  assert.ok(relay, 'the saved channel is listed')
  const id = `relay:${relay.id}`
  const usage = `${fake.url}/api/usage/token`

  // Saving queries nothing; the refresh reads the template expression's one term.
  const saved = await rpc('BalanceSaveConfig', id, usage, '', false, 0, 0)
  assert.equal(saved.method, 'custom')
  assert.equal(fake.hits, 0)
  const card = await rpc('BalanceRefresh', id)
  assert.equal(card.ok, true, card.err)
  assert.equal(card.balance, 5)
  assert.equal(card.currency, 'USD')
  assert.deepEqual(card.parts.map((p) => p.text), ['$5.00'])
  assert.equal(fake.hits, 1)
  assert.equal(fake.auth[0], `Bearer ${key}`)
  const historyFile = path.join(dataDir, 'balance-history.json')
  const history = await readFile(historyFile, 'utf8')
  assert.ok(!history.includes('\n'), 'compact JSON')
  assert.ok(JSON.parse(history).series, history)
  assert.ok(history.includes(id), history)
  assert.equal((await stat(historyFile)).mode & 0o777, 0o600)

  const again = await rpc('BalanceRefresh', id)
  assert.equal(again.balance, 5)
  assert.equal(fake.hits, 1, 'a repeat within 15 s answers from the cache')

  const refusal = async (...args) => {
    try {
      await rpc('BalanceSaveConfig', id, ...args)
    } catch (err) {
      return err.message
    }
    assert.fail(`saved ${JSON.stringify(args)}`)
  }
  assert.match(await refusal(`${usage}?key=${key}`, '', false, 0, 0), /\{key\} 占位符/)
  const otherPort = fake.port === 65535 ? 1024 : fake.port + 1
  assert.match(await refusal(`http://127.0.0.1:${otherPort}/api/usage/token`, '', false, 0, 0), /端口/)
  assert.match(await refusal('', '$data.total_available', false, 0, 0), /填了取值表达式但没有填查询地址/)
  assert.equal(fake.hits, 1)

  // A threshold above the balance: the refresh (the save dropped the cache) records a low warning.
  await rpc('BalanceSaveConfig', id, usage, '', false, 10, 0)
  const low = await rpc('BalanceRefresh', id)
  assert.equal(low.lowBelow, 10)
  assert.equal(fake.hits, 2)
  const alerts = JSON.parse(await readFile(historyFile, 'utf8')).alerts ?? {}
  assert.ok(Object.keys(alerts).includes(`${id}|low`), JSON.stringify(alerts))

  // The page: the card with its term, and the dialog's test against the fake.
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const why = () => `\n--- page ---\n${pageLog.join('\n')}${explain()}`
  const testid = (t) => page.locator(`[data-testid="${t}"]`)
  const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, `opening the link${why()}`)
  const item = testid('nav').getByText('余额', { exact: true })
  await item.waitFor({ state: 'attached', timeout: pageMs })
  await item.dispatchEvent('click')
  const cardBox = testid(`balance-card-${id}`)
  try {
    await cardBox.waitFor({ timeout: pageMs })
  } catch (err) {
    assert.fail(`no balance card: ${err.message}${why()}`)
  }
  // Opening the browser may take longer than the 15 s guard on a busy machine: at most one query.
  const beforePage = fake.hits
  await testid(`balance-refresh-${id}`).click()
  await until('the card amount', async () => ((await cardBox.textContent()) ?? '').includes('5.00 USD'), pageMs)
  assert.match((await cardBox.textContent()) ?? '', /\$5\.00/)
  assert.ok(fake.hits - beforePage <= 1, `the page refresh queried ${fake.hits - beforePage} times`)
  await testid(`balance-low`).waitFor({ timeout: pageMs })

  await testid(`balance-config-${id}`).click()
  await testid('balance-form').waitFor({ timeout: pageMs })
  assert.equal(await testid('balance-url').locator('input').inputValue(), usage)
  const beforeTest = fake.hits
  await testid('balance-test').click()
  await until('the test result', async () => ((await testid('balance-test-result').textContent().catch(() => '')) ?? '').includes('5.00 USD'), pageMs)
  assert.equal(fake.hits, beforeTest + 1, 'the test queries once')
  if (artifacts) {
    await mkdir(artifacts, { recursive: true })
    await page.screenshot({ path: path.join(artifacts, 'balances-page.png'), fullPage: true })
  }
  await context.close()

  // The end-user mode.
  await rpc('SetAppMode', 'enduser')
  assert.deepEqual(await rpc('BalanceListChannels'), [])
  const beforeMode = fake.hits
  await assert.rejects(rpc('BalanceRefresh', id), /该模式下不可用:白标版本的渠道由经销商统一管理/)
  assert.equal(fake.hits, beforeMode)

  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${explain()}`)
}
