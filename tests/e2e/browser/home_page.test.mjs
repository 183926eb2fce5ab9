// The window organised by what a user does, in headless Chromium against the real program on a
// fresh data folder (only the gateway's port chosen, so the test has a free one): from Home alone
// a channel to a loopback fake upstream is added, the gateway started, the real Claude Code CLI on
// PATH connected and one test request sent through the gateway; Home then shows the gateway
// running and one request today. The navigation holds every page in a group, each reachable; the
// page finder opens Usage from "用量" and "usage"; page links handed over by a second start
// open their pages, under the names links have always used; a page hidden in the end-user mode
// stays out of the navigation and the finder. Home and the navigation are photographed in both
// languages (into KAVRA_TEST_ARTIFACTS when set) and their text checked for raw keys and JSON.
//
// The pages are read off the navigation, so a page added to its group needs no change here; a
// page component of the front-end's tree that no group lists is caught by the count.
//
//   KAVRA_DECK_BIN=<build>/kavra-deck node --test home_page.test.mjs
import { existsSync } from 'node:fs'
import { mkdir, readdir, symlink, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { fileURLToPath } from 'node:url'
import { freePort, startFakeUpstream } from './gateway_harness.mjs'
import { browserPath, clickWhenReady, openBrowser, requireProgram, runCLI, runCleanups, shellRPC, startProgram, until } from './harness.mjs'
import { pageOffences, visibleText } from './page_text.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const pageMs = 60_000
const exitMs = 15_000
const upstreamKey = 'sk-home-upstream-2468'
const model = 'home-e2e-model'

// The groups in the navigation's order (a group without a page is not shown), in both languages.
const groupNames = [
  ['网关与渠道', 'Gateway & channels'],
  ['工具管理', 'Tool setup'],
  ['智能体与会话', 'Agents & sessions'],
  ['钩子', 'Hooks'],
  ['团队', 'Team'],
  ['系统设置', 'System settings'],
]
// Pages each group holds in the order of the job; the pages other work adds may stand anywhere
// between them.
const taskOrder = {
  网关与渠道: ['网关', '渠道', '用量', '余额', '数据防泄漏', '接入应用', 'API 密钥'],
  工具管理: ['工具', '工具配置', '配置编辑器', '模型档案', '版本', '更新'],
  智能体与会话: ['助手', '任务板', '实时', '会话', '项目记忆', '干预洞察', '自动化', '通知'],
  钩子: ['钩子与守卫', 'Hook 工作台'],
  系统设置: ['系统', '网络与诊断', '配置安全', '备份与迁移', '账户', '交付车道', '白标打包'],
}
// Shown only where the app mode is not the end user's.
const resellerPages = ['交付车道', 'Hub 控制台', '白标打包']
const pagesDir = path.resolve(here, '../../../frontend/src/pages')

// Whether every item of want stands in list, in want's order.
const inOrder = (want, list) => {
  let at = -1
  return want.every((w) => (at = list.indexOf(w, at + 1)) >= 0)
}

test('from Home alone a fresh install sends its first request; every page is in a group and found by name', async () => {
  const cleanups = []
  try {
    await run(cleanups)
  } finally {
    await runCleanups(cleanups)
  }
})

async function run(cleanups) {
  const bin = requireProgram()
  assert.ok(existsSync(browserPath), `${browserPath} is missing: scripts/deps.sh installs Debian's chromium`)
  const claude = path.join(here, 'node_modules', '.bin', 'claude')
  assert.ok(existsSync(claude), `${claude} is missing: npm ci in tests/e2e/browser`)

  // A loopback OpenAI-style upstream answering the test's model from fixtures/home.
  const upstream = await startFakeUpstream(['home'], cleanups)
  const port = await freePort()
  const { child, url, tmp, env } = await startProgram(bin, cleanups, {}, 30_000, async ({ tmp, env, dataDir }) => {
    // The real Claude Code CLI is the one coding tool installed.
    const binDir = path.join(tmp, 'bin')
    await mkdir(binDir, { recursive: true })
    await symlink(claude, path.join(binDir, 'claude'))
    env.PATH = `${binDir}:/usr/bin:/bin`
    await mkdir(dataDir, { recursive: true, mode: 0o700 })
    await writeFile(path.join(dataDir, 'gateway.json'), JSON.stringify({ port, upstreamUrl: '', userToken: '', autoStart: false }))
  })
  const rpc = shellRPC(url, env.KAVRA_SHELL_TOKEN)

  const context = await openBrowser(tmp, cleanups, pageMs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageLog = []
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e.message}`))
  const explain = () => `\n--- page ---\n${pageLog.join('\n')}${child.describe()}`
  const testid = (id) => page.locator(`[data-testid="${id}"]`)
  const nav = testid('nav')
  const title = () => testid('page-title').textContent()
  const step = async (what, fn) => {
    try {
      await fn()
    } catch (err) {
      assert.fail(`${what}: ${err.message}${explain()}`)
    }
  }
  const shots = process.env.KAVRA_TEST_ARTIFACTS ? path.join(process.env.KAVRA_TEST_ARTIFACTS, 'home') : path.join(tmp, 'shots')
  await mkdir(shots, { recursive: true })
  // What a user reads must be words: no raw message keys, JSON or unfilled values.
  const readsWell = async (locator, what) => {
    const text = await locator.innerText()
    assert.ok(!/\{"|"\s*:\s*[[{"\d]/.test(text), `${what} shows raw JSON:\n${text.slice(0, 2000)}`)
    assert.ok(!/(^|\s)[a-z][a-zA-Z]*(\.[a-z][a-zA-Z]*)+(\s|$)/m.test(text), `${what} shows a raw message key:\n${text.slice(0, 2000)}`)
    assert.ok(!/undefined|NaN|\[object Object\]/.test(text), `${what} shows an unfilled value:\n${text.slice(0, 2000)}`)
  }
  const finder = async (query) => {
    const box = testid('finder').locator('input')
    await box.fill(query)
    await testid('finder-hits').waitFor({ timeout: pageMs })
    await box.press('Enter')
  }

  // Tall enough for the whole navigation, or Home with its steps, in one picture.
  await page.setViewportSize({ width: 1280, height: 1700 })
  const opened = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: pageMs })
  assert.equal(opened?.status(), 200, `opening the link: status ${opened?.status()}${explain()}`)

  await step('Home opens first with the four steps to do', async () => {
    await testid('home-steps').waitFor({ timeout: pageMs })
    assert.equal(await title(), '首页')
    for (const s of ['channel', 'gateway', 'tool', 'test']) assert.equal(await testid(`home-step-${s}`).getAttribute('data-done'), 'false', s)
    assert.equal(await testid('home-gateway-state').textContent(), '未运行')
    await readsWell(testid('home-page'), 'Home with its steps (zh)')
    await page.screenshot({ path: path.join(shots, 'zh-home-first-steps.png') })
  })

  await step('a channel added from Home', async () => {
    await testid('home-channel-name').locator('input').fill('Home upstream')
    await testid('home-channel-url').locator('input').fill(upstream.url)
    await testid('home-channel-key').locator('input').fill(upstreamKey)
    await clickWhenReady(testid('home-channel-save'), pageMs)
    await page.locator('[data-testid="home-step-channel"][data-done="true"]').waitFor({ timeout: pageMs })
    const channels = await rpc('GetRelayEndpoints')
    assert.ok(channels.some((c) => c.name === 'Home upstream' && c.url === upstream.url), JSON.stringify(channels.map((c) => c.name)))
    assert.ok(!(await page.locator('body').innerText()).includes(upstreamKey), 'the key is shown in the clear')
  })

  await step('the gateway started from Home', async () => {
    await clickWhenReady(testid('home-gateway-start'), pageMs)
    await page.locator('[data-testid="home-step-gateway"][data-done="true"]').waitFor({ timeout: pageMs })
    await testid('home-gateway-state').getByText(`运行中 · 端口 ${port}`, { exact: true }).waitFor({ timeout: pageMs })
  })

  await step('the installed tool connected from Home', async () => {
    await clickWhenReady(testid('home-connect-tools'), pageMs)
    await page.locator('[data-testid="home-step-tool"][data-done="true"]').waitFor({ timeout: pageMs })
    const apps = await rpc('GetRegisteredApps')
    assert.deepEqual(apps.filter((a) => a.connected).map((a) => a.id), ['claude'])
    await until('the tools tile', async () => /^1 · /.test(await testid('home-tools-text').textContent()), pageMs, 100)
  })

  await step('the test request sent from Home', async () => {
    await testid('home-test-model').locator('input').fill(model)
    await clickWhenReady(testid('home-test-send'), pageMs)
    await testid('home-test-result').getByText(/pong from home/).waitFor({ timeout: pageMs })
    // All four done: the steps give way to the state.
    await testid('home-steps').waitFor({ state: 'detached', timeout: pageMs })
    await until('one request today on Home', async () => /^1 次请求/.test(await testid('home-today-text').textContent()), pageMs, 200)
    assert.match(await testid('home-gateway-state').textContent(), new RegExp(`运行中 · 端口 ${port}`))
    const chats = upstream.requests.filter((r) => r.method === 'POST' && r.url === '/v1/chat/completions')
    assert.equal(chats.length, 1, JSON.stringify(upstream.requests.map((r) => r.url)))
    assert.equal(chats[0].headers.authorization, `Bearer ${upstreamKey}`)
    assert.equal(chats[0].body.model, model)
    const today = await rpc('GetTodaySummary')
    assert.equal(today.totalCalls, 1)
  })

  const sider = page.locator('.n-layout-sider')
  // The rules every page's text is held to: no raw keys or ISO times, in English no Chinese.
  const keptToRules = async (lang) => {
    const found = [
      ...pageOffences(await visibleText(page, '[data-testid="home-page"]', lang), lang).map((o) => `Home: ${o}`),
      ...pageOffences(await visibleText(page, '.n-layout-sider', lang), lang).map((o) => `navigation: ${o}`),
    ]
    assert.deepEqual(found, [], `${lang}:\n${found.join('\n')}`)
  }
  await step('Home and the navigation in Chinese', async () => {
    await readsWell(testid('home-page'), 'Home (zh)')
    await readsWell(sider, 'navigation (zh)')
    await keptToRules('zh')
    await page.screenshot({ path: path.join(shots, 'zh-home.png') })
    await sider.screenshot({ path: path.join(shots, 'zh-navigation.png') })
  })

  // The navigation as shown: its groups' headers and, for each, its pages' names.
  const readNav = () =>
    nav.evaluate((root) =>
      [...root.querySelectorAll(':scope > .n-submenu, :scope > .n-menu-item')].map((el) => {
        const name = (e) => e.querySelector('.n-menu-item-content-header')?.textContent?.trim() ?? ''
        if (!el.classList.contains('n-submenu')) return { group: '', pages: [name(el)] }
        return { group: name(el.querySelector(':scope > .n-menu-item')), pages: [...el.querySelectorAll('.n-submenu-children .n-menu-item')].map(name) }
      }),
    )
  const pageFiles = (await readdir(pagesDir)).filter((f) => /Page\.vue$/.test(f) && f !== 'HomePage.vue')
  let zhNav = []
  await step('every page in a group, in the order of the job, each reachable from the navigation', async () => {
    zhNav = await readNav()
    assert.deepEqual(zhNav[0], { group: '', pages: ['首页'] }, 'Home stands first, outside the groups')
    const groupsShown = zhNav.slice(1)
    assert.ok(groupsShown.every((g) => g.group !== ''), `a page outside the groups: ${JSON.stringify(groupsShown)}`)
    const headers = groupsShown.map((g) => g.group)
    assert.ok(inOrder(headers, groupNames.map(([zh]) => zh)) && headers.length === new Set(headers).size, `groups: ${headers.join(', ')}`)
    for (const [group, want] of Object.entries(taskOrder)) {
      const shown = groupsShown.find((g) => g.group === group)?.pages ?? []
      assert.ok(inOrder(want, shown), `${group} lists ${shown.join(', ')}; wanted in this order among them: ${want.join(', ')}`)
    }
    const listed = groupsShown.flatMap((g) => g.pages)
    assert.equal(new Set(listed).size, listed.length, `a page listed twice: ${listed.join(', ')}`)
    // One item for each page of the front-end's tree: a page built but in no group is missing here.
    assert.equal(listed.length, pageFiles.length, `the navigation lists ${listed.length} pages, the front-end has ${pageFiles.length}: ${pageFiles.join(', ')}`)
    for (const label of listed) {
      await nav.getByText(label, { exact: true }).click({ timeout: pageMs })
      await testid('page-title').getByText(label, { exact: true }).waitFor({ timeout: pageMs })
      assert.equal(await nav.locator('.n-menu-item-content--selected').textContent(), label)
    }
    await nav.getByText('首页', { exact: true }).click({ timeout: pageMs })
    await testid('home-page').waitFor({ timeout: pageMs })
  })

  await step('a group collapses and opens again when one of its pages is opened', async () => {
    const header = nav.locator('.n-submenu > .n-menu-item', { hasText: '钩子' })
    await header.click({ timeout: pageMs })
    await until('the hooks group closed', async () => (await nav.getByText('Hook 工作台', { exact: true }).count()) === 0, pageMs, 50)
    await finder('hook studio')
    await testid('page-title').getByText('Hook 工作台', { exact: true }).waitFor({ timeout: pageMs })
    assert.equal(await nav.locator('.n-menu-item-content--selected').textContent(), 'Hook 工作台')
  })

  await step('the finder opens Usage from its Chinese name, and from Ctrl+K', async () => {
    await finder('用量')
    await testid('page-title').getByText('用量', { exact: true }).waitFor({ timeout: pageMs })
    await nav.getByText('首页', { exact: true }).click({ timeout: pageMs })
    await page.locator('body').click({ position: { x: 700, y: 300 } })
    await page.keyboard.press('Control+k')
    await until('the finder focused', () => testid('finder').locator('input').evaluate((el) => el === document.activeElement), pageMs, 50)
    await page.keyboard.type('usage')
    await testid('finder-hit-usage').waitFor({ timeout: pageMs })
    await page.keyboard.press('Enter')
    await testid('page-title').getByText('用量', { exact: true }).waitFor({ timeout: pageMs })
  })

  await step('Home, the navigation and the finder in English', async () => {
    await testid('lang-toggle').click()
    await nav.getByText('Home', { exact: true }).click({ timeout: pageMs })
    await testid('home-status').waitFor({ timeout: pageMs })
    assert.equal(await title(), 'Home')
    // The same groups and pages, each named in English.
    const enNav = await readNav()
    assert.deepEqual(enNav.map((g) => g.pages.length), zhNav.map((g) => g.pages.length))
    const zhToEn = new Map(groupNames)
    assert.deepEqual(enNav.slice(1).map((g) => g.group), zhNav.slice(1).map((g) => zhToEn.get(g.group)))
    const enLabels = enNav.flatMap((g) => g.pages)
    assert.equal(new Set(enLabels).size, enLabels.length, `a name used twice: ${enLabels.join(', ')}`)
    for (const label of enLabels) assert.ok(!/[\u3400-\u9fff]/.test(label), `a page named in Chinese on the English navigation: ${label}`)
    await until('one request today in English', async () => /^1 request ·/.test(await testid('home-today-text').textContent()), pageMs, 200)
    await readsWell(testid('home-page'), 'Home (en)')
    await readsWell(sider, 'navigation (en)')
    await keptToRules('en')
    await page.screenshot({ path: path.join(shots, 'en-home.png') })
    await sider.screenshot({ path: path.join(shots, 'en-navigation.png') })
    await finder('usage')
    await testid('page-title').getByText('Usage', { exact: true }).waitFor({ timeout: pageMs })
    await testid('lang-toggle').click()
  })

  await step('page links handed over by a second start open their pages, under the names links use', async () => {
    // A link's page (and tab) in the words links have always used, and the page it opens here.
    for (const [query, label] of [
      ['page=gateway', '网关'],
      ['page=relay', '渠道'],
      ['page=settings&tab=notify', '通知'],
      ['page=home', '首页'],
    ]) {
      const second = await runCLI(bin, [`deck://open?action=page&${query}`], env, tmp, 30_000)
      assert.equal(second.code, 0, `${query}: ${second.stdout}\n${second.stderr}`)
      await testid('page-title').getByText(label, { exact: true }).waitFor({ timeout: pageMs })
      assert.equal(await nav.locator('.n-menu-item-content--selected').textContent(), label, query)
    }
  })

  await step('a page hidden in the end-user mode stays hidden', async () => {
    for (const label of resellerPages) assert.equal(await nav.getByText(label, { exact: true }).count(), 1, label)
    await rpc('SetAppMode', 'enduser')
    await page.reload({ waitUntil: 'domcontentloaded' })
    await testid('home-page').waitFor({ timeout: pageMs })
    await nav.getByText('系统', { exact: true }).waitFor({ timeout: pageMs })
    await until('the reseller pages gone', async () => (await nav.getByText(resellerPages[0], { exact: true }).count()) === 0, pageMs, 100)
    const before = zhNav.flatMap((g) => g.pages)
    const after = (await readNav()).flatMap((g) => g.pages)
    const gone = before.filter((l) => !after.includes(l))
    for (const label of resellerPages) assert.ok(gone.includes(label), `${label} is still listed in the end-user mode`)
    assert.ok(after.every((l) => before.includes(l)), `pages that came in the end-user mode: ${after.filter((l) => !before.includes(l))}`)
    // Nor does the finder lead to them.
    for (const label of gone) {
      await testid('finder').locator('input').fill(label)
      await testid('finder-hits').waitFor({ timeout: pageMs })
      const hits = await testid('finder-hits').locator('li').allTextContents()
      assert.ok(!hits.some((h) => h.startsWith(label)), `the finder offers ${label}: ${hits.join(' | ')}`)
    }
    await testid('finder').locator('input').fill('白标')
    await testid('finder-none').waitFor({ timeout: pageMs })
  })

  assert.deepEqual(pageLog, [])
  await context.close()
  const status = await child.stop(exitMs)
  assert.deepEqual(status, { code: 0, signal: null }, `program did not exit cleanly on SIGTERM${child.describe()}`)
}
