// Pointing the tools at the gateway and back on the real program, with stand-in `claude`,
// `codex` and `node` on a temporary PATH and a temporary home: connect all over /rpc with the
// files, snapshots, "connect-all" activity events and registry flags it leaves, the real Codex
// CLI of this folder's lock file loading the written config.toml, the disconnect giving back
// the bytes from before, a full setup whose gateway cannot start, the auto-fix of a broken and
// a missing settings file, the diagnostics report against its golden text, the connected flags
// set from the files at start-up, and the Tool configs page in headless Chromium connecting all
// and showing the outcomes table.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test gateway_hookup.test.mjs
import { existsSync } from 'node:fs'
import { chmod, mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import { createRequire } from 'node:module'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { freePort } from './gateway_harness.mjs'
import { browserPath, openBrowser, requireProgram, runCLI, listenEvents, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

const pageMs = 60_000
const codexJS = path.join(path.dirname(createRequire(import.meta.url).resolve('@openai/codex/package.json')), 'bin', 'codex.js')

const claudeOriginal = '{\n  // my own settings\n  "model": "opus",\n  "permissions": { "allow": ["Bash(ls)"] }\n}\n'
const codexOriginal = '# mine\nmodel = "gpt-5"\n'

// The program on a fresh home whose PATH starts with the stand-ins; the gateway is configured
// on a free port, not started, with no upstream (so it cannot start).
async function start(cleanups, claudeText = () => claudeOriginal) {
  const port = await freePort()
  let home = ''
  const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, async ({ tmp, env }) => {
    home = env.HOME
    const bin = path.join(tmp, 'bin')
    await mkdir(bin, { recursive: true })
    const fake = async (name, out) => {
      await writeFile(path.join(bin, name), `#!/bin/sh\necho '${out}'\n`)
      await chmod(path.join(bin, name), 0o755)
    }
    await fake('claude', '2.1.0 (Claude Code)')
    await fake('codex', 'codex-cli 0.46.0')
    await fake('node', 'v22.3.0')
    env.PATH = `${bin}:/usr/bin:/bin`
    const data = path.join(env.APPDATA, 'kavra-deck')
    await mkdir(data, { recursive: true, mode: 0o700 })
    await writeFile(path.join(data, 'gateway.json'), JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: false }))
    await writeFile(path.join(data, 'update-policy.json'), JSON.stringify({ policy: { enabled: false, intervalHours: 24 } }))
    await mkdir(path.join(home, '.claude'), { recursive: true })
    await mkdir(path.join(home, '.codex'), { recursive: true })
    await writeFile(path.join(home, '.claude', 'settings.json'), claudeText(port))
    await writeFile(path.join(home, '.codex', 'config.toml'), codexOriginal)
  })
  const snapshots = path.join(prog.env.APPDATA, 'kavra-deck', 'snapshots')
  return { ...prog, port, home, snapshots, rpc: shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN) }
}

// The "activity:event" payloads of one operation, in the order sent.
function activity(stream, id) {
  const out = []
  for (const line of stream.text.split('\n')) {
    if (!line.startsWith('data:')) continue
    let msg
    try {
      msg = JSON.parse(line.slice(5))
    } catch {
      continue
    }
    const data = msg?.data ?? msg
    if (data && data.id === id && typeof data.phase === 'string') out.push(data)
  }
  return out
}

const labels = async (dir) => (existsSync(dir) ? (await readdir(dir)).map((f) => f.replace(/^\d{8}-\d{6}-/, '')).sort() : [])

