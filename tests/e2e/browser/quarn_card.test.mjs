// The Quarn card on the Tools page against the real program: a launch before connecting is
// refused in words, the typed key is written into Quarn's settings, and the launch then starts
// the terminal (a fake that records its environment) with that key in the environment only.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test quarn_card.test.mjs
import { existsSync } from 'node:fs'
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'

const pageMs = 60_000

test('the Quarn card connects Quarn to the gateway and opens it in a terminal', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    let home = ''
    let record = ''
    const { child, url, tmp } = await startProgram(bin, cleanups, { KAVRA_GATEWAY_URL: '' }, 30_000, async ({ tmp, env }) => {
      home = env.HOME
      record = path.join(tmp, 'term')
      const fakebin = path.join(tmp, 'fakebin')
      await mkdir(fakebin, { recursive: true })
      await writeFile(path.join(fakebin, 'quarn'), '#!/bin/sh\necho quarn 0.7.1\n')
      await writeFile(path.join(fakebin, 'fake-term'), `#!/bin/sh\nprintf '%s\\n' "$@" >'${record}.argv'\nenv >'${record}.env'\n`)
      await chmod(path.join(fakebin, 'quarn'), 0o755)
      await chmod(path.join(fakebin, 'fake-term'), 0o755)
      env.PATH = `${fakebin}:${env.PATH}`
      env.TERMINAL = 'fake-term'
    })
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`

    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('工具', { exact: true }).click({ timeout: pageMs })
    const card = page.locator('[data-testid="quarn-card"]')
    await card.waitFor({ timeout: pageMs })
    const settings = path.join(home, '.quarn', 'settings.json')
    await page.locator('[data-testid="quarn-settings-path"]').getByText(settings, { exact: true }).waitFor({ timeout: pageMs })

    // Not connected yet: the launch is refused and says what to do, without its machine word.
    await page.locator('[data-testid="quarn-launch"]').click()
    // The message shown is the plain one; the machine word stays folded under the details.
    const error = page.locator('[data-testid="quarn-error"] [data-testid="error-text"]')
    await error.getByText('还没接入公司网关').waitFor({ timeout: pageMs })
    assert.doesNotMatch((await error.textContent()) ?? '', /need-connect/)
    assert.equal(existsSync(`${record}.env`), false, 'no terminal before connecting')

    await page.locator('[data-testid="quarn-key"] input').fill('sk-deck-browser')
    await page.locator('[data-testid="quarn-connect"]').click()
    try {
      await page.locator('[data-testid="quarn-notice"]').getByText(settings).waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`no connect notice: ${err.message}${explain()}`)
    }
    const file = JSON.parse(await readFile(settings, 'utf8'))
    assert.equal(file.env.QUARN_API_KEY, 'sk-deck-browser')
    assert.equal(file.env.QUARN_BASE_URL, 'http://127.0.0.1:19090')
    assert.equal(file.env.QUARN_MODEL, 'glm-4-flash')

    await page.locator('[data-testid="quarn-launch"]').click()
    await page.locator('[data-testid="quarn-notice"]').getByText('已在新终端中启动 Quarn').waitFor({ timeout: pageMs })
    const env = await until('the terminal record', async () => existsSync(`${record}.env`) && readFile(`${record}.env`, 'utf8'))
    assert.match(env, /^QUARN_API_KEY=sk-deck-browser$/m)
    assert.match(env, /^ANTHROPIC_BASE_URL=http:\/\/127\.0\.0\.1:19090$/m)
    assert.doesNotMatch(await readFile(`${record}.argv`, 'utf8'), /sk-deck-browser/)

    if (process.env.KAVRA_TEST_ARTIFACTS) {
      await mkdir(process.env.KAVRA_TEST_ARTIFACTS, { recursive: true })
      await card.screenshot({ path: path.join(process.env.KAVRA_TEST_ARTIFACTS, 'quarn-card.png') })
    }
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
