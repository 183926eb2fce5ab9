import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('./bridge', () => bridge)

const mounted: Array<{ unmount(): void; el: HTMLElement }> = []

// Fresh modules per mount, as on a page load: the language is read from storage and the
// ready announcement is armed again.
async function loadApp() {
  vi.resetModules()
  const { createApp } = await import('vue')
  const { default: App } = await import('./App.vue')
  return () => {
    const el = document.createElement('div')
    document.body.appendChild(el)
    const app = createApp(App)
    app.mount(el)
    mounted.push({ unmount: () => app.unmount(), el })
    return el
  }
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })

const byTestId = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)

const info = { appVersion: 'v1.0.0-beta.3', os: 'linux', arch: 'amd64' }

// Clicks the navigation item with this exact label, as a user does.
async function openPage(root: HTMLElement, label: string) {
  const item = () =>
    [...root.querySelectorAll<HTMLElement>('[data-testid="nav"] .n-menu-item-content-header')].find((e) => e.textContent === label)
  await until(() => expect(item()).toBeDefined())
  item()!.click()
}

// The first import transforms every page; on a busy machine that alone can take
// longer than a test may, so it happens once here, outside the tests' time.
beforeAll(async () => {
  await import('./App.vue')
}, 120_000)

beforeEach(() => {
  localStorage.clear()
  bridge.call.mockReset()
  bridge.emit.mockClear()
})

afterEach(() => {
  for (const m of mounted.splice(0)) {
    m.unmount()
    m.el.remove()
  }
})

describe('shell page', () => {
  it('shows the system information after a loading state', async () => {
    let answer: (v: unknown) => void = () => {}
    bridge.call.mockReturnValue(new Promise((resolve) => (answer = resolve)))
    const el = (await loadApp())()
    await openPage(el, '系统')

    await until(() => expect(byTestId(el, 'system-loading')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('GetSystemInfo')
    expect(bridge.call).toHaveBeenCalledWith('LoadProviderPresetCache')
    answer(info)

    await until(() => expect(byTestId(el, 'app-version')?.textContent).toBe('v1.0.0-beta.3'))
    expect(el.querySelector('#app-version')).toBe(byTestId(el, 'app-version'))
    expect(byTestId(el, 'system-os')?.textContent).toBe('linux')
    expect(byTestId(el, 'system-arch')?.textContent).toBe('amd64')
    expect(byTestId(el, 'system-loading')).toBeNull()
  })

  it('shows the back-end error text and loads again on retry', async () => {
    // Keyed by method: the link listener takes its mailboxes at start too.
    let failed = false
    bridge.call.mockImplementation(async (method: string) => {
      if (method !== 'GetSystemInfo') return {}
      if (failed) return info
      failed = true
      throw new Error('bridge: call GetSystemInfo: HTTP 401: missing token')
    })
    const el = (await loadApp())()
    await openPage(el, '系统')

    await until(() =>
      expect(byTestId(el, 'system-error-message')?.textContent).toBe(
        'bridge: call GetSystemInfo: HTTP 401: missing token',
      ),
    )
    expect(byTestId(el, 'app-version')).toBeNull()

    byTestId(el, 'system-retry')!.click()
    await until(() => expect(byTestId(el, 'app-version')?.textContent).toBe('v1.0.0-beta.3'))
    expect(byTestId(el, 'system-error')).toBeNull()
  })

  it('announces frontend:ready once per page load', async () => {
    bridge.call.mockResolvedValue(info)
    const mount = await loadApp()
    // Two apps in one document make Naive UI complain about its global style.
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    mount()
    mount()
    await until(() => expect(bridge.emit).toHaveBeenCalled())
    expect(bridge.emit.mock.calls).toEqual([['frontend:ready']])
  })

  it('leaves the reseller pages out of a locked white-label copy', async () => {
    for (const [mode, shown] of [['enduser', false], ['reseller', true]] as const) {
      bridge.call.mockImplementation(async (method: string) => (method === 'GetAppMode' ? mode : info))
      const el = (await loadApp())()
      await until(() => expect(bridge.call).toHaveBeenCalledWith('GetAppMode'))
      await until(() => expect(byTestId(el, 'nav')?.textContent).toContain('系统'))
      await until(() => expect(byTestId(el, 'nav')!.textContent!.includes('白标打包')).toBe(shown))
      expect(byTestId(el, 'nav')!.textContent!.includes('交付车道')).toBe(shown)
      for (const m of mounted.splice(0)) {
        m.unmount()
        m.el.remove()
      }
      bridge.call.mockReset()
    }
  })

  it('starts in Chinese, switches to English and keeps the choice', async () => {
    bridge.call.mockResolvedValue(info)
    const el = (await loadApp())()
    await until(() => expect(byTestId(el, 'page-title')?.textContent).toBe('首页'))
    expect(byTestId(el, 'nav')?.textContent).toContain('系统')
    expect(document.documentElement.lang).toBe('zh-CN')

    byTestId(el, 'lang-toggle')!.click()
    await until(() => expect(byTestId(el, 'page-title')?.textContent).toBe('Home'))
    expect(byTestId(el, 'nav')?.textContent).toContain('System')
    expect(document.documentElement.lang).toBe('en')

    for (const m of mounted.splice(0)) {
      m.unmount()
      m.el.remove()
    }
    const again = (await loadApp())()
    await until(() => expect(byTestId(again, 'page-title')?.textContent).toBe('Home'))
  })
  it('starts in the stored language without a choice of its own, and the switch saves the setting', async () => {
    let settings: Record<string, unknown> = { language: 'en', theme: 'dark' }
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'GetAppSettings') return settings
      if (method === 'SaveAppSettings') {
        settings = args[0] as Record<string, unknown>
        return null
      }
      return method === 'GetSystemInfo' ? info : null
    })
    const el = (await loadApp())()
    await until(() => expect(byTestId(el, 'page-title')?.textContent).toBe('Home'))
    byTestId(el, 'lang-toggle')!.click()
    await until(() => expect(settings).toEqual({ language: 'zh', theme: 'dark' }))
    expect(byTestId(el, 'page-title')?.textContent).toBe('首页')
  })
})