test('tools pointed at the gateway and back over /rpc', async () => {
  const cleanups = []
  try {
    const p = await start(cleanups)
    const { rpc, home, port, snapshots } = p
    const events = await listenEvents(p.url, p.env.KAVRA_SHELL_TOKEN, cleanups)
    await fetch(`${new URL(p.url).origin}/emit`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${p.env.KAVRA_SHELL_TOKEN}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ event: 'frontend:ready' }),
    })
    const base = `http://localhost:${port}`

    const results = await rpc('AutoConfigureToolsForGateway')
    assert.deepEqual(results, [
      { tool: 'claude', success: true, message: `configured → ${base}` },
      { tool: 'codex', success: true, message: `configured → ${base}/v1` },
    ])
    const claude = await readFile(path.join(home, '.claude', 'settings.json'), 'utf8')
    assert.match(claude, new RegExp(`"ANTHROPIC_BASE_URL": "${base}"`))
    assert.match(claude, /\/\/ my own settings/, 'the edit keeps the comment')
    const codex = await readFile(path.join(home, '.codex', 'config.toml'), 'utf8')
    assert.match(codex, /model_provider = "kavra-deck"/)
    // Codex's connector writes the loopback address by number.
    assert.match(codex, new RegExp(`base_url = "http://127\\.0\\.0\\.1:${port}/v1"`))
    for (const tool of ['claude', 'codex']) {
      assert.deepEqual(await labels(path.join(snapshots, tool)), ['pre-connect.json', 'pre-deck-setup.json'], tool)
      assert.deepEqual(await labels(path.join(snapshots, `${tool}-original`)), ['pre-deck-setup.json'], tool)
    }
    const steps = await until('the connect-all events', async () => {
      const ev = activity(events, 'connect-all')
      return ev.some((e) => e.phase === 'done') ? ev : undefined
    })
    assert.deepEqual(
      steps.map((e) => [e.phase, e.progress ?? 0, e.step ?? 0, e.total ?? 0, e.detailEn ?? '']),
      [
        ['start', 0, 0, 0, ''],
        ['progress', 0, 1, 2, 'Configuring claude'],
        ['progress', 50, 2, 2, 'Configuring codex'],
        ['done', 100, 0, 0, '2 tools configured'],
      ],
    )
    const apps = Object.fromEntries((await rpc('GetRegisteredApps')).map((a) => [a.id, a.connected]))
    assert.equal(apps.claude, true)
    assert.equal(apps.codex, true)
    assert.equal(apps.gemini, false)

    // The real Codex CLI loads the written file.
    const loaded = await runCLI(process.execPath, [codexJS, 'features', 'list'], {
      PATH: process.env.PATH,
      HOME: home,
      NO_COLOR: '1',
      HTTPS_PROXY: 'http://127.0.0.1:1',
      HTTP_PROXY: 'http://127.0.0.1:1',
      ALL_PROXY: 'http://127.0.0.1:1',
      NO_PROXY: '127.0.0.1,localhost',
    }, home, 60_000)
    assert.equal(loaded.code, 0, `codex features list\n${loaded.stdout}\n${loaded.stderr}`)

    const back = await rpc('DisconnectToolFromGateway', 'claude')
    assert.deepEqual(back, { tool: 'claude', success: true, message: 'disconnected (restored from snapshot)' })
    assert.equal(await readFile(path.join(home, '.claude', 'settings.json'), 'utf8'), claudeOriginal)
    assert.ok((await labels(path.join(snapshots, 'claude'))).includes('pre-restore.json'))
    assert.equal((await rpc('GetRegisteredApp', 'claude')).connected, false)

    const setup = await rpc('FullSetupForGateway')
    assert.equal(setup.gatewayStarted, false)
    assert.deepEqual(setup.errors, [
      'gateway start: upstream URL not configured: set the upstream address on the Gateway page, or add a channel on the Channels page',
      '因网关未就绪已跳过配置改写 / config rewrite skipped because the gateway is not ready',
    ])
    assert.deepEqual(setup.configResults, [])
    assert.equal(setup.gatewayUrl, base)

    const settings = path.join(home, '.claude', 'settings.json')
    await writeFile(settings, '{ broken')
    const fixed = await rpc('AutoFixToolConfig', 'claude')
    assert.deepEqual(fixed, { tool: 'claude', success: true, message: 'fixed broken JSON (reset to template, old config saved as snapshot)' })
    const kept = (await readdir(path.join(snapshots, 'claude'))).filter((f) => f.endsWith('-pre-autofix.json'))
    assert.equal(kept.length, 1)
    assert.equal(JSON.parse(await readFile(path.join(snapshots, 'claude', kept[0]), 'utf8')).content, '{ broken')
    assert.equal(await readFile(settings, 'utf8'), '{\n  "env": {\n    "ANTHROPIC_API_KEY": "",\n    "ANTHROPIC_BASE_URL": ""\n  }\n}')
    await rm(settings)
    const created = await rpc('AutoFixToolConfig', 'claude')
    assert.deepEqual(created, { tool: 'claude', success: true, message: 'created config file from template' })
    const template = JSON.parse(await readFile(settings, 'utf8'))
    assert.ok(template.$schema && template.permissions, 'the full template')

    const report = await rpc('ExportDiagnostics')
    const notThere = (tool) => `  ${tool.padEnd(10)} not installed\n             ! config file not found\n`
    const golden =
      '=== Kavra Deck Environment Report ===\n' +
      '\n' +
      'Gateway: STOPPED\n' +
      'Tools: 2 installed, 1 connected\n' +
      '\n' +
      notThere('quarn') +
      '  claude     v2.1.0 [disconnected] health=yellow\n' +
      '             ! ANTHROPIC_API_KEY/ANTHROPIC_AUTH_TOKEN and ANTHROPIC_BASE_URL all empty\n' +
      `  codex      v0.46.0 [connected] health=green endpoint=http://127.0.0.1:${port}/v1 model=gpt-5\n` +
      ['gemini', 'picoclaw', 'nullclaw', 'zeroclaw', 'openclaw'].map(notThere).join('') +
      '\n' +
      'Runtimes:\n' +
      '  Node.js    v22.3.0 (required)\n' +
      '  Bun        missing (required)\n' +
      // Tools needing neither runtime: always there, with no version.
      '  Standalone v\n'
    assert.equal(report, golden)
  } finally {
    await runCleanups(cleanups)
  }
})

