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
    await until(() => expect(byTestId(el, 'page-title')?.textContent).toBe('系统'))
    expect(byTestId(el, 'nav')?.textContent).toContain('系统')
    expect(document.documentElement.lang).toBe('zh-CN')

    byTestId(el, 'lang-toggle')!.click()
    await until(() => expect(byTestId(el, 'page-title')?.textContent).toBe('System'))
    expect(byTestId(el, 'nav')?.textContent).toContain('System')
    expect(document.documentElement.lang).toBe('en')

    for (const m of mounted.splice(0)) {
      m.unmount()
      m.el.remove()
    }
    const again = (await loadApp())()
    await until(() => expect(byTestId(again, 'page-title')?.textContent).toBe('System'))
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
    await until(() => expect(byTestId(el, 'page-title')?.textContent).toBe('System'))
    byTestId(el, 'lang-toggle')!.click()
    await until(() => expect(settings).toEqual({ language: 'zh', theme: 'dark' }))
    expect(byTestId(el, 'page-title')?.textContent).toBe('系统')
  })
})
