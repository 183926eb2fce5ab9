// The Remote reach page of the real program in headless Chromium deploying to the sandboxed VPS
// (vps_sandbox.mjs, inside tests/e2e/remote/in_netns.sh): the saved settings previewed with the
// masked script and the host key, the fingerprint confirmed, and the deployment's seven steps
// shown done, then the result with the public address.
//
//   tests/e2e/remote/in_netns.sh env KAVRA_DECK_BIN=<build>/kavra-deck node --test remote_deploy_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { startSandbox, vpsAddress } from './vps_sandbox.mjs'

const pageMs = 60_000
const deployMs = 120_000

test('remote reach page: preview, confirm the fingerprint, deploy', { skip: process.env.KAVRA_TEST_NETNS !== '1' && 'needs in_netns.sh' }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const box = await startSandbox(cleanups)
  const prog = await startProgram(requireProgram(), cleanups, box.env)
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  await rpc('TunnelSaveConfig', { purpose: 'team_door', host: vpsAddress, sshPort: box.sshd.port, user: 'root', authMethod: 'key',
    privateKey: await box.sshd.privateKey() })

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const text = async (id) => (await testid(id).first().textContent({ timeout: 5_000 })) ?? ''

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await testid('nav').getByText('远程访问', { exact: true }).click({ timeout: pageMs })
  await testid('tunnel-deploy-card').waitFor({ timeout: pageMs })

  await clickWhenReady(testid('tunnel-deploy-preview'))
  await until('the host key', async () => (await text('tunnel-hostkey-fingerprint')) === box.sshd.fingerprint(), pageMs)
    .catch((e) => assert.fail(e.message + explain()))
  assert.equal(await testid('tunnel-hostkey').getAttribute('data-state'), 'new')
  assert.ok((await testid('tunnel-deploy-script').textContent()).includes('token = "<已打码:部署时自动填入>"'))
  assert.ok((await text('tunnel-deploy-ports')).includes('7000, 80'))
  assert.ok(await testid('tunnel-deploy').isDisabled(), 'deploy is offered before the fingerprint is confirmed')

  await clickWhenReady(testid('tunnel-hostkey-confirm'))
  await until('the confirmed key', async () => (await testid('tunnel-hostkey').getAttribute('data-state')) === 'trusted', pageMs)
    .catch((e) => assert.fail(e.message + explain()))

  await clickWhenReady(testid('tunnel-deploy'))
  await until('the result', async () => (await testid('tunnel-deploy-result').count()) > 0, deployMs)
    .catch((e) => assert.fail(e.message + explain()))
  assert.equal(await testid('tunnel-deploy-result').getAttribute('data-ok'), 'true', (await text('tunnel-deploy-result')) + explain())
  const ids = ['connect', 'preflight', 'install-frps', 'write-config', 'frps-service', 'firewall', 'verify']
  assert.equal(await testid('tunnel-deploy-step').count(), ids.length)
  for (const id of ids) {
    assert.equal(await page.locator(`[data-testid="tunnel-deploy-step"][data-id="${id}"]`).getAttribute('data-status'), 'ok', id)
  }
  assert.ok((await text('tunnel-deploy-result')).includes(`http://${vpsAddress}`))
  assert.equal((await rpc('TunnelStatus')).deployed, true)
}
