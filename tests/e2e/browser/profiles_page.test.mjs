// Model profiles activated and restored on the real program with its gateway running, a
// temporary home and stand-in `claude` and `gemini` on PATH: a JSONC Claude Code settings file
// gets the gateway keys with its comment, order and own key kept, a second activation changes
// nothing, restore gives back the bytes (or removes what activation created, or keeps the model
// the user changed since); Gemini CLI is written through its .env only under API-key sign-in;
// the real Claude Code CLI of this folder's lock file, run on the written settings alone,
// reaches a loopback fake upstream through the gateway; and the Profiles page in headless
// Chromium saves the current choice, activates it with its outcome rows and restores it.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test profiles_page.test.mjs
import http from 'node:http'
import { existsSync } from 'node:fs'
import { chmod, mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import { createRequire } from 'node:module'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { freePort, readJSONBody } from './gateway_harness.mjs'
import { browserPath, openBrowser, requireProgram, runCLI, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const claudeBin = path.join(path.dirname(createRequire(import.meta.url).resolve('@anthropic-ai/claude-code/package.json')), 'bin', 'claude.exe')
const answer = 'KAVRA-PROFILE-ANSWER-3141'
const original = '{\n  // my own settings\n  "theme": "dark",\n  "env": {\n    "KEEP_ME": "1"\n  },\n  "model": "opus"\n}\n'
const keptReason = '「ANTHROPIC_MODEL」应用之后被你改过,已保留你的修改'

// An OpenAI-dialect upstream on loopback that answers every chat request with the marker.
async function fakeUpstream(cleanups) {
  const requests = []
  const server = http.createServer(async (req, res) => {
    const body = await readJSONBody(req)
    requests.push({ url: req.url, model: body?.model, auth: req.headers.authorization })
    const chunk = (delta, finish = null) => ({ id: 'c', object: 'chat.completion.chunk', created: 1, model: body?.model || '', choices: [{ index: 0, delta, finish_reason: finish }] })
    if (body?.stream) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' })
      const events = [chunk({ role: 'assistant', content: '' }), chunk({ content: answer }), chunk({}, 'stop')]
      events.push({ id: 'c', object: 'chat.completion.chunk', created: 1, model: body.model, choices: [], usage: { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 } })
      res.end(events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: [DONE]\n\n')
      return
    }
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify({
      id: 'c', object: 'chat.completion', created: 1, model: body?.model || '',
      choices: [{ index: 0, message: { role: 'assistant', content: answer }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 },
    }))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return { url: `http://127.0.0.1:${server.address().port}`, requests }
}

async function start(cleanups) {
  const up = await fakeUpstream(cleanups)
  const port = await freePort()
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ tmp, env, dataDir }) => {
    const bin = path.join(tmp, 'bin')
    await mkdir(bin, { recursive: true })
    for (const [name, out] of [['claude', '2.1.0 (Claude Code)'], ['gemini', '0.9.0']]) {
      await writeFile(path.join(bin, name), `#!/bin/sh\necho '${out}'\n`)
      await chmod(path.join(bin, name), 0o755)
    }
    env.PATH = `${bin}:/usr/bin:/bin`
    await mkdir(path.join(dataDir, 'configs'), { recursive: true, mode: 0o700 })
    await writeFile(path.join(dataDir, 'gateway.json'), JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: true }))
    await writeFile(path.join(dataDir, 'configs', 'proxy.json'), JSON.stringify({ apiEndpoint: `${up.url}/v1`, apiKey: 'sk-e2e-upstream' }))
    await writeFile(path.join(dataDir, 'update-policy.json'), JSON.stringify({ policy: { enabled: false, intervalHours: 24 } }))
  })
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  await until('the gateway', async () => (await fetch(`http://127.0.0.1:${port}/health`)).ok, 20_000)
  await rpc('SaveRelayEndpoint', { id: 'ch-e2e', name: 'e2e', kind: 'custom', url: `${up.url}/v1`, apiKey: 'sk-e2e-upstream' })
  const data = path.join(prog.env.APPDATA, 'kavra-deck')
  return { ...prog, rpc, port, up, home: prog.env.HOME, data }
}

const appOf = async (rpc, token) => (token ? ((await rpc('GetRegisteredApps')) ?? []).find((a) => a.token === token) : undefined)
const records = async (dir) => (existsSync(dir) ? (await readdir(dir)).length : 0)