test('the connected flags follow the files once at start-up', async () => {
  const cleanups = []
  try {
    const p = await start(cleanups, (port) => `{"env": {"ANTHROPIC_BASE_URL": "http://localhost:${port}"}}`)
    await until('claude marked connected', async () => (await p.rpc('GetRegisteredApp', 'claude')).connected === true)
    assert.equal((await p.rpc('GetRegisteredApp', 'codex')).connected, false)
  } finally {
    await runCleanups(cleanups)
  }
})

test('the Tool configs page connects all tools and shows the outcomes', async () => {
  const cleanups = []
  try {
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    const p = await start(cleanups)
    const context = await openBrowser(p.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${p.child.describe()}`
    const nav = await page.goto(p.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    assert.equal(nav?.status(), 200, explain())
    await page.locator('[data-testid="nav"]').getByText('工具配置', { exact: true }).click({ timeout: pageMs })
    const claudeRow = page.locator('[data-testid="hookup-tool-claude"]')
    await claudeRow.waitFor({ timeout: pageMs }).catch((err) => assert.fail(`no check row for claude: ${err.message}${explain()}`))
    assert.match((await claudeRow.textContent()) ?? '', /v2\.1\.0/)

    await page.locator('[data-testid="hookup-connect-all"]').click()
    const results = page.locator('[data-testid="hookup-results"]')
    await results.waitFor({ timeout: pageMs })
    const base = `http://localhost:${p.port}`
    assert.match((await page.locator('[data-testid="hookup-result-claude"]').textContent()) ?? '', new RegExp(`configured → ${base}`))
    assert.match((await page.locator('[data-testid="hookup-result-codex"]').textContent()) ?? '', new RegExp(`configured → ${base}/v1`))
    assert.equal(await page.locator('[data-testid^="hookup-result-"]').count(), 2)
    await until('claude shown as connected', async () =>
      /已接入|connected/.test((await claudeRow.locator('[data-testid="hookup-bound"]').textContent()) ?? '') &&
      !/未接入|not connected/.test((await claudeRow.locator('[data-testid="hookup-bound"]').textContent()) ?? ''))
    assert.match(await readFile(path.join(p.home, '.claude', 'settings.json'), 'utf8'), new RegExp(base))

    const artifacts = process.env.KAVRA_TEST_ARTIFACTS || path.join(path.dirname(requireProgram()), 'test-artifacts')
    await mkdir(artifacts, { recursive: true })
    await page.screenshot({ path: path.join(artifacts, 'toolconfigs-hookup.png'), fullPage: true })
    await context.close()
    const status = await p.child.stop(15_000)
    assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${explain()}`)
  } finally {
    await runCleanups(cleanups)
  }
})