describe('navigation', () => {
  const headers = (el: HTMLElement) =>
    [...el.querySelectorAll<HTMLElement>('[data-testid="nav"] .n-submenu > .n-menu-item .n-menu-item-content-header')].map(
      (e) => e.textContent,
    )
  const items = (el: HTMLElement) =>
    [...el.querySelectorAll<HTMLElement>('[data-testid="nav"] .n-submenu-children .n-menu-item-content-header')].map((e) => e.textContent)
  const title = (el: HTMLElement) => byTestId(el, 'page-title')?.textContent

  it('opens on Home with every group open, and a closed group stays closed in this browser', async () => {
    bridge.call.mockResolvedValue(null)
    const el = (await loadApp())()
    await until(() => expect(title(el)).toBe('首页'))
    expect(headers(el)).toEqual(['网关与渠道', '工具管理', '智能体与会话', '钩子', '团队', '系统设置'])
    expect(items(el)).toContain('用量')
    expect(items(el)).toContain('系统')

    const gatewayGroup = [...el.querySelectorAll<HTMLElement>('[data-testid="nav"] .n-submenu > .n-menu-item')].find((e) =>
      e.textContent?.includes('网关与渠道'),
    )!
    gatewayGroup.querySelector<HTMLElement>('.n-menu-item-content')!.click()
    await until(() => expect(items(el)).not.toContain('用量'))
    for (const m of mounted.splice(0)) {
      m.unmount()
      m.el.remove()
    }

    const again = (await loadApp())()
    await until(() => expect(items(again)).toContain('系统'))
    expect(items(again)).not.toContain('用量')
  })

  it('finds a page by its name in either language or by an action, opens it on Enter and shows its group', async () => {
    localStorage.setItem('kavra-deck.nav.collapsed', JSON.stringify(['gateway']))
    bridge.call.mockResolvedValue(null)
    const el = (await loadApp())()
    await until(() => expect(title(el)).toBe('首页'))
    const field = () => byTestId(el, 'finder')!.querySelector('input')!
    const type = async (text: string) => {
      field().focus()
      field().value = text
      field().dispatchEvent(new Event('input', { bubbles: true }))
      await until(() => expect(byTestId(el, 'finder-hits')).not.toBeNull())
      field().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
    }

    // Ctrl+K puts the cursor in the box from anywhere.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true }))
    await until(() => expect(document.activeElement).toBe(field()))

    await type('用量')
    await until(() => expect(title(el)).toBe('用量'))
    // The page's group opened, so its mark is in view.
    await until(() => expect(items(el)).toContain('用量'))
    expect(el.querySelector('[data-testid="nav"] .n-menu-item-content--selected')?.textContent).toBe('用量')

    await type('usage')
    await until(() => expect(title(el)).toBe('用量'))
    await type('point the tools')
    await until(() => expect(title(el)).toBe('工具配置'))
  })

  it('keeps a page hidden in the end-user mode out of the navigation and the finder', async () => {
    bridge.call.mockImplementation(async (method: string) => (method === 'GetAppMode' ? 'enduser' : null))
    const el = (await loadApp())()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('GetAppMode'))
    await until(() => expect(items(el)).not.toContain('白标打包'))
    const field = byTestId(el, 'finder')!.querySelector('input')!
    field.focus()
    field.value = '白标'
    field.dispatchEvent(new Event('input', { bubbles: true }))
    await until(() => expect(byTestId(el, 'finder-none')).not.toBeNull())
    expect(byTestId(el, 'finder-hit-whitelabel')).toBeNull()
  })

  it('a page link opens its page', async () => {
    bridge.call.mockImplementation(async (method: string) =>
      method === 'TakePendingDeeplinkOpen' ? { action: 'page', page: 'usage', tab: '', tool: '', cwd: '', thread: '' } : null,
    )
    const el = (await loadApp())()
    await until(() => expect(title(el)).toBe('用量'))
  })

  it('a link or a notice click opens the page it names in its own words; one this build lacks changes nothing', async () => {
    const handlers = new Map<string, (d: unknown) => void>()
    bridge.on.mockImplementation(((event: string, fn: (d: unknown) => void) => {
      handlers.set(event, fn)
      return () => handlers.delete(event)
    }) as never)
    bridge.call.mockResolvedValue(null)
    try {
      const el = (await loadApp())()
      await until(() => expect(title(el)).toBe('首页'))
      const link = (page: string, tab = '') => handlers.get('deeplink:open')!({ action: 'page', page, tab, tool: '', cwd: '', thread: '' })
      const notice = (page: string, tab = '') => handlers.get('desktop:notification-open')!({ kind: 'x', page, tab, threadId: '', action: 'open' })

      link('relay')
      await until(() => expect(title(el)).toBe('渠道'))
      link('home')
      await until(() => expect(title(el)).toBe('首页'))
      // A budget notice names the gateway's usage tab; the test notice the settings' notify tab.
      notice('gateway', 'usage')
      await until(() => expect(title(el)).toBe('用量'))
      expect(el.querySelector('[data-testid="nav"] .n-menu-item-content--selected')?.textContent).toBe('用量')
      notice('settings', 'notify')
      await until(() => expect(title(el)).toBe('通知'))
      notice('sentinel')
      link('chargeback')
      // One turn of the event loop lets a navigation land, were there one.
      await new Promise((r) => setTimeout(r, 0))
      expect(title(el)).toBe('通知')
      notice('live')
      await until(() => expect(title(el)).toBe('实时'))
    } finally {
      bridge.on.mockImplementation(() => () => {})
    }
  })
})