test('profiles activated and restored, and the real claude through the gateway', async () => {
  const cleanups = []
  try {
    const { rpc, port, up, home, data, child } = await start(cleanups)
    const settings = path.join(home, '.claude', 'settings.json')
    const ledger = path.join(data, 'profiles', 'state', 'claude.json')
    const journal = path.join(data, 'configapply')
    await mkdir(path.dirname(settings), { recursive: true })
    await writeFile(settings, original)

    const p = await rpc('SaveProfile', { name: '工作', mapping: { claude: 'ch-e2e' }, models: { claude: 'claude-e2e' } })
    const first = await rpc('ActivateProfile', p.id)
    assert.equal(first.busy, false)
    assert.deepEqual(first.outcomes, [{
      tool: 'claude', status: 'written', filePath: settings,
      keys: ['env.ANTHROPIC_AUTH_TOKEN', 'env.ANTHROPIC_BASE_URL', 'env.ANTHROPIC_MODEL'],
    }], child.describe())
    const written = await readFile(settings, 'utf8')
    const token = /"ANTHROPIC_AUTH_TOKEN": "([^"]+)"/.exec(written)?.[1] ?? ''
    const app = await appOf(rpc, token)
    assert.ok(app, `the written token ${token} belongs to a registered app`)
    assert.equal(written,
      '{\n  // my own settings\n  "theme": "dark",\n  "env": {\n    "KEEP_ME": "1",\n' +
      `    "ANTHROPIC_BASE_URL": "http://localhost:${port}",\n    "ANTHROPIC_AUTH_TOKEN": "${token}",\n` +
      '    "ANTHROPIC_MODEL": "claude-e2e"\n  },\n  "model": "opus"\n}\n')
    assert.ok((await readFile(ledger, 'utf8')).startsWith('sbx1:'))
    assert.deepEqual(await rpc('GetToolRelayMapping'), { claude: 'ch-e2e' })

    const txs = await records(journal)
    const again = await rpc('ActivateProfile', p.id)
    assert.deepEqual(again.outcomes, [{ tool: 'claude', status: 'unchanged', filePath: settings }])
    assert.equal(await records(journal), txs, 'no new transaction')

    const back = await rpc('RestoreProfile', 'all')
    assert.deepEqual(back.outcomes, [{ tool: 'claude', status: 'written', filePath: settings, keys: first.outcomes[0].keys }])
    assert.equal(await readFile(settings, 'utf8'), original, 'the exact bytes from before')
    assert.equal(existsSync(ledger), false)

    // Created by the activation: restore removes the file and the folder.
    await rm(path.dirname(settings), { recursive: true })
    assert.equal((await rpc('ActivateProfile', p.id)).outcomes[0].status, 'written')
    assert.equal((await rpc('RestoreProfile', p.id)).outcomes[0].status, 'written')
    assert.equal(existsSync(path.dirname(settings)), false, '~/.claude removed again')

    // The real CLI with nothing but the written settings to tell it where to go (it refuses a
    // settings file with comments, so it runs on one activation creates).
    assert.equal((await rpc('ActivateProfile', p.id)).outcomes[0].status, 'written')
    const work = path.join(home, 'work')
    await mkdir(work, { recursive: true })
    const env = {
      PATH: process.env.PATH, HOME: home, NO_COLOR: '1',
      DISABLE_AUTOUPDATER: '1', DISABLE_TELEMETRY: '1', DISABLE_ERROR_REPORTING: '1', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      HTTPS_PROXY: 'http://127.0.0.1:1', HTTP_PROXY: 'http://127.0.0.1:1', NO_PROXY: '127.0.0.1,localhost',
    }
    const got = await runCLI(claudeBin, ['-p', 'Say the word.', '--output-format', 'text'], env, work, 120_000)
    const told = `\n--- stdout ---\n${got.stdout}\n--- stderr ---\n${got.stderr.slice(-3000)}\n--- upstream ---\n${up.requests.map((r) => `${r.url} ${r.model}`).join('\n')}`
    assert.equal(got.code, 0, 'claude exit code' + told)
    assert.match(got.stdout, new RegExp(answer), told)
    assert.ok(up.requests.some((r) => r.url === '/v1/chat/completions' && r.auth === 'Bearer sk-e2e-upstream'), 'the upstream got the request with its own key' + told)
    const log = await until('the request record', async () => ((await rpc('GetRequestLog', 20, '', '')) ?? []).find((rec) => rec.appId === app.id), 10_000)
    assert.ok(log, 'the gateway booked the request under the app whose token activation wrote')

    const afterCLI = await rpc('RestoreProfile', 'all')
    assert.equal(afterCLI.outcomes[0].status, 'written')
    assert.equal(existsSync(settings), false, 'the created settings file removed again')
    await rm(path.dirname(settings), { recursive: true, force: true })


    // A model the user set after activation stays, and restore says so.
    await mkdir(path.dirname(settings), { recursive: true })
    await writeFile(settings, original)
    await rpc('ActivateProfile', p.id)
    await writeFile(settings, (await readFile(settings, 'utf8')).replace('"claude-e2e"', '"my-model"'))
    const kept = await rpc('RestoreProfile', 'all')
    assert.deepEqual(kept.outcomes, [{
      tool: 'claude', status: 'written', filePath: settings,
      keys: ['env.ANTHROPIC_AUTH_TOKEN', 'env.ANTHROPIC_BASE_URL'],
      kept: [{ path: settings, key: 'env.ANTHROPIC_MODEL', reason: keptReason }],
    }])
    const after = await readFile(settings, 'utf8')
    assert.match(after, /"KEEP_ME": "1"/)
    assert.match(after, /"ANTHROPIC_MODEL": "my-model"/)
    assert.doesNotMatch(after, /ANTHROPIC_BASE_URL|ANTHROPIC_AUTH_TOKEN/)

    // Gemini CLI through its .env, only when it signs in with an API key.
    const gdir = path.join(home, '.gemini')
    await mkdir(gdir, { recursive: true })
    await writeFile(path.join(gdir, 'settings.json'), '{"general": {}}')
    const g = await rpc('SaveProfile', { name: 'gemini', mapping: { gemini: 'ch-e2e' }, models: {} })
    const notKey = await rpc('ActivateProfile', g.id)
    assert.deepEqual(notKey.outcomes, [{ tool: 'gemini', status: 'skipped', reason: 'Gemini 当前不是 API Key 认证;请先在工具页接入网关后再切换档案' }])
    assert.equal(existsSync(path.join(gdir, '.env')), false)
    await writeFile(path.join(gdir, 'settings.json'), '{"security": {"auth": {"selectedType": "gemini-api-key"}}}')
    const viaKey = await rpc('ActivateProfile', g.id)
    assert.deepEqual(viaKey.outcomes, [{ tool: 'gemini', status: 'written', filePath: path.join(gdir, '.env'), keys: ['GEMINI_API_KEY', 'GOOGLE_GEMINI_BASE_URL'] }])
    const dotenv = await readFile(path.join(gdir, '.env'), 'utf8')
    assert.match(dotenv, new RegExp(`^GOOGLE_GEMINI_BASE_URL=http://localhost:${port}$`, 'm'))
    const geminiKey = /^GEMINI_API_KEY=(.+)$/m.exec(dotenv)?.[1] ?? ''
    assert.ok(await appOf(rpc, geminiKey), `the written key ${geminiKey} belongs to a registered app`)
    assert.equal((await rpc('RestoreProfile', g.id)).outcomes[0].status, 'written')
    assert.equal(existsSync(path.join(gdir, '.env')), false)

    // An empty profile empties the live mapping, as activation persists the profile's choice.
    const empty = await rpc('SaveProfile', { name: '空', mapping: {}, models: {} })
    assert.deepEqual((await rpc('ActivateProfile', empty.id)).outcomes, [])
    assert.deepEqual((await rpc('GetToolRelayMapping')) ?? {}, {})
  } finally {
    await runCleanups(cleanups)
  }
})

