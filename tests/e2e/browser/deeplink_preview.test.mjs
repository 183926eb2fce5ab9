// A provider link that starts the program: the page shows its preview (hosts, masked key,
// the key notice) and nothing is saved until the import button is clicked.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test deeplink_preview.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'

test('a provider link is previewed and saved only on the click', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const data = Buffer.from(JSON.stringify({ name: 'Home LAN', baseUrl: 'http://192.168.1.10:8000/v1', apiKey: 'sk-home-0123456789' }))
      .toString('base64url')
    const link = `deck://import?type=provider&data=${data}`
    const { url, tmp, env } = await startProgram(bin, cleanups, {}, 30_000, null, [link])
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
    const context = await openBrowser(tmp, cleanups, 60_000)
    const page = context.pages()[0] ?? (await context.newPage())
    await page.goto(url)
    const preview = page.getByTestId('link-preview')
    await preview.waitFor({ timeout: 30_000 })
    assert.equal(await page.getByTestId('preview-name').textContent(), 'Home LAN')
    assert.match(await page.getByTestId('preview-hosts').textContent(), /192\.168\.1\.10:8000/)
    assert.match(await page.getByTestId('preview-key').textContent(), /sk-h…6789/)
    assert.ok(!(await page.content()).includes('sk-home-0123456789'), 'the key is not shown in clear')
    assert.deepEqual(await rpc('ListCustomProviders'), [])

    await page.getByTestId('preview-import').click()
    await until('the provider is saved', async () => (await rpc('ListCustomProviders')).length === 1)
    const [saved] = await rpc('ListCustomProviders')
    assert.equal(saved.name, 'Home LAN')
    assert.equal(saved.baseUrl, 'http://192.168.1.10:8000/v1')
  } finally {
    await runCleanups(cleanups)
  }
})
