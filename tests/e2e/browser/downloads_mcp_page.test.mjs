// The MCP panel of the Download centre in headless Chromium against the real program, with a
// remembered bridge port and no engine running: Claude Code is connected through its preview
// (the diff with the token, the side effects), shows connected, turns stale when the token is
// replaced behind its confirmation, and is connected again with the new token.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test downloads_mcp_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 90_000

test('download centre: the MCP panel connects Claude Code, rotates the token and connects again', async () => {
  const cleanups = []
  try {
    const port = 40000 + Math.floor(Math.random() * 20000)
    const prepare = async ({ env, dataDir }) => {
      await mkdir(path.join(dataDir, 'download-engine'), { recursive: true })
      await writeFile(path.join(dataDir, 'download-engine', 'state.json'), JSON.stringify({ bridgePort: port }))
      await writeFile(path.join(env.HOME, '.claude.json'), '{\n  "numStartups": 1\n}\n')
    }
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
    cleanups.push(() => prog.child.stop(30_000))
    const claudeFile = path.join(prog.env.HOME, '.claude.json')
    const context = await openBrowser(prog.tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
    const testid = (id) => page.locator(`[data-testid="${id}"]`)
    const rowState = () => testid('dl-mcp-row-claude').getAttribute('data-state')
    const tokenInFile = async () => /"Bearer (dkmcp_[A-Za-z0-9_-]{43})"/.exec(await readFile(claudeFile, 'utf8'))?.[1]

    await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await testid('nav').getByText('下载中心', { exact: true }).click({ timeout: pageMs })
    const panel = testid('dl-mcp')
    await panel.waitFor({ timeout: pageMs })
    assert.match(await panel.innerText(), /让 AI 助手使用下载中心/, explain())
    assert.equal((await testid('dl-mcp-endpoint').innerText()).trim(), `http://127.0.0.1:${port}/mcp`, explain())
    assert.equal(await rowState(), 'none', explain())

    const connect = async () => {
      await clickWhenReady(testid('dl-mcp-connect-claude'))
      await testid('dl-mcp-diff').waitFor({ timeout: pageMs })
      const diff = await testid('dl-mcp-diff').innerText()
      // The token on the added side of the diff (a reconnect also shows the old one going).
      const token = /^\+.*Bearer (dkmcp_[A-Za-z0-9_-]{43})/m.exec(diff)?.[1]
      assert.ok(token, `the preview shows the token\n${diff}${explain()}`)
      assert.equal(await testid('dl-mcp-side-effect').count(), 3, explain())
      await clickWhenReady(testid('dl-mcp-apply'))
      await until('claude connected', async () => (await rowState()) === 'connected', pageMs)
      assert.equal(await tokenInFile(), token, 'the file holds the token the preview showed')
      return token
    }

    const first = await connect()
    assert.equal((await testid('dl-mcp-state-claude').innerText()).trim(), '已接入')

    await clickWhenReady(testid('dl-mcp-rotate'))
    await clickWhenReady(testid('dl-mcp-rotate-confirm'))
    await until('claude stale', async () => (await rowState()) === 'stale', pageMs)
    assert.equal((await testid('dl-mcp-state-claude').innerText()).trim(), '配置已过期')
    await testid('dl-mcp-stale-claude').waitFor({ timeout: pageMs })

    const second = await connect()
    assert.notEqual(second, first, 'connected again with the new token')
  } finally {
    await runCleanups(cleanups)
  }
})