test('profiles page saves the current choice, activates it with its outcomes and restores', async () => {
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const cleanups = []
  try {
    const { rpc, url, tmp, home, child } = await start(cleanups)
    const settings = path.join(home, '.claude', 'settings.json')
    await mkdir(path.dirname(settings), { recursive: true })
    await writeFile(settings, original)
    await rpc('SaveToolRelayMapping', { claude: 'ch-e2e' })

    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)

    const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(nav?.status(), 200, explain())
    await testid('nav').getByText('模型档案', { exact: true }).click({ timeout: pageMs })
    await testid('profiles-new-name').locator('input').fill('当前选择')
    await testid('profiles-save-current').click()
    const saved = await until('the saved profile', async () => (await rpc('ListProfiles')).find((x) => x.name === '当前选择'), pageMs)
    assert.deepEqual(saved.mapping, { claude: 'ch-e2e' })
    await testid('profiles-list').getByText('当前选择').waitFor({ timeout: pageMs })

    await testid(`profiles-activate-${saved.id}`).click()
    try {
      await testid('profiles-outcome-claude').getByText('已写入').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`no outcome row: ${err.message}${explain()}`)
    }
    assert.match((await testid('profiles-outcomes').textContent()) ?? '', /env\.ANTHROPIC_AUTH_TOKEN, env\.ANTHROPIC_BASE_URL/)
    await testid('profiles-ledgers').getByText('当前选择').waitFor({ timeout: pageMs })
    assert.match(await readFile(settings, 'utf8'), /"ANTHROPIC_BASE_URL": "http:\/\/localhost:/)

    await testid(`profiles-restore-${saved.id}`).click()
    await until('the restored file', async () => (await readFile(settings, 'utf8')) === original, pageMs)
    await testid('profiles-outcomes').getByText('还原：当前选择').waitFor({ timeout: pageMs })
    await testid('profiles-outcome-claude').getByText('已写入').waitFor({ timeout: pageMs })
    await until('the empty ledger table', async () => !/ANTHROPIC/.test((await testid('profiles-ledgers').textContent()) ?? ''), pageMs)
    if (process.env.KAVRA_TEST_ARTIFACTS) {
      await mkdir(process.env.KAVRA_TEST_ARTIFACTS, { recursive: true })
      await page.screenshot({ path: path.join(process.env.KAVRA_TEST_ARTIFACTS, 'profiles-page.png'), fullPage: true })
    }
    await context.close()
  } finally {
    await runCleanups(cleanups)
  }
})
