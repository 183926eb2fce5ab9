// Sharing on the Captain page in headless Chromium against the real program with the engine
// stand-in: the shared-channel candidates and block reasons, one shared, the gate run, the
// balance confirmed and the channel passing; the risk notice acknowledged, a link created and
// its URL copied; members seeded into deck.db and the engine, a quota edited, a member removed
// after the confirmation, the roster downloaded.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test captain_share_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { openBrowser, requireProgram, runCleanups, shellRPC, until } from './harness.mjs'
import { startProgramWithEngine } from './team_harness.mjs'
import { engineSQL, restartProgram } from './team_e2e_util.mjs'

const run = promisify(execFile)
const pageMs = 90_000
const unitsPerUsd = 500_000

test('captain page: shared channels and the gate, invite links, members and the roster', { timeout: 300_000 }, async () => {
  const cleanups = []
  try {
    await main(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function main(cleanups) {
  const bin = requireProgram()
  const prog = await startProgramWithEngine(bin, cleanups)
  const { engine, env, port } = prog
  let rpc = shellRPC(prog.url, env.KAVRA_SHELL_TOKEN)
  const dbPath = path.join(env.APPDATA, 'kavra-deck', 'deck.db')
  const sql = async (q, write = false) => (await run('sqlite3', write ? [dbPath, q] : ['-readonly', dbPath, q])).stdout.trim()

  // A team on its own tunnel, a loopback custom provider, a relay channel without a key, and two
  // members (their engine tokens, then their rows while the program is down).
  await rpc('TeamEngineStart')
  await rpc('TeamSave', { name: '页面队', budgetUsd: 30, reach: 'byo', publicUrl: 'http://127.0.0.1:9/' })
  const custom = await rpc('SaveCustomProvider', {
    id: '', name: '本地上游', baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-team-page-key', defaultModels: ['m-page'],
    createdAt: '0001-01-01T00:00:00Z',
  })
  await rpc('SaveRelayEndpoint', { id: 'nokey', name: '无钥渠道', kind: 'custom', url: 'http://127.0.0.1:9/v1' })
  const addToken = async (t) =>
    (await (await fetch(`http://127.0.0.1:${port}/__control/add_token`, { method: 'POST', body: JSON.stringify(t) })).json()).data.id
  const tokA = await addToken({ name: 'a', used_quota: 2 * unitsPerUsd, remain_quota: 3 * unitsPerUsd })
  const tokB = await addToken({ name: 'b', used_quota: unitsPerUsd, remain_quota: 4 * unitsPerUsd })
  await rpc('TeamEngineStop')
  await prog.child.stop(15_000)
  await sql(`INSERT INTO team_members (token_id, nickname, link_code, first_ip, key_hash, quota_usd, status, joined_at) VALUES
    (${tokA}, '阿甲', 'abcdefghijklm', '192.168.1.20', 'ha', 5, 'active', '2025-03-01T08:00:00Z'),
    (${tokB}, '阿乙', 'abcdefghijklm', '192.168.1.21', 'hb', 5, 'active', '2025-03-02T08:00:00Z');`, true)
  const again = await restartProgram(bin, prog, cleanups)
  cleanups.push(() => again.child.stop(15_000))
  rpc = shellRPC(again.url, env.KAVRA_SHELL_TOKEN)
  await rpc('TeamEngineStart')
  await engine.control({ channel_test: { time: 0.123 } })
  const [idA, idB] = [Number(await sql(`SELECT id FROM team_members WHERE token_id = ${tokA}`)), Number(await sql(`SELECT id FROM team_members WHERE token_id = ${tokB}`))]

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(again.url).origin })
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}\n--- page ---\n${pageLog.join('\n')}${again.child.describe()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'captain') : path.join(prog.tmp, 'shots')
  await mkdir(shots, { recursive: true })

  await page.goto(again.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  await testid('nav').getByText('小队长', { exact: true }).click({ timeout: pageMs })
  await testid('channels-card').waitFor({ timeout: pageMs })

  const mine = page.locator(`[data-testid="candidate"][data-source="custom:${custom.id}"]`)
  const shared = page.locator(`[data-testid="shared-channel"][data-source="custom:${custom.id}"]`)
  await step('the candidates with their block reasons', async () => {
    await mine.waitFor({ timeout: pageMs })
    const nokey = page.locator('[data-testid="candidate"][data-source="relay:nokey"]')
    await nokey.getByTestId('candidate-block').waitFor({ timeout: pageMs })
    assert.equal((await nokey.getByTestId('candidate-block').textContent()).trim(),
      '这个渠道没有填写 API key。下一步:先在渠道设置里填上 key,再回来共享。')
    assert.equal(await mine.getByTestId('candidate-block').count(), 0)
  })

  await step('one shared, checked, confirmed and passing', async () => {
    await mine.getByTestId('candidate-share').click()
    await shared.waitFor({ timeout: pageMs })
    assert.equal(await engineSQL(engine, 'SELECT key FROM channels'), 'sk-team-page-key')
    await testid('gate-run').click()
    await shared.getByTestId('channel-ack').waitFor({ timeout: pageMs })
    assert.match(await shared.getByTestId('channel-test').textContent(), /123 ms/)
    assert.equal((await shared.getByTestId('channel-reason').textContent()).trim(),
      '这个厂商不支持查询余额。下一步:确认账号里有余额后点「我确认有余额」。')
    await shared.getByTestId('channel-ack').click()
    await shared.getByTestId('channel-ack').waitFor({ state: 'detached', timeout: pageMs })
    await testid('gate-run').click()
    await page.locator('[data-testid="gate-verdict"][data-pass="true"]').waitFor({ timeout: pageMs })
    await shared.locator('[data-testid="channel-pass"][data-pass="true"]').waitFor({ timeout: pageMs })
    assert.equal((await rpc('TeamOverview')).gate.pass, true)
    await page.screenshot({ path: path.join(shots, 'zh-shared-channel-passing.png'), fullPage: true })
  })

  let code = ''
  await step('the risk notice acknowledged, a link created and its URL copied', async () => {
    await testid('links-risk').waitFor({ timeout: pageMs })
    await testid('links-risk-ack').click()
    await testid('links-risk').waitFor({ state: 'detached', timeout: pageMs })
    await page.locator('[data-testid="link-seats"] input').fill('2')
    await page.locator('[data-testid="link-seats"] input').press('Tab')
    await testid('link-create').click()
    await testid('link').first().waitFor({ timeout: pageMs })
    code = await testid('link').first().getAttribute('data-code')
    assert.match(code, /^[a-z2-7]{13}$/)
    assert.equal(await sql(`SELECT max_joins FROM team_links WHERE code = '${code}'`), '2')
    const url = `http://127.0.0.1:9/join/${code}`
    assert.equal((await testid('link-url').first().textContent()).trim(), url)
    await testid('link-copy').first().click()
    await page.getByText('已复制', { exact: true }).waitFor({ timeout: pageMs })
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url)
  })

  const rowA = page.locator(`[data-testid="member"][data-id="${idA}"]`)
  const rowB = page.locator(`[data-testid="member"][data-id="${idB}"]`)
  await step('a member\'s quota edited', async () => {
    await rowA.waitFor({ timeout: pageMs })
    assert.equal((await rowA.getByTestId('member-usage').textContent()).trim(), '$2.00 / $3.00')
    await rowA.locator('[data-testid="member-quota"] input').fill('8')
    await rowA.locator('[data-testid="member-quota"] input').press('Tab')
    await rowA.getByTestId('member-quota-save').click()
    await until('the quota stored', async () => (await sql(`SELECT quota_usd FROM team_members WHERE id = ${idA}`)) === '8.0', 30_000)
    assert.equal(await engineSQL(engine, `SELECT remain_quota FROM tokens WHERE id = ${tokA}`), String(8 * unitsPerUsd))
  })

  await step('a member removed after the confirmation', async () => {
    await rowB.getByTestId('member-kick').click()
    await page.locator('.n-popconfirm__action button').last().click({ timeout: pageMs })
    await page.locator(`[data-testid="member"][data-id="${idB}"][data-status="kicked"]`).waitFor({ timeout: pageMs })
    assert.equal(await engineSQL(engine, `SELECT status FROM tokens WHERE id = ${tokB}`), '2')
    assert.equal(await sql(`SELECT status FROM team_members WHERE id = ${idB}`), 'kicked')
  })

  await step('the roster downloaded', async () => {
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: pageMs }), testid('roster-export').click()])
    assert.equal(download.suggestedFilename(), 'team-roster.csv')
    const saved = path.join(prog.tmp, 'team-roster.csv')
    await download.saveAs(saved)
    const text = await readFile(saved, 'utf8')
    const lines = text.split('\n')
    assert.equal(lines[0], '# team: 页面队')
    assert.equal(lines[2], 'nickname,status,quota_usd,used_usd,usage_unknown,joined_at,link_code')
    assert.ok(lines.includes('阿乙,kicked,5.0000,1.0000,false,2025-03-02T08:00:00Z,abcdefghijklm'), text)
    assert.ok(lines.includes('阿甲,active,8.0000,2.0000,false,2025-03-01T08:00:00Z,abcdefghijklm'), text)
    await testid('roster-note').waitFor({ timeout: pageMs })
    await page.screenshot({ path: path.join(shots, 'zh-members.png'), fullPage: true })
  })
  await rpc('TeamEngineStop')
}

