// The Pack publishing page in headless Chromium against the real program in the reseller mode
// and the loopback fake hub: the key generated (and the refusal of a second one), the pack folder
// picked through the scripted folder dialog, the preview, the publish with its result and the
// pack address, and the hub's current pack.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test resellerpack_page.test.mjs
import { existsSync } from 'node:fs'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC } from './harness.mjs'
import { adminToken, slug, startReseller } from './resellerpack_fixture.mjs'

const pageMs = 60_000

test('the Pack publishing page generates the key, previews and publishes to the hub', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
    let dialogs = ''
    const { url, env, tmp, hub, packDir, child } = await startReseller(bin, cleanups, {}, async ({ tmp, env, packDir }) => {
      dialogs = path.join(tmp, 'dialogs.json')
      await writeFile(dialogs, JSON.stringify([packDir]))
      env.KAVRA_SHELL_DIALOGS = dialogs
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    await rpc('SaveHubEndpoint', hub.url, adminToken, slug, 'Beta')
    await rpc('SetAppMode', 'reseller')

    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    const el = (id) => page.locator(`[data-testid="${id}"]`)

    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('资料包发布', { exact: true }).click({ timeout: pageMs })
    await el('rp-no-key').waitFor({ timeout: pageMs })
    await el('rp-remote-none').getByText('尚未发布').waitFor({ timeout: pageMs })

    // The key: generated once; a second press is refused and the key stays.
    await clickWhenReady(el('rp-generate'))
    await el('rp-pubkey').waitFor({ timeout: pageMs })
    const shownKey = (await el('rp-pubkey').innerText()).trim()
    const key = await rpc('ResellerPackKeyInfo')
    assert.equal(shownKey, key.pubKeyHex)
    await clickWhenReady(el('rp-generate'))
    await el('rp-key-error').getByTestId('error-text').getByText('本机已有签名密钥', { exact: false }).waitFor({ timeout: pageMs })
    assert.equal((await rpc('ResellerPackKeyInfo')).pubKeyHex, key.pubKeyHex)

    // The folder from the scripted dialog, previewed at once.
    await clickWhenReady(el('rp-pick'))
    try {
      await el('rp-view-name').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`${err.message}${explain()}`)
    }
    assert.equal(await el('rp-folder').locator('input').inputValue(), packDir)
    assert.match(await el('rp-view-name').innerText(), /Reseller Kit · 1\.2\.0/)
    assert.match(await el('rp-count-env').innerText(), /2/)
    assert.match(await el('rp-risk-0').innerText(), /声明了 2 个密钥槽/)
    const risks = await page.locator('[data-testid^="rp-risk-"]').allInnerTexts()
    assert.ok(risks.some((l) => l.startsWith('[高风险] docs:')), risks.join('\n'))

    // A version outside the grammar is flagged before anything is sent.
    await el('rp-version').locator('input').fill('1.3 beta')
    assert.equal(await el('rp-publish').isDisabled(), true)
    await el('rp-version').locator('input').fill('1.3.0')

    await clickWhenReady(el('rp-publish'))
    await el('rp-result').waitFor({ timeout: pageMs })
    const packUrl = `${hub.url}/api/v2/${slug}/deck/teampack`
    assert.equal((await el('rp-pack-url').innerText()).trim(), packUrl)
    const puts = (await hub.requests()).filter((r) => r.method === 'PUT' && r.path.endsWith('/deck-teampack'))
    assert.equal(puts.length, 1)
    assert.equal(JSON.parse(puts[0].body).version, '1.3.0')
    await el('rp-remote-version').getByText('1.3.0').waitFor({ timeout: pageMs })
    assert.equal((await el('rp-remote-sha').innerText()).trim(), (await el('rp-result-sha').innerText()).trim())
    assert.deepEqual(pageLog, [])
  } finally {
    await runCleanups(cleanups)
  }
})
