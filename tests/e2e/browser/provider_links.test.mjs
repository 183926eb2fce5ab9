// Provider share links against the real program: pasted on the Providers page, previewed
// with the key masked, imported into two channels, the vendor's live models listed from a
// fake vendor on loopback; over /rpc the wrong-type link, the loop guard at the gateway's
// configured port, the custom and keyless imports, the audit entry and the end-user refusal.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test provider_links.test.mjs
import { createServer } from 'node:http'
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { freePort } from './gateway_harness.mjs'
import { openBrowser, requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'

const pageMs = 60_000
const vendorKey = 'sk-vendor-e2e-0123456789'
const linkKey = 'sk-share-e2e-abcdefghijkl'

const linkOf = (data, type = 'provider') =>
  `deck://import?type=${type}&data=${Buffer.from(JSON.stringify(data)).toString('base64url')}`

async function rpcError(rpc, method, ...args) {
  try {
    await rpc(method, ...args)
  } catch (err) {
    return err.message
  }
  assert.fail(`${method} did not fail`)
}

test('a pasted provider link is previewed, imported and its vendor models listed', async () => {
  const cleanups = []
  try {
    const bin = requireProgram()
    const seen = []
    const vendor = createServer((req, res) => {
      seen.push(`${req.method} ${req.url}`)
      if (req.url !== '/v1/models') return res.writeHead(404).end('{}')
      if (req.headers.authorization !== `Bearer ${vendorKey}`) return res.writeHead(401).end('{"error":"bad key"}')
      res.writeHead(200, { 'content-type': 'application/json' }).end('{"data":[{"id":"vendor-large"},{"id":"vendor-small"}]}')
    })
    await new Promise((resolve) => vendor.listen(0, '127.0.0.1', resolve))
    cleanups.push(() => new Promise((resolve) => vendor.close(resolve)))
    const vendorPort = vendor.address().port

    const gatewayPort = await freePort()
    const { child, url, tmp, env } = await startProgram(bin, cleanups, {}, 30_000, async ({ dataDir }) => {
      await mkdir(dataDir, { recursive: true, mode: 0o700 })
      await writeFile(path.join(dataDir, 'gateway.json'), JSON.stringify({ port: gatewayPort, autoStart: false }))
    })
    const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)

    const link = linkOf({
      name: 'Share Relay',
      baseUrl: `http://127.0.0.1:${vendorPort}/v1/`,
      anthropicUrl: `http://localhost:${vendorPort}`,
      apiKey: linkKey,
      models: 'vendor-large, vendor-small',
    })

    // The page: paste, preview, list the vendor's models, import as channels.
    const context = await openBrowser(tmp, cleanups, pageMs)
    const page = context.pages()[0] ?? (await context.newPage())
    const pageLog = []
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
    const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
    await page.locator('[data-testid="nav"]').getByText('服务商', { exact: true }).click({ timeout: pageMs })
    await page.locator('[data-testid="share-link-input"] textarea').fill(link, { timeout: pageMs })
    await page.getByTestId('share-link-preview-run').click()
    try {
      await page.getByTestId('share-link-preview').waitFor({ timeout: pageMs })
    } catch (err) {
      assert.fail(`no preview: ${err.message}${explain()}`)
    }
    assert.match(await page.getByTestId('share-link-name').textContent(), /Share Relay/)
    const endpoints = await page.getByTestId('share-link-endpoint').allTextContents()
    assert.equal(endpoints.length, 2)
    assert.match(endpoints[0], new RegExp(`Chat\\s*http://127\\.0\\.0\\.1:${vendorPort}/v1$`))
    assert.match(endpoints[1], new RegExp(`Messages\\s*http://localhost:${vendorPort}$`))
    assert.match(await page.getByTestId('share-link-hosts').textContent(), new RegExp(`127\\.0\\.0\\.1:${vendorPort}, localhost:${vendorPort}`))
    assert.match(await page.getByTestId('share-link-key').textContent(), /sk-s…ijkl/)
    assert.match(await page.getByTestId('share-link-key-notice').textContent(), /这条链接里带着 API key/)
    assert.ok(!(await page.content()).includes(linkKey), 'the link key is not in the page')

    assert.equal(await page.locator('[data-testid="vendor-base"] input').inputValue(), `http://127.0.0.1:${vendorPort}/v1`)
    await page.locator('[data-testid="vendor-key"] input').fill(vendorKey)
    await page.getByTestId('vendor-list').click()
    await page.getByTestId('vendor-result').waitFor({ timeout: pageMs })
    assert.deepEqual(await page.getByTestId('vendor-model').allTextContents(), ['vendor-large', 'vendor-small'])
    assert.ok(seen.includes('GET /v1/models'), `the vendor was asked: ${seen.join(', ')}`)

    await page.getByTestId('share-link-import').click()
    try {
      await page.getByTestId('share-link-result').waitFor({ timeout: pageMs })
    } catch (err) {
      const shown = await page.getByTestId('link-import-panel').textContent()
      assert.fail(`no import result: ${err.message}\n--- panel ---\n${shown}${explain()}`)
    }
    assert.equal(await page.getByTestId('share-link-item-added').count(), 2)
    // Beside the built-in hosted channel.
    const imported = async () => (await rpc('GetRelayEndpoints')).filter((c) => c.kind !== 'kavra')
    const channels = await imported()
    assert.deepEqual(
      channels.map((c) => [c.name, c.url]),
      [
        ['Share Relay', `http://127.0.0.1:${vendorPort}/v1`],
        ['Share Relay · Messages', `http://localhost:${vendorPort}`],
      ],
    )

    // Over /rpc: the preview hides the key.
    const preview = await rpc('PreviewProviderLink', link)
    assert.ok(!preview.apiKey, 'apiKey is empty')
    assert.equal(preview.hasKey, true)
    assert.equal(preview.keyMasked, 'sk-s…ijkl')
    assert.ok(!JSON.stringify(preview).includes(linkKey))

    // A link of another type, and links back into the local gateway.
    assert.match(await rpcError(rpc, 'PreviewProviderLink', linkOf({ command: 'npx' }, 'mcp')), /这不是供应商导入链接\(类型是 mcp\)/)
    for (const port of [gatewayPort, 19090]) {
      const loop = linkOf({ name: 'Loop', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: 'sk-loop-1' })
      assert.match(await rpcError(rpc, 'PreviewProviderLink', loop), /指向 Deck 自己的本机网关/, `port ${port}`)
      assert.match(await rpcError(rpc, 'ImportProviderLink', loop, 'relay', ''), /指向 Deck 自己的本机网关/, `port ${port}`)
    }

    // As a custom provider: one item; a keyless link cannot become a channel.
    const custom = await rpc('ImportProviderLink', link, 'custom', '')
    assert.equal(custom.items.length, 1)
    const keyless = linkOf({ name: 'Keyless', baseUrl: `http://127.0.0.1:${vendorPort}/v1` })
    assert.match(await rpcError(rpc, 'ImportProviderLink', keyless, 'relay', ''), /这条链接里没有 key/)
    assert.equal((await imported()).length, 2)

    const entries = await rpc('ListAuditEntries', 50, { operation: 'provider.import.link' })
    const mine = entries.filter((e) => e.operation === 'provider.import.link')
    assert.ok(mine.length >= 3, JSON.stringify(mine))
    assert.ok(mine.some((e) => e.target === `127.0.0.1:${vendorPort},localhost:${vendorPort}`), JSON.stringify(mine))
    assert.ok(!JSON.stringify(entries).includes(linkKey), 'the key is not in the audit entries')

    // The end-user mode refuses all three, read afresh on each call.
    await writeFile(path.join(env.APPDATA, 'kavra-deck', 'app-settings.json'), JSON.stringify({ schemaVersion: 1, appMode: 'enduser' }))
    const refusal = /当前是白标客户端模式,供应商由经销商统一配置,不能导入本机的其它供应商/
    assert.match(await rpcError(rpc, 'PreviewProviderLink', link), refusal)
    assert.match(await rpcError(rpc, 'ImportProviderLink', link, 'relay', ''), refusal)
    assert.match(await rpcError(rpc, 'FetchVendorModels', { baseUrl: `http://127.0.0.1:${vendorPort}/v1`, apiKey: vendorKey }), refusal)
  } finally {
    await runCleanups(cleanups)
  }
})
