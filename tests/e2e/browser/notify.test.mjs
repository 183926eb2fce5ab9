// Notifications of the real program over /rpc against loopback fakes of the Telegram Bot API, a
// Feishu bot webhook and a Slack incoming webhook: the sealed settings file, masked credentials,
// the test notice with each channel's answer, the exact validation texts, the token kept out of
// every answer and of deck.log, a long tool call of a live session reported by the session rules,
// and the Notifications page saving a channel and testing it.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test notify.test.mjs
import { createHmac } from 'node:crypto'
import { existsSync } from 'node:fs'
import { mkdir, readFile, readdir, stat, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const TOKEN = '987654:TESTTOKEN-never-shown'
const FEISHU_SECRET = 'feishu-sign-secret'
const MASK = '••••••••'

// A loopback server answering each request with handle(req, body) -> [status, text].
async function fake(cleanups, handle) {
  const seen = []
  const server = createServer((req, res) => {
    let body = ''
    req.setEncoding('utf8')
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, type: req.headers['content-type'], body })
      const [status, text] = handle(req, body)
      res.writeHead(status, { 'Content-Type': 'application/json' })
      res.end(text)
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return { seen, base: `http://127.0.0.1:${server.address().port}` }
}

async function filesUnder(dir) {
  const out = []
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name)
    if (e.isDirectory()) out.push(...(await filesUnder(p)))
    else if (e.isFile()) out.push(p)
  }
  return out
}

