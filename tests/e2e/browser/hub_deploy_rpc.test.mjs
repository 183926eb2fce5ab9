// The reseller's hub deployment through the web shell's /rpc of the real program, against the
// private loopback sshd (its /opt an empty tmpfs of its own, a stand-in docker first on its PATH)
// and the loopback fake hub as the deployed hub: the host-key probe, the pin refused blank or
// different, unsafe inputs refused before any connection, the deployment with the compose file in
// the server's folder and the lane moved, a hub answering 503 saved without the lane; the
// connection test, a guided provisioning and the verifier.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test hub_deploy_rpc.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { listenEvents, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { startFakeHub } from './fake_hub.mjs'
import { runAsRoot, startTestSSHD } from './test_sshd.mjs'

const slugRule = 'use lower-case letters, digits and hyphens'

async function setup(cleanups) {
  const hub = await startFakeHub(cleanups)
  // The wait for a deployed hub ends after 4 s here (two probes 3 s apart), not 90 s.
  const prog = await startProgram(requireProgram(), cleanups, { KAVRA_HUB_VERIFY_TIMEOUT_MS: '4000' })
  cleanups.push(() => prog.child.stop(15_000))
  const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
  const settingsFile = path.join(prog.env.APPDATA, 'kavra-deck', 'app-settings.json')
  const settings = async () => JSON.parse(await readFile(settingsFile, 'utf8').catch(() => '{}'))
  const fails = async (method, ...args) => {
    try {
      await rpc(method, ...args)
    } catch (e) {
      return e.message.slice(method.length + 2)
    }
    assert.fail(`${method} did not fail`)
  }
  return { hub, prog, rpc, settings, fails }
}

