// What a user changes from the window, against the real program in headless Chromium on a
// temporary home: a raw save the tool could not parse is refused with its position and the file
// stays byte for byte; installing the command guard keeps every other line of the user's
// settings; a channel is deleted only once asked, and no mapping names it afterwards; a channel
// save, a token reset, a gateway port change and a snapshot restore are the journal's newest
// four entries, and undoing the channel save brings the channel back as it was.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test window_changes.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { browserPath, clickWhenReady, openBrowser, pickOption, requireProgram, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { freePort } from './gateway_harness.mjs'

const pageMs = 60_000
const exitMs = 15_000

// The file as the user first had it, and the user's own layout saved from the editor: keys
// out of byte order and a tab indent.
const firstText = '{\n  "model": "sonnet"\n}\n'
const userText =
  '{\n' +
  '\t"permissions": {"allow": ["Bash(ls:*)"]},\n' +
  '\t"model": "opus",\n' +
  '\t"env": {\n' +
  '\t\t"ZED": "1",\n' +
  '\t\t"ALPHA": "2"\n' +
  '\t},\n' +
  '\t"alwaysThinkingEnabled": true\n' +
  '}\n'

test('changes made in the window are checked, confirmed, kept to their keys and journalled', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

// The lines of after that are not lines of before, and the lines of before that changed: what
// lies between the longest common start and the longest common end of the two texts.
function changedLines(before, after) {
  const b = before.split('\n')
  const a = after.split('\n')
  let head = 0
  while (head < b.length && head < a.length && b[head] === a[head]) head++
  let tail = 0
  while (tail < b.length - head && tail < a.length - head && b[b.length - 1 - tail] === a[a.length - 1 - tail]) tail++
  return { removed: b.slice(head, b.length - tail), added: a.slice(head, a.length - tail) }
}

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const { child, url, tmp, env } = await startProgram(bin, cleanups, {}, 30_000, async ({ env }) => {
    // Claude Code's own folder: the one file both the raw editor and the guard edit.
    env.CLAUDE_CONFIG_DIR = path.join(env.HOME, '.claude')
    await mkdir(env.CLAUDE_CONFIG_DIR, { recursive: true })
    await writeFile(path.join(env.CLAUDE_CONFIG_DIR, 'settings.json'), firstText)
  })
  const settings = path.join(env.HOME, '.claude', 'settings.json')
  const dataDir = path.join(env.APPDATA, 'kavra-deck')
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)
  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('console', (m) => pageLog.push(`console.${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const nav = (label) => page.locator('[data-testid="nav"]').getByText(label, { exact: true }).click({ timeout: pageMs })
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      err.message = `${what}: ${err.message}${explain()}`
      throw err
    }
  }
  const channelsNamed = async (name) => ((await rpc('GetRelayEndpoints')) ?? []).filter((c) => c.name === name)

  const opened = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, `opening the link: status ${opened?.status()}${explain()}`)

  await step('a raw save the tool could not parse', async () => {
    await nav('工具配置')
    await clickWhenReady(testid('toolconfig-edit-claude'), pageMs)
    const editor = testid('toolconfig-text').locator('textarea')
    await until('the file in the editor', async () => (await editor.inputValue()) === firstText, pageMs)
    await editor.fill('{ "model": ')
    await testid('toolconfig-save').click()
    const refusal = testid('toolconfig-edit-error')
    await refusal.waitFor({ timeout: pageMs })
    const why = (await refusal.textContent()) ?? ''
    assert.match(why, /第 1 行第 12 列/, why)
    assert.match(why, /unexpected end of JSON input/, why)
    assert.equal(await readFile(settings, 'utf8'), firstText, 'the file is byte for byte as it was')
    assert.equal(await editor.inputValue(), '{ "model": ', 'the editor keeps the text')
    assert.equal(await testid('toolconfig-notice').count(), 0)

    await editor.fill(userText)
    await testid('toolconfig-save').click()
    await testid('toolconfig-notice').waitFor({ timeout: pageMs })
    assert.equal(await readFile(settings, 'utf8'), userText)
  })

  await step('the command guard installed into the user\'s layout', async () => {
    await nav('钩子与守卫')
    await clickWhenReady(testid('guard-install'), pageMs)
    await testid('guard-uninstall').waitFor({ timeout: pageMs })
    const after = await readFile(settings, 'utf8')
    const { removed, added } = changedLines(userText, after)
    // Only the last member's line gains the comma JSON needs before the new member.
    assert.deepEqual(removed, ['\t"alwaysThinkingEnabled": true'], after)
    assert.equal(added[0], '\t"alwaysThinkingEnabled": true,', after)
    const block = added.slice(1)
    assert.equal(block[0], '\t"hooks": {', after)
    assert.ok(block.every((l) => /^\t+\S/.test(l)), `the new lines keep the tab indent:\n${after}`)
    assert.ok(block.some((l) => l.includes('"PreToolUse"')) && block.some((l) => l.includes('--bashguard')), after)
    const doc = JSON.parse(after)
    assert.deepEqual(Object.keys(doc), ['permissions', 'model', 'env', 'alwaysThinkingEnabled', 'hooks'])
    assert.deepEqual(Object.keys(doc.env), ['ZED', 'ALPHA'])
  })

  let keepId = ''
  await step('a channel deleted only once asked', async () => {
    await nav('渠道')
    for (const [name, address] of [['Keep', 'https://keep.example/v1'], ['Gone', 'https://gone.example/v1']]) {
      await clickWhenReady(testid('channels-add'), pageMs)
      await testid('channel-name').locator('input').fill(name)
      await testid('channel-url').locator('input').fill(address)
      await testid('channel-key').locator('input').fill(`sk-${name.toLowerCase()}-0042`)
      await testid('channel-save').click()
      await page.locator('[data-testid="channels-table"] tbody tr', { hasText: name }).waitFor({ timeout: pageMs })
    }
    keepId = (await channelsNamed('Keep'))[0]?.id
    const goneId = (await channelsNamed('Gone'))[0]?.id
    assert.ok(keepId && goneId)
    for (const [tool, name] of [['claude', 'Gone'], ['codex', 'Keep']]) {
      await testid('mapping-new-tool').fill(tool)
      await testid('mapping-new-channel').selectOption({ label: name })
      await testid('mapping-add').click()
      await testid(`mapping-row-${tool}`).waitFor({ timeout: pageMs })
    }

    await testid(`channel-delete-${goneId}`).click()
    const question = testid(`channel-delete-${goneId}-question`)
    await question.waitFor({ timeout: pageMs })
    assert.match((await question.textContent()) ?? '', /删除「Gone」？.*工具映射和路由规则会一并移除/)
    assert.equal((await rpc('GetToolRelayMapping')).claude, goneId, 'nothing goes before the answer')
    await testid(`channel-delete-${goneId}-confirm`).click()
    await testid(`channel-row-${goneId}`).waitFor({ state: 'detached', timeout: pageMs })
    assert.match((await testid('channels-notice').textContent()) ?? '', /已删除「Gone」，一并移除了工具映射 claude/)
    const mapping = await rpc('GetToolRelayMapping')
    assert.deepEqual(mapping, { codex: keepId })
    assert.ok(!(await readFile(path.join(dataDir, 'relay-mapping.json'), 'utf8')).includes(goneId))
    await testid('mapping-row-claude').waitFor({ state: 'detached', timeout: pageMs })
  })

  const newPort = await freePort()
  await step('a channel save, a token reset, a port change and a snapshot restore', async () => {
    // The channel as it was, to compare after the undo.
    await clickWhenReady(testid(`channel-edit-${keepId}`), pageMs)
    await testid('channel-url').locator('input').fill('https://moved.example/v1')
    await testid('channel-save').click()
    await until('the channel moved', async () => (await channelsNamed('Keep'))[0]?.url === 'https://moved.example/v1', pageMs)

    await nav('接入应用')
    // No request has come from Codex yet: the page says so rather than calling it connected.
    await until('the app state shown', async () => ((await testid('app-state-codex').textContent()) ?? '').includes('尚未使用'), pageMs)
    const before = (await rpc('GetRegisteredApp', 'codex')).token
    await clickWhenReady(testid('app-reset-codex'), pageMs)
    await until('a new token', async () => (await rpc('GetRegisteredApp', 'codex')).token !== before, pageMs)

    await nav('网关')
    // The page loads its settings after it shows: a port typed earlier would be overwritten.
    const shownPort = String((await rpc('GetGatewayConfig')).port)
    await until('the gateway settings loaded', async () =>
      (await testid('gateway-port').locator('input').inputValue()) === shownPort, pageMs)
    await testid('gateway-port').locator('input').fill(String(newPort))
    await testid('gateway-port').locator('input').blur()
    await clickWhenReady(testid('gateway-settings-save'), pageMs)
    await until('the port saved', async () => (await rpc('GetGatewayConfig')).port === newPort, pageMs)

    await nav('配置安全')
    await pickOption(page, testid('snapshot-tool'), /^claude$/, pageMs)
    // The copy the raw save took of the first text (the drift watcher may have taken others since).
    const autoSave = page.locator('[data-testid="snapshot-table"] tbody tr', { hasText: '自动保存' })
    await clickWhenReady(autoSave.locator('[data-testid="snapshot-restore"]'), pageMs)
    await testid('snapshot-note').waitFor({ timeout: pageMs })
    assert.equal(await readFile(settings, 'utf8'), firstText, 'the auto-save snapshot of the first text is back')
  })

  await step('the journal lists the four and undoes the channel save', async () => {
    // The page reads the journal when it opens.
    await nav('工具配置')
    await nav('配置安全')
    const rows = page.locator('[data-testid="audit-table"] tbody tr')
    // The rows name each operation in words and keep its key on the cell.
    const wanted = ['snapshot.restore', 'gateway.settings.save', 'app.token.reset', 'relay.channel.save']
    await until('the four newest entries', async () => {
      const ops = await rows.locator('[data-op]').evaluateAll((cells) => cells.map((c) => c.getAttribute('data-op')))
      return ops.length >= 4 && wanted.every((op, i) => ops[i] === op)
    }, pageMs)
    assert.match((await rows.allTextContents())[3], /保存渠道/)
    const texts = await rows.allTextContents()
    assert.match(texts[0], /claude/)
    assert.match(texts[3], /Keep/)
    assert.ok(!texts.join('\n').includes('sk-keep-0042'), 'no key in the journal')
    await rows.nth(3).locator('[data-testid="audit-undo"]').click()
    await until('the channel back as it was', async () => (await channelsNamed('Keep'))[0]?.url === 'https://keep.example/v1', pageMs)
    const keep = (await channelsNamed('Keep'))[0]
    assert.equal(keep.apiKey, 'sk-keep-0042', 'the key came back with it')
    await until('the entry marked undone', async () => /已撤销/.test((await rows.nth(3).textContent()) ?? '') ||
      /已撤销/.test((await rows.nth(4).textContent()) ?? ''), pageMs)
  })

  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${explain()}`)
}