test('notifications over /rpc with loopback channels, and the Notifications page', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)

  let telegramRefuses = false
  const telegram = await fake(cleanups, (req) => {
    if (req.url !== `/bot${TOKEN}/sendMessage`) return [404, '{"ok":false,"description":"Not Found"}']
    if (telegramRefuses) return [200, '{"ok":false,"description":"Bad Request: chat not found"}']
    return [200, '{"ok":true,"result":{"message_id":1}}']
  })
  const feishuProblems = []
  const feishu = await fake(cleanups, (req, body) => {
    const msg = JSON.parse(body)
    const want = createHmac('sha256', `${msg.timestamp}\n${FEISHU_SECRET}`).update('').digest('base64')
    if (msg.sign !== want) feishuProblems.push(`sign ${msg.sign} != ${want}`)
    if (msg.msg_type !== 'interactive') feishuProblems.push(`msg_type ${msg.msg_type}`)
    if (Math.abs(Number(msg.timestamp) - Date.now() / 1000) > 300) feishuProblems.push(`timestamp ${msg.timestamp}`)
    return feishuProblems.length ? [200, '{"code":19021,"msg":"sign match fail or timestamp is not within one hour"}'] : [200, '{"code":0,"msg":"success"}']
  })
  const slack = await fake(cleanups, () => [200, 'ok'])
  const feishuURL = `${feishu.base}/open-apis/bot/v2/hook/FEISHU-HOOK-ID`
  const slackURL = `${slack.base}/services/T000/B000/SLACK-HOOK-ID`

  let dataDir = ''
  const prog = await startProgram(bin, cleanups, {}, 30_000, async ({ env, dataDir: d }) => {
    dataDir = d
    // A Claude Code session whose Bash call has run for two minutes: the rules engine's first look reports it.
    const proj = path.join(env.HOME, '.claude', 'projects', '-work-app')
    await mkdir(proj, { recursive: true })
    const started = new Date(Date.now() - 120_000).toISOString()
    await writeFile(
      path.join(proj, 'stuck.jsonl'),
      JSON.stringify({
        type: 'assistant',
        timestamp: started,
        cwd: '/work/app',
        message: { id: 'm1', role: 'assistant', content: [{ type: 'tool_use', id: 'tu1', name: 'Bash', input: { command: 'sleep 600' } }] },
      }) + '\n',
    )
    await mkdir(d, { recursive: true })
    // Loading takes what the file says; saving would ask for https.
    await writeFile(
      path.join(d, 'notify.json'),
      JSON.stringify({ enabled: true, feishu: { webhookUrl: feishuURL, secret: FEISHU_SECRET }, slack: { webhookUrl: slackURL } }),
    )
  })
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const explain = () => prog.child.describe()
  const answers = []
  const call = async (method, ...args) => {
    try {
      const r = await rpc(method, ...args)
      answers.push(JSON.stringify(r ?? null))
      return r
    } catch (e) {
      answers.push(e.message)
      throw e
    }
  }

  // The session rules run in the program: the long call reaches the channels and the recent list.
  const stuckTitle = 'app · 工具调用偏长 · Bash'
  await until('the stuck notice', async () => (await call('GetRecentNotifications')).some((e) => e.kind === 'tool_stuck'), 30_000).catch(
    (e) => assert.fail(e.message + explain()),
  )
  const stuck = (await call('GetRecentNotifications')).find((e) => e.kind === 'tool_stuck')
  assert.equal(stuck.title, stuckTitle)
  assert.equal(stuck.severity, 'warning')
  assert.match(stuck.body, /^\*\*Bash\*\* 已运行 2 分/)
  const stuckAtt = slack.seen.map((r) => JSON.parse(r.body).attachments[0]).find((a) => a.title === stuckTitle)
  assert.equal(stuckAtt?.color, 'warning')

  // The webhooks from the hand-written file: the card with its sign and the attachment.
  const before = { feishu: feishu.seen.length, slack: slack.seen.length }
  await call('TestNotify').catch((e) => assert.fail(e.message + explain()))
  assert.deepEqual(feishuProblems, [])
  assert.equal(feishu.seen.length, before.feishu + 1)
  const testCard = feishu.seen.at(-1)
  assert.equal(testCard.url, '/open-apis/bot/v2/hook/FEISHU-HOOK-ID')
  assert.equal(testCard.type, 'application/json; charset=utf-8')
  const card = JSON.parse(testCard.body).card
  assert.deepEqual(card.header, { template: 'blue', title: { tag: 'plain_text', content: 'Deck 测试通知' } })
  assert.equal(card.elements[0].text.content, '📂 kavra-deck')
  assert.equal(card.elements[1].text.content, '如果你在群里看到这张卡片,说明 Webhook 已正确接通 🎉')
  assert.match(card.elements[2].elements[0].content, /^test · \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/)
  assert.equal(slack.seen.length, before.slack + 1)
  const att = JSON.parse(slack.seen.at(-1).body).attachments[0]
  assert.equal(att.color, '#2563eb')
  assert.equal(att.title, 'Deck 测试通知')
  assert.equal(att.footer, '📂 kavra-deck  ·  test')
  assert.ok(Number.isInteger(att.ts))
  const recent = await call('GetRecentNotifications')
  assert.equal(recent.at(-1).kind, 'test')
  assert.equal(recent.at(-1).title, 'Deck 测试通知')

  // The validation texts, exactly; nothing is saved after a refusal.
  const shown = await call('GetNotifyConfig')
  assert.equal(shown.feishu.webhookUrl, MASK)
  assert.equal(shown.feishu.secret, MASK)
  assert.equal(shown.slack.webhookUrl, MASK)
  const refusals = [
    [{ slack: { webhookUrl: 'http://hooks.slack.com/x' } }, 'Slack Webhook URL 必须是 https://'],
    [{ slack: { webhookUrl: '   ' } }, 'Slack Webhook URL 必填'],
    [{ feishu: { webhookUrl: ' https://open.feishu.cn/x' } }, 'Feishu webhook URL 必须是 https://'],
    [{ feishu: { webhookUrl: '  ' } }, 'Feishu webhook URL 必填'],
    [{ telegram: { botToken: ' ', chatId: '42' } }, 'Telegram Bot Token 必填'],
    [{ telegram: { botToken: TOKEN, chatId: '' } }, 'Telegram Chat ID 必填'],
  ]
  // The hand-written http webhooks would be refused too: they are left out from here on.
  const blank = { ...shown, feishu: { webhookUrl: '' }, slack: { webhookUrl: '' } }
  await assert.rejects(call('SaveNotifyConfig', shown), (e) => e.message === 'SaveNotifyConfig: Feishu webhook URL 必须是 https://')
  for (const [change, text] of refusals) {
    await assert.rejects(call('SaveNotifyConfig', { ...blank, ...change }), (e) => e.message === `SaveNotifyConfig: ${text}`)
  }
  assert.match(JSON.parse(await readFile(path.join(dataDir, 'notify.json'), 'utf8')).slack.webhookUrl, /^http:/)

  // Telegram through the fake: the token sealed in a private file, never shown.
  await call('SaveNotifyConfig', { ...blank, telegram: { botToken: TOKEN, chatId: '42', apiBaseUrl: telegram.base } })
  const file = path.join(dataDir, 'notify.json')
  assert.equal((await stat(file)).mode & 0o777, 0o600)
  const stored = JSON.parse(await readFile(file, 'utf8'))
  assert.deepEqual(Object.keys(stored), ['enabled', 'feishu', 'telegram', 'slack', 'desktop', 'rules'])
  assert.match(stored.telegram.botToken, /^sbx1:/)
  assert.equal(stored.slack.webhookUrl, '')
  assert.equal(stored.telegram.apiBaseUrl, telegram.base)
  const again = await call('GetNotifyConfig')
  const text = JSON.stringify(again)
  for (const secret of [TOKEN, FEISHU_SECRET, 'FEISHU-HOOK-ID', 'SLACK-HOOK-ID']) assert.ok(!text.includes(secret), secret)
  assert.equal(again.telegram.chatId, '42')
  await call('TestNotify')
  // Each rebuild starts the rules afresh, so the long call is told again; the test message is one of its own.
  const testMessages = () =>
    telegram.seen.filter((r) => r.url.endsWith('/sendMessage') && JSON.parse(r.body).text.startsWith('Deck 测试通知\n\n'))
  assert.equal(testMessages().length, 1)
  assert.equal(JSON.parse(testMessages()[0].body).chat_id, '42')

  telegramRefuses = true
  await assert.rejects(call('TestNotify'), (e) => e.message === 'TestNotify: telegram rejected message: Bad Request: chat not found')

  // The token is in no answer and in no file of the data folder (deck.log among them).
  for (const a of answers) assert.ok(!a.includes(TOKEN), a)
  const files = await filesUnder(dataDir)
  assert.ok(files.some((f) => f.endsWith(path.join('logs', 'deck.log'))), files.join('\n'))
  for (const f of files) {
    const body = await readFile(f)
    assert.ok(!body.includes(TOKEN.split(':')[1]), `${f} holds the token`)
  }
  assert.ok(!prog.child.stdout.includes(TOKEN) && !prog.child.stderr.includes(TOKEN))

  // The page: change the chat, save, test; the answer comes from the fake.
  telegramRefuses = false
  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = await context.newPage()
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const why = () => `\n${pageLog.join('\n')}${explain()}`
  const nav = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(nav?.status(), 200, why())
  await page.locator('[data-testid="nav"]').getByText('通知', { exact: true }).click({ timeout: pageMs })
  const chat = page.locator('[data-testid="notify-telegram-chat"] input')
  await until('the stored chat on the page', async () => (await chat.inputValue()) === '42', pageMs).catch((e) => assert.fail(e.message + why()))
  assert.equal(await page.locator('[data-testid="notify-telegram-token"] input').inputValue(), MASK)
  await chat.fill('-100777')
  await clickWhenReady(page.locator('[data-testid="notify-save"]'))
  await page.locator('[data-testid="notify-saved"]').waitFor({ timeout: pageMs }).catch((e) => assert.fail(e.message + why()))
  const saved = JSON.parse(await readFile(file, 'utf8'))
  assert.equal(saved.telegram.chatId, '-100777')
  assert.equal((await call('GetNotifyConfig')).telegram.botToken, MASK)
  await clickWhenReady(page.locator('[data-testid="notify-test"]'))
  const answer = page.locator('[data-testid="notify-test-answer"]')
  await until('the test answer', async () => (await answer.textContent())?.includes('测试通知已送达'), pageMs).catch((e) =>
    assert.fail(e.message + why()),
  )
  const last = testMessages().at(-1)
  assert.equal(JSON.parse(last.body).chat_id, '-100777')
  await until('the test notice in the recent list', async () => (await page.locator('[data-testid="notify-recent-item"]').count()) >= 1, pageMs)
  if (process.env.KAVRA_TEST_ARTIFACTS) {
    await mkdir(process.env.KAVRA_TEST_ARTIFACTS, { recursive: true })
    await page.screenshot({ path: path.join(process.env.KAVRA_TEST_ARTIFACTS, 'notifications-page.png'), fullPage: true })
  }
}
