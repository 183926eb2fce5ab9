// The Tools page's claw-family panel against the real program in headless Chromium: a stand-in
// zeroclaw whose own check fails before and after a write is connected from its row, which
// shows the needs-init message with "zeroclaw quickstart" and then its restore point; restoring
// the original removes the file the program created and keeps its content as the undo copy.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test claw_panel.test.mjs
import { existsSync } from 'node:fs'
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, startProgram } from './harness.mjs'

const ms = 60_000

test('claw panel: needs-init message with its command, restore point, restore original', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    let fakebin = ''
    const { child, url, tmp, env } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env }) => {
      fakebin = path.join(tmp, 'fakebin')
      await mkdir(fakebin, { recursive: true })
      const exe = path.join(fakebin, 'zeroclaw')
      await writeFile(exe, '#!/bin/sh\n[ "$1" = --version ] && { echo zeroclaw 0.5.0; exit 0; }\necho "no workspace yet"; exit 1\n')
      await chmod(exe, 0o755)
      env.PATH = `${fakebin}:${env.PATH}`
    })
    const config = path.join(env.HOME, '.zeroclaw', 'config.toml')
    const context = await openBrowser(tmp, cleanups, ms)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: ms })
    await page.locator('[data-testid="nav"]').getByText('工具', { exact: true }).click({ timeout: ms })
    const row = page.locator('[data-testid="claw-zeroclaw"]')
    await row.locator('[data-testid="claw-no-restore-point"]').waitFor({ timeout: ms })
    assert.match((await row.locator('[data-testid="claw-init-hint"]').textContent()) ?? '', /zeroclaw quickstart/, explain())

    await row.locator('[data-testid="claw-connect"]').click()
    const needsInit = row.locator('[data-testid="claw-needs-init"]')
    await needsInit.waitFor({ timeout: ms })
    assert.match((await needsInit.textContent()) ?? '', /已写入，还需初始化：.*no workspace yet/, explain())
    assert.equal(await row.locator('[data-testid="claw-init-command"]').textContent(), 'zeroclaw quickstart')
    await row.locator('[data-testid="claw-restore-point"]').waitFor({ timeout: ms })
    const written = await readFile(config, 'utf8')
    assert.match(written, /model_provider = "anthropic.code_deck"/)

    await row.locator('[data-testid="claw-restore"]').click()
    const restored = row.locator('[data-testid="claw-restore-result"]')
    await restored.waitFor({ timeout: ms })
    assert.match((await restored.textContent()) ?? '', /已还原 1 个文件/, explain())
    assert.match((await restored.textContent()) ?? '', /config\.toml\.deck-undone/, explain())
    assert.equal(existsSync(config), false)
    assert.equal(await readFile(`${config}.deck-undone`, 'utf8'), written)
    await row.locator('[data-testid="claw-no-restore-point"]').waitFor({ timeout: ms })
  } finally {
    await runCleanups(cleanups)
  }
})
