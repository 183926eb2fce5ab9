// Debian's chromium reaches the download engine's relay through the takeover: the program
// takes the browsers over, the test adds its own extension's origin to the chromium manifest,
// chromium starts on the default profile folder (where the takeover linked the manifest) with
// that extension loaded, and the extension's chrome.runtime.sendNativeMessage gets an answer or
// "Native host has exited.", never "not found" or "forbidden". The manifest text is put back.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test downloads_nmh_extension.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, generateKeyPairSync } from 'node:crypto'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { chromium } from 'playwright-core'
import { browserPath, requireProgram, runCleanups, shellRPC, startProgram } from './harness.mjs'

const pageMs = 90_000

// An unpacked extension with a fixed key, and the id chromium derives from that key.
async function makeExtension(dir) {
  const { publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 })
  const der = publicKey.export({ type: 'spki', format: 'der' })
  const id = [...createHash('sha256').update(der).digest('hex').slice(0, 32)]
    .map((c) => String.fromCharCode('a'.charCodeAt(0) + parseInt(c, 16)))
    .join('')
  await mkdir(dir, { recursive: true })
  await writeFile(
    path.join(dir, 'manifest.json'),
    JSON.stringify({
      manifest_version: 3,
      name: 'relay probe',
      version: '1',
      key: der.toString('base64'),
      permissions: ['nativeMessaging'],
      background: { service_worker: 'sw.js' },
    }),
  )
  await writeFile(path.join(dir, 'sw.js'), '// asked from the test\n')
  return id
}

test('chromium: an extension reaches the relay of the takeover', async () => {
  const cleanups = []
  try {
    const prepare = async ({ tmp, env }) => {
      env.LOCALAPPDATA = path.join(tmp, 'local')
      await mkdir(env.LOCALAPPDATA, { recursive: true })
    }
    const prog = await startProgram(requireProgram(), cleanups, {}, 30_000, prepare)
    cleanups.push(() => prog.child.stop(30_000))
    const rpc = shellRPC(prog.url, prog.env.KAVRA_SHELL_TOKEN)
    const plan = await rpc('DlNmhPlan')
    const applied = await rpc('DlNmhApply', plan.planId)
    assert.equal(applied.message, '已启用浏览器扩展接管。', prog.child.describe())
    // The agent serves the relay pipe from its next start.
    await rpc('DlRestartEngine')

    const extDir = path.join(prog.tmp, 'ext')
    const id = await makeExtension(extDir)
    const manifestPath = plan.files.find((f) => f.role === 'manifest-chromium').path
    const original = await readFile(manifestPath, 'utf8')
    cleanups.push(() => writeFile(manifestPath, original))
    const m = JSON.parse(original)
    m.allowed_origins.push(`chrome-extension://${id}/`)
    await writeFile(manifestPath, JSON.stringify(m, null, 2) + '\n')

    const profile = path.join(prog.env.XDG_CONFIG_HOME, 'chromium')
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: browserPath,
      headless: false,
      env: prog.env,
      args: [
        '--headless=new',
        '--no-sandbox',
        '--disable-gpu',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        `--disable-extensions-except=${extDir}`,
        `--load-extension=${extDir}`,
      ],
      timeout: pageMs,
    })
    cleanups.push(() => context.close())
    const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker', { timeout: pageMs }))
    assert.ok(worker.url().startsWith(`chrome-extension://${id}/`), worker.url())
    const answer = await worker.evaluate(
      () =>
        new Promise((resolve) =>
          chrome.runtime.sendNativeMessage('com.ravozizu.nmh', { type: 'ping' }, (reply) =>
            resolve({ reply: reply ?? null, error: chrome.runtime.lastError?.message ?? '' }),
          ),
        ),
    )
    assert.doesNotMatch(answer.error, /not found|forbidden/i, JSON.stringify(answer))
    if (answer.error === '') {
      // The agent that serves the pipe answers the ping itself.
      assert.deepEqual(answer.reply, { type: 'pong' }, JSON.stringify(answer))
    } else {
      assert.equal(answer.error, 'Native host has exited.', JSON.stringify(answer))
    }
  } finally {
    await runCleanups(cleanups)
  }
})
