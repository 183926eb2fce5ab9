// The Delivery page of the real program in headless Chromium: the SSH wizard probes the private
// loopback sshd's host key, shows its fingerprint, deploys only after it is confirmed, and shows
// the hub (the loopback fake hub) healthy; the guided kind shows its compose file and steps.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hub_deploy_page.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { clickWhenReady, openBrowser, requireProgram, runCleanups, startProgram, until } from './harness.mjs'
import { startFakeHub } from './fake_hub.mjs'
import { runAsRoot, startTestSSHD } from './test_sshd.mjs'

const pageMs = 60_000

test('delivery page: SSH wizard and guided deploy files', { skip: !runAsRoot && 'the SSH cases run a private sshd as root' }, async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const hub = await startFakeHub(cleanups)
  const sshd = await startTestSSHD(cleanups, { privateOpt: true })
  const prog = await startProgram(requireProgram(), cleanups)
  cleanups.push(() => prog.child.stop(15_000))

  const context = await openBrowser(prog.tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${prog.child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const nav = (label) => testid('nav').getByText(label, { exact: true }).click({ timeout: pageMs })
  const fill = (id, value) => testid(id).locator('input, textarea').first().fill(value, { timeout: pageMs })

  const opened = await page.goto(prog.url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, explain())
  await nav('交付车道')
  await testid('page-title').getByText('交付车道', { exact: true }).waitFor({ timeout: pageMs })

  // The server and the login; nothing can be deployed before the key is confirmed.
  await fill('ssh-host', '127.0.0.1')
  await fill('ssh-port', String(sshd.port))
  await fill('ssh-key', await sshd.privateKey())
  await fill('ssh-public-url', hub.url)
  await fill('ssh-slug', 'acme')
  await fill('ssh-name', 'Acme Shop')
  assert.equal(await testid('ssh-deploy').isDisabled(), true)
  await testid('ssh-oneclick-command').getByText("mkdir -p '/opt/kavra-gantry-acme' && cd '/opt/kavra-gantry-acme' && docker compose up -d", { exact: true })
    .waitFor({ timeout: pageMs })

  await clickWhenReady(testid('ssh-probe'))
  await testid('ssh-fingerprint').getByText(sshd.fingerprint(), { exact: true }).waitFor({ timeout: pageMs })
    .catch((e) => assert.fail(e.message + explain()))
  assert.match((await testid('ssh-hostkey').textContent()) ?? '', /ssh-ed25519/)
  assert.equal(await testid('ssh-deploy').isDisabled(), true, 'deployable before the key was confirmed')
  assert.equal(await sshd.dockerCalls().then((c) => c.length), 0)

  await testid('ssh-confirm').click({ timeout: pageMs })
  await clickWhenReady(testid('ssh-deploy'))
  await testid('ssh-result').waitFor({ timeout: pageMs }).catch(async (e) =>
    assert.fail(`${e.message}: ${(await testid('ssh-error').textContent().catch(() => '')) ?? ''}${explain()}`))
  assert.match((await testid('ssh-result').textContent()) ?? '', new RegExp(hub.url.replace(/[.:/]/g, '\\$&')))
  assert.match((await testid('ssh-health').textContent()) ?? '', /^Hub healthy \(HTTP 200\) after 1 attempt\(s\) in /)
  assert.match(sshd.serverRead('/opt/kavra-gantry-acme/docker-compose.yml'), /tenant: acme \(Acme Shop\)/)
  assert.deepEqual((await sshd.dockerCalls()).map((c) => c.args), [['compose', 'pull'], ['compose', 'up', '-d']])
  // The page's lane follows the deployment.
  await until('the lane in force', async () => /自建 Gantry Hub/.test((await testid('delivery-effective').textContent()) ?? ''), pageMs)

  // A guided kind: the compose file and the steps to follow, nothing deployed.
  await testid('reseller-kind-aliyun').click({ timeout: pageMs })
  await fill('reseller-token', 'hub_guided')
  await fill('reseller-slug', 'beta')
  await clickWhenReady(testid('reseller-render'))
  await until('the compose file', async () => /container_name: gantry-beta/.test((await testid('reseller-compose').textContent()) ?? ''), pageMs)
  assert.equal(await testid('reseller-steps').locator('li').count(), 6)
  assert.match((await testid('reseller-manifest').textContent()) ?? '', /name: gantry-beta/)
  assert.deepEqual(pageLog, [], explain())
}
