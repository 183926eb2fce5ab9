// Presets and the signed provider-preset feed against the real program on a temporary home and
// data folder, over /rpc: the built-in documents, the user's presets on disk (sealed key, 0600 in
// a 0700 folder, listing order), and the feed against a loopback release host signed with a key
// made here (KAVRA_PRESET_FEED_PUBKEY): an update, the same version, a rollback, a bad signature,
// redirects within the rule and beyond it, the cache after a restart, and the end-user lock.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test presets.test.mjs
import { generateKeyPairSync, sign } from 'node:crypto'
import { existsSync, readFileSync } from 'node:fs'
import { readFile, stat } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const exitMs = 15_000
const pageMs = 60_000
const here = path.dirname(fileURLToPath(import.meta.url))

// The provider table the program carries, as the fixture a newer feed is made from.
function carriedTable() {
  const source = readFileSync(path.join(here, '../../../src/provider/preset_builtin.cpp'), 'utf8')
  const start = source.indexOf('R"json(') + 'R"json('.length
  return JSON.parse(source.slice(start, source.indexOf(')json"', start)))
}

const { publicKey, privateKey } = generateKeyPairSync('ed25519')
const publicHex = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex')

// A release host on loopback: answers by path, records every path asked.
async function startHost(cleanups) {
  const host = { answers: new Map(), asked: [] }
  const server = createServer((req, res) => {
    host.asked.push(req.url)
    const a = host.answers.get(req.url)
    if (!a) {
      res.writeHead(404).end()
      return
    }
    if (a.location) res.writeHead(302, { Location: a.location }).end()
    else res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(a.body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  host.port = server.address().port
  return host
}

const table = carriedTable()
const builtin = table.version

function feed(version, name) {
  const doc = structuredClone(table)
  doc.version = version
  doc.presets[0].name = name
  return Buffer.from(JSON.stringify(doc))
}

function publish(host, version, name, { badSig = false, prefix = '/presets/' } = {}) {
  const body = feed(version, name)
  const sig = sign(null, badSig ? Buffer.concat([body, Buffer.from(' ')]) : body, privateKey)
  host.answers.set(`${prefix}feed-v1.json`, { body })
  host.answers.set('/presets/feed-v1.json.sig', { body: `${sig.toString('hex')}  feed-v1.json\n` })
}

const mode = async (file) => (await stat(file)).mode & 0o777

test('presets and the signed provider-preset feed', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const host = await startHost(cleanups)
    const other = await startHost(cleanups)
    const feedEnv = {
      KAVRA_PRESET_FEED_URL: `http://127.0.0.1:${host.port}/presets/`,
      KAVRA_PRESET_FEED_PUBKEY: publicHex,
    }
    const first = await startProgram(bin, cleanups, feedEnv)
    const rpc = shellRPC(first.url, first.env.KAVRA_SHELL_TOKEN)
    const dataDir = path.join(first.env.APPDATA, 'kavra-deck')

    // Built-in documents.
    assert.deepEqual(await rpc('ApplyCodexPreset', 'budget'), {
      model: 'o4-mini',
      apiKey: '',
      approvalMode: 'suggest',
      provider: { type: 'openai' },
      security: {
        networkAccess: 'off',
        fileAccess: { allowedDirs: ['.'], deniedPatterns: ['**/.env', '**/*.key', '**/secrets/**'] },
        commandExecution: { enabled: true },
      },
      mcp: { enabled: false },
      sandbox: { enabled: true, type: 'none' },
      history: { enabled: true, maxEntries: 100 },
    })
    for (const tool of ['Claude', 'Codex', 'Gemini']) {
      await assert.rejects(rpc(`Apply${tool}Preset`, 'Quick-Start'), {
        message: `Apply${tool}Preset: unknown preset "Quick-Start" for tool "${tool.toLowerCase()}"`,
      })
    }
    assert.deepEqual((await rpc('GetClaudePresets')).map((p) => p.id), ['quick-start', 'security', 'performance', 'budget'])

    // The user's presets: sealed on disk, in clear over /rpc, by name then id.
    const claudeDoc = await rpc('ApplyClaudePreset', 'security')
    for (const [id, name] of [['2', 'b'], ['9', 'a'], ['1', 'b']]) {
      await rpc('SaveUserPreset', { id, name, toolType: 'claude', config: { ...claudeDoc, apiKey: `sk-e2e-${id}` } })
    }
    const folder = path.join(dataDir, 'presets', 'claude')
    assert.equal(await mode(folder), 0o700)
    assert.equal(await mode(path.join(folder, '9.json')), 0o600)
    const onDisk = JSON.parse(await readFile(path.join(folder, '9.json'), 'utf8'))
    assert.match(onDisk.config.apiKey, /^sbx1:/)
    assert.deepEqual(Object.keys(onDisk), ['id', 'name', 'description', 'toolType', 'config', 'createdAt', 'updatedAt'])
    const listed = await rpc('ListUserPresets', 'claude')
    assert.deepEqual(listed.map((p) => `${p.name} ${p.id}`), ['a 9', 'b 1', 'b 2'])
    assert.equal(listed[0].config.apiKey, 'sk-e2e-9')
    assert.equal(listed[0].config.sandbox.type, 'docker')

    // The feed: a newer table goes into effect and into the cache.
    const failed = '预设更新暂不可用,继续使用现有预设。可稍后重试,或检查网络与上游代理设置'
    publish(host, builtin + 10, 'Feed Ten')
    let st = await rpc('RefreshProviderPresets', true)
    assert.deepEqual(st, { state: 'remote', version: builtin + 10, updated: true, message: `预设已更新到版本 ${builtin + 10}` })
    assert.equal((await rpc('GetProviderPresets'))[0].name, 'Feed Ten')
    const cacheDoc = path.join(dataDir, 'presets', 'feed-v1.json')
    assert.equal(await mode(cacheDoc), 0o644)
    assert.equal(await mode(`${cacheDoc}.sig`), 0o644)
    assert.equal((await rpc('RefreshProviderPresets', true)).state, 'up-to-date')
    assert.equal((await rpc('RefreshProviderPresets', false)).state, 'throttled')

    publish(host, builtin + 5, 'Feed Five')
    st = await rpc('RefreshProviderPresets', true)
    assert.deepEqual([st.state, st.version, st.message], ['offline-use', builtin + 10, failed])
    publish(host, builtin + 20, 'Feed Twenty', { badSig: true })
    assert.equal((await rpc('RefreshProviderPresets', true)).state, 'offline-use')
    assert.equal((await rpc('GetProviderPresets'))[0].name, 'Feed Ten', 'the table in effect stays')

    // Three redirects on the release host are followed; a fourth, or one to another host, is not.
    publish(host, builtin + 20, 'Feed Twenty', { prefix: '/real/' })
    const hop = (from, to) => host.answers.set(from, { location: to })
    hop('/presets/feed-v1.json', '/r1')
    hop('/r1', '/r2')
    hop('/r2', '/real/feed-v1.json')
    assert.equal((await rpc('RefreshProviderPresets', true)).state, 'remote')
    publish(host, builtin + 30, 'Feed Thirty', { prefix: '/real/' })
    hop('/presets/feed-v1.json', '/r0')
    hop('/r0', '/r1')
    hop('/r2', '/r3')
    hop('/r3', '/real/feed-v1.json')
    host.asked.length = 0
    assert.equal((await rpc('RefreshProviderPresets', true)).state, 'offline-use')
    assert.deepEqual(host.asked, ['/presets/feed-v1.json', '/r0', '/r1', '/r2'], 'the fourth redirect is not followed')
    other.answers.set('/feed-v1.json', { body: feed(builtin + 30, 'Elsewhere') })
    hop('/presets/feed-v1.json', `http://localhost:${other.port}/feed-v1.json`)
    assert.equal((await rpc('RefreshProviderPresets', true)).state, 'offline-use')
    assert.deepEqual(other.asked, [], 'no request reaches another host')
    assert.equal((await rpc('GetProviderPresets'))[0].name, 'Feed Twenty')
    assert.equal((await first.child.stop(exitMs))?.code, 0)

    // After a restart the cache is applied without the host.
    const second = await startProgram(bin, cleanups, { ...feedEnv, HOME: first.env.HOME, APPDATA: first.env.APPDATA })
    const rpc2 = shellRPC(second.url, second.env.KAVRA_SHELL_TOKEN)
    host.asked.length = 0
    st = await rpc2('LoadProviderPresetCache')
    assert.deepEqual(st, { state: 'cache', version: builtin + 20, updated: true, message: `已加载本地缓存的预设表(版本 ${builtin + 20})` })
    assert.equal((await rpc2('GetProviderPresets'))[0].name, 'Feed Twenty')
    assert.deepEqual(host.asked, [])

    // The end-user mode turns the feed off and brings the carried table back.
    await rpc2('SetAppMode', 'enduser')
    for (const [method, args] of [['LoadProviderPresetCache', []], ['RefreshProviderPresets', [true]]]) {
      st = await rpc2(method, ...args)
      assert.deepEqual(st, { state: 'locked', version: builtin, updated: false, message: '白标模式使用内置预设' }, method)
    }
    assert.equal((await rpc2('GetProviderPresets'))[0].name, table.presets[0].name)
    assert.deepEqual(host.asked, [], 'the locked feed asks nothing')
    assert.equal((await second.child.stop(exitMs))?.code, 0)
  } finally {
    await runCleanups(cleanups)
  }
})

test('the preset picker and the feed on their pages', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const host = await startHost(cleanups)
    publish(host, builtin + 40, 'Feed Forty')
    const { child, url, tmp, env } = await startProgram(bin, cleanups, {
      KAVRA_PRESET_FEED_URL: `http://127.0.0.1:${host.port}/presets/`,
      KAVRA_PRESET_FEED_PUBKEY: publicHex,
    })
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const nav = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(nav?.status(), 200, `opening the link${explain()}`)

    // A built-in preset fills the Codex form; the current document is kept as my preset.
    await page.locator('[data-testid="nav"]').getByText('配置编辑器', { exact: true }).click({ timeout: pageMs })
    await page.locator('[data-testid="configeditor-tool-codex"]').click({ timeout: pageMs })
    await page.locator('[data-testid="preset-builtin-budget"]').click({ timeout: pageMs })
    const entries = page.locator('[data-testid="cfg-field-history.maxEntries"] input')
    try {
      await until('the budget preset in the form', async () => (await entries.inputValue()) === '100', pageMs)
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    await page.locator('[data-testid="preset-mine-name"] input').fill('Lean')
    await page.locator('[data-testid="preset-mine-save"]').click()
    await page.locator('[data-testid="preset-mine-Lean"]').waitFor({ timeout: pageMs })
    const saved = JSON.parse(await readFile(path.join(env.APPDATA, 'kavra-deck', 'presets', 'codex', 'Lean.json'), 'utf8'))
    assert.equal(saved.config.history.maxEntries, 100)
    assert.equal(saved.config.security.networkAccess, 'off')

    // The providers page shows where its table comes from and asks the host on request.
    await page.locator('[data-testid="nav"]').getByText('服务商', { exact: true }).click({ timeout: pageMs })
    await page.locator('[data-testid="preset-feed-state-baseline"]').waitFor({ timeout: pageMs })
    assert.equal(await page.locator('[data-testid="preset-feed-message"]').textContent(), '使用内置预设')
    await page.locator('[data-testid="preset-feed-refresh"]').click()
    await page.locator('[data-testid="preset-feed-state-remote"]').waitFor({ timeout: pageMs })
    assert.equal(await page.locator('[data-testid="preset-feed-message"]').textContent(), `预设已更新到版本 ${builtin + 40}`)
    await page.getByText('Feed Forty').first().waitFor({ timeout: pageMs })

    await context.close()
    assert.deepEqual(await child.stop(exitMs), { code: 0, signal: null }, `program did not exit cleanly${explain()}`)
  } finally {
    await runCleanups(cleanups)
  }
})