test('hub deployment over SSH: probe, pin, refusals, deploy, an unhealthy hub', { skip: !runAsRoot && 'the SSH cases run a private sshd as root' }, async () => {
  const cleanups = []
  try {
    const { hub, rpc, settings, fails } = await setup(cleanups)
    const sshd = await startTestSSHD(cleanups, { privateOpt: true })
    const fp = sshd.fingerprint()

    const key = await rpc('HubProbeSSHHostKey', '127.0.0.1', sshd.port)
    assert.deepEqual(key, { fingerprint: fp, type: 'ssh-ed25519' })

    const request = (extra = {}) => ({
      host: '127.0.0.1', port: sshd.port, user: 'root', privateKey: '', pinnedHostKey: fp,
      publicBaseUrl: hub.url, tenantSlug: 'acme', displayName: 'Acme Shop', ...extra,
    })
    const keyText = await sshd.privateKey()

    // Refused before any connection: no pin, and inputs that would run on the server or leave /opt.
    const refusals = [
      [{ pinnedHostKey: '' }, 'host key not confirmed'],
      [{ tenantSlug: "acme'; touch x; '" }, `invalid tenant slug "acme'; touch x; '": ${slugRule}`],
      [{ tenantSlug: 'a/../../etc' }, `invalid tenant slug "a/../../etc": ${slugRule}`],
      [{ displayName: 'Acme\nEOF_COMPOSE\ntouch /opt/x' }, 'invalid display name "Acme\\nEOF_COMPOSE\\ntouch /opt/x"'],
    ]
    const before = await sshd.connections()
    const settingsBefore = await settings()
    for (const [change, want] of refusals) {
      assert.equal(await fails('HubDeployViaSSH', request({ privateKey: keyText, ...change })), want)
    }
    assert.equal(await sshd.connections(), before, 'the server saw a connection')
    assert.equal(sshd.serverRead('/opt'), '', 'something was written on the server')
    assert.deepEqual(await settings(), settingsBefore)

    // A pin of another key: the connection is made and dropped.
    const wrong = await fails('HubDeployViaSSH', request({ privateKey: keyText, pinnedHostKey: 'SHA256:AAAA' }))
    assert.equal(wrong, `host key mismatch: pinned SHA256:AAAA, got ${fp}`)

    // The confirmed key and a key login.
    const status = await rpc('HubDeployViaSSH', request({ privateKey: keyText }))
    assert.equal(status.lane, 'hosted_hub')
    assert.equal(status.hubUrl, hub.url)
    assert.equal(status.tenantSlug, 'acme')
    const compose = sshd.serverRead('/opt/kavra-gantry-acme/docker-compose.yml')
    assert.match(compose, /^# kavra-gantry deploy bundle for tenant: acme \(Acme Shop\)\n/)
    const token = /INITIAL_ROOT_TOKEN=(\S+)/.exec(compose)?.[1]
    assert.match(token ?? '', /^hub_[0-9a-f]{48}$/)
    const calls = await sshd.dockerCalls()
    assert.deepEqual(calls.map((c) => c.args), [['compose', 'pull'], ['compose', 'up', '-d']])
    assert.equal(calls[1].cwd, '/opt/kavra-gantry-acme')
    const saved = await settings()
    assert.equal(saved.deliveryLane, 'hosted_hub')
    assert.equal(saved.reseller.hubUrl, hub.url)
    assert.match(saved.reseller.adminToken, /^sbx1:/)
    assert.ok(!JSON.stringify(saved).includes(token), 'the admin token is in clear in the settings')

    // A hub that answers 503: the section is saved with its new token, the lane is not moved.
    await rpc('SetDeliveryLane', 'newapi')
    await hub.mode({ status_codes: [503] })
    const unhealthy = await fails('HubDeployViaSSH', request({ privateKey: keyText, tenantSlug: 'beta' }))
    assert.equal(unhealthy, `hub deployed at ${hub.url} but not healthy: Hub did not become healthy within 4s (2 attempt(s), last HTTP 503); its URL and admin token are saved, the delivery lane is unchanged`)
    const after = await settings()
    assert.equal(after.deliveryLane, 'newapi')
    assert.equal(after.reseller.tenantSlug, 'beta')
    assert.notEqual(after.reseller.adminToken, saved.reseller.adminToken)
    assert.match(sshd.serverRead('/opt/kavra-gantry-beta/docker-compose.yml'), /container_name: gantry-beta/)
  } finally {
    await runCleanups(cleanups)
  }
})

test('reseller hub setup: connection test, guided files, verifier', async () => {
  const cleanups = []
  try {
    const { hub, prog, rpc, settings, fails } = await setup(cleanups)
    const events = await listenEvents(prog.url, prog.env.KAVRA_SHELL_TOKEN, cleanups)
    // Events go out once a page says it is ready; this test is the page.
    await fetch(`${new URL(prog.url).origin}/emit`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${prog.env.KAVRA_SHELL_TOKEN}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ event: 'frontend:ready' }),
    })

    assert.equal(await rpc('TestHubConnection', hub.url, 'admin-tok'), '连接成功 · 当前 Hub 共 3 个 channel')
    await hub.mode({ fail: '401' })
    assert.match(await fails('TestHubConnection', hub.url, 'old-tok'), /^Token 无权限或已过期：/)
    await hub.mode({ fail: '' })
    // Each test opens its "hub-test" operation and ends it, done or failed.
    const phases = (phase) => events.text.split(`"id":"hub-test","phase":"${phase}"`).length - 1
    await until('the hub-test activity events', () => phases('start') === 2 && phases('done') === 1 && phases('error') === 1, 30_000)
      .catch((e) => assert.fail(`${e.message}\n${events.text.slice(-2000)}`))

    const before = await settings()
    const guided = await rpc('ProvisionResellerHub', 'aliyun', 'Acme', '', 'hub_tok', 'acme', '', '')
    assert.equal(guided.HubURL, '')
    assert.equal(guided.Instructions.length, 6)
    assert.match(guided.Artifacts.DockerCompose, /container_name: nginx-acme/)
    assert.match(guided.Artifacts.K8sManifest, /name: gantry-acme/)
    assert.deepEqual(await settings(), before, 'a guided provisioning saved something')

    await hub.mode({ status_codes: [503, 200] })
    const verified = await rpc('VerifyResellerHub', hub.url)
    assert.equal(verified.Outcome, 'healthy')
    assert.equal(verified.Attempts, 2)
    assert.equal(verified.HTTPStatus, 200)
  } finally {
    await runCleanups(cleanups)
  }
})
