import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('../bridge', () => bridge)

const mounted: Array<{ unmount(): void; el: HTMLElement }> = []

async function mountPage(): Promise<HTMLElement> {
  vi.resetModules()
  const { createApp } = await import('vue')
  const { default: NetworkPage } = await import('./NetworkPage.vue')
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(NetworkPage)
  app.mount(el)
  mounted.push({ unmount: () => app.unmount(), el })
  return el
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })

// The proxy form shows once the stored setting is in.
async function mountWithProxyForm(): Promise<HTMLElement> {
  const el = await mountPage()
  await until(() => expect(byTestId(el, 'proxy-enabled')).not.toBeNull())
  return el
}
const byTestId = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const allByTestId = (root: HTMLElement, id: string) => [...root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)]

function typeInto(root: HTMLElement, id: string, value: string): void {
  const input = byTestId(root, id)!.querySelector('input')!
  input.value = value
  input.dispatchEvent(new Event('input'))
}

beforeEach(() => {
  localStorage.clear()
  bridge.call.mockReset()
})

afterEach(() => {
  for (const m of mounted.splice(0)) {
    m.unmount()
    m.el.remove()
  }
})

describe('network page', () => {
  it('fills a detected local proxy in and tests it', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'DetectLocalProxies')
        return Promise.resolve([{ host: '127.0.0.1', port: 7890, url: 'http://127.0.0.1:7890', guessedName: 'Clash (mixed)' }])
      if (method === 'TestUpstreamProxy')
        return Promise.resolve({ ok: true, statusCode: 204, latencyMs: 31, probedUrl: 'https://probe.test/generate_204' })
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const el = await mountWithProxyForm()
    byTestId(el, 'proxy-detect')!.click()
    await until(() => expect(allByTestId(el, 'proxy-detected-item')).toHaveLength(1))
    expect(byTestId(el, 'proxy-detected-item')!.textContent).toContain('Clash (mixed)')

    byTestId(el, 'proxy-detected-item')!.click()
    typeInto(el, 'proxy-noproxy', 'corp.test')
    byTestId(el, 'proxy-test')!.click()
    await until(() => expect(byTestId(el, 'proxy-test-result')?.textContent).toContain('HTTP 204'))
    expect(bridge.call).toHaveBeenCalledWith('TestUpstreamProxy', {
      enabled: true,
      url: 'http://127.0.0.1:7890',
      noProxy: 'corp.test',
      testUrl: undefined,
    })
  })

  it('shows a failed test and an empty detection', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'DetectLocalProxies') return Promise.resolve(null)
      return Promise.resolve({ ok: false, latencyMs: 3, error: 'connection refused', probedUrl: 'https://p.test/' })
    })
    const el = await mountWithProxyForm()
    byTestId(el, 'proxy-detect')!.click()
    await until(() => expect(byTestId(el, 'proxy-detected-none')).not.toBeNull())
    byTestId(el, 'proxy-test')!.click()
    await until(() => expect(byTestId(el, 'proxy-test-result')?.textContent).toContain('connection refused'))
  })

  it('lists connectivity suggestions and applies the auto-fill one', async () => {
    bridge.call.mockResolvedValue({
      generatedAt: '2026-12-15T06:00:00Z',
      providers: [
        { provider: { id: 'anthropic', label: 'Anthropic API', url: 'https://a', tier: 'ai' }, dnsOK: true, directOK: false, directError: 'timeout', upstreamTried: false },
      ],
      localProxies: null,
      systemProxy: {},
      suggestions: [
        { kind: 'use-kavra-relay', title: '改用 Kavra Hub 作为 AI 中转', detail: 'd', titleKey: 'connectivity.suggest.useRelay.title' },
        {
          kind: 'auto-fill-proxy',
          title: '检测到本机代理 http://127.0.0.1:7890',
          detail: 'x',
          titleKey: 'connectivity.suggest.autoFill.title',
          params: { url: 'http://127.0.0.1:7890', name: 'Clash (mixed)' },
          payload: 'http://127.0.0.1:7890',
        },
      ],
    })
    const el = await mountPage()
    byTestId(el, 'connectivity-run')!.click()
    await until(() => expect(allByTestId(el, 'connectivity-suggestion')).toHaveLength(2))
    expect(byTestId(el, 'connectivity-table')!.textContent).toContain('✗ timeout')
    byTestId(el, 'connectivity-autofill')!.click()
    await until(() =>
      expect(byTestId(el, 'proxy-url')!.querySelector('input')!.value).toBe('http://127.0.0.1:7890'),
    )
  })

  it('runs the checks and saves a debug dump', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'RunDiagnostics')
        return Promise.resolve({
          generatedAt: 't',
          appVersion: 'v',
          os: 'linux',
          arch: 'amd64',
          configDir: '/d',
          checks: [{ id: 'internet', label: '公网连接', status: 'fail', detail: '无法访问外网' }],
        })
      if (method === 'WriteDebugDump') return Promise.resolve('/d/dumps/debug-20261215-060000.json')
      return Promise.reject(new Error('file manager missing'))
    })
    const el = await mountPage()
    byTestId(el, 'report-run')!.click()
    await until(() => expect(byTestId(el, 'report-table')?.textContent).toContain('无法访问外网'))
    expect(byTestId(el, 'report-table')!.textContent).toContain('失败')
    byTestId(el, 'report-dump')!.click()
    await until(() => expect(byTestId(el, 'report-dump-path')?.textContent).toContain('debug-20261215-060000.json'))
    byTestId(el, 'report-open')!.click()
    await until(() => expect(byTestId(el, 'report-error')?.textContent).toContain('file manager missing'))
  })
  it('keeps the proxy form back until the stored setting is in, so a slow answer cannot undo a change', async () => {
    let answer: (v: unknown) => void = () => {}
    bridge.call.mockImplementation((method: string) => {
      if (method === 'GetUpstreamProxy') return new Promise((resolve) => (answer = resolve))
      return Promise.resolve(null)
    })
    const el = await mountPage()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('GetUpstreamProxy'))
    expect(byTestId(el, 'proxy-loading')).not.toBeNull()
    expect(byTestId(el, 'proxy-enabled')).toBeNull()
    expect(byTestId(el, 'proxy-save')).toBeNull()
    answer({ enabled: true, url: 'http://127.0.0.1:3128' })
    await until(() => expect(byTestId(el, 'proxy-enabled')?.getAttribute('aria-checked')).toBe('true'))
    expect(byTestId(el, 'proxy-url')!.querySelector('input')!.value).toBe('http://127.0.0.1:3128')
    expect(byTestId(el, 'proxy-loading')).toBeNull()
  })
  it('loads the saved proxy, starts switched off without one, and saves it into the endpoint settings', async () => {
    let settings: Record<string, unknown> = { apiEndpoint: 'https://up.example', apiKey: 'k' }
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'GetUpstreamProxy') return (settings.upstreamProxy as unknown) ?? { enabled: false, url: '' }
      if (method === 'GetProxySettings') return settings
      if (method === 'SaveProxySettings') {
        settings = args[0] as Record<string, unknown>
        return null
      }
      return null
    })
    const el = await mountWithProxyForm()
    const toggle = byTestId(el, 'proxy-enabled')!
    expect(toggle.getAttribute('aria-checked')).toBe('false')
    toggle.click()
    typeInto(el, 'proxy-url', 'socks5://127.0.0.1:1080')
    byTestId(el, 'proxy-save')!.click()
    await until(() => expect(byTestId(el, 'proxy-save-note')).not.toBeNull())
    expect(settings).toEqual({
      apiEndpoint: 'https://up.example',
      apiKey: 'k',
      upstreamProxy: { enabled: true, url: 'socks5://127.0.0.1:1080' },
    })

    // Opened again, the page shows what was saved.
    for (const m of mounted.splice(0)) {
      m.unmount()
      m.el.remove()
    }
    const again = await mountPage()
    await until(() => expect(byTestId(again, 'proxy-url')!.querySelector('input')!.value).toBe('socks5://127.0.0.1:1080'))
    expect(byTestId(again, 'proxy-enabled')!.getAttribute('aria-checked')).toBe('true')
  })
})

describe('network page download sources', () => {
  const mirror = 'https://registry.npmmirror.com'
  const official = { active: false, npmRegistry: '', nodeDistMirror: '', bunDistMirror: '', source: '', canUndo: false, noticePending: false, optedOut: false }
  const switched = {
    ...official,
    active: true,
    npmRegistry: '',
    nodeDistMirror: `${mirror}/-/binary/node/`,
    bunDistMirror: `${mirror}/-/binary/bun/`,
    source: 'auto',
    appliedAt: '2026-12-15T08:00:00Z',
    reason: 'official-unreachable:bun,node',
    canUndo: true,
    noticePending: true,
  }

  it('shows the automatic change-over with its notice, acknowledges it and undoes the switch', async () => {
    let status: Record<string, unknown> = switched
    bridge.call.mockImplementation(async (method: string) => {
      switch (method) {
        case 'AutoEnableMirrorsIfNeeded':
          return { success: true, changed: true, code: 'applied', applied: ['node', 'bun'], status }
        case 'GetMirrorStatus':
          return status
        case 'AcknowledgeMirrorNotice':
          status = { ...status, noticePending: false }
          return { success: true, changed: false, code: 'acknowledged', status }
        case 'UndoCNMirrors':
          status = { ...official, optedOut: true }
          return { success: true, changed: true, code: 'undone', applied: ['node', 'bun'], status }
        default:
          return null
      }
    })
    const el = await mountPage()
    await until(() => expect(byTestId(el, 'mirror-notice')?.textContent).toContain('Bun, Node.js'))
    expect(bridge.call.mock.calls.filter((c) => c[0] === 'AutoEnableMirrorsIfNeeded')).toHaveLength(1)
    expect(byTestId(el, 'mirror-source-npm')!.textContent).toBe('官方源')
    expect(byTestId(el, 'mirror-source-node')!.textContent).toBe(`${mirror}/-/binary/node/`)
    expect(byTestId(el, 'mirror-switched')!.textContent).toContain('自动切换')
    expect(byTestId(el, 'mirror-undo')!.hasAttribute('disabled')).toBe(false)

    byTestId(el, 'mirror-ack')!.click()
    await until(() => expect(byTestId(el, 'mirror-notice')).toBeNull())
    expect(byTestId(el, 'mirror-switched')).not.toBeNull()
    expect(byTestId(el, 'mirror-opted-out')).toBeNull()

    byTestId(el, 'mirror-undo')!.click()
    await until(() => expect(byTestId(el, 'mirror-result')?.textContent).toContain('已恢复官方源：Node.js, Bun'))
    expect(byTestId(el, 'mirror-opted-out')).not.toBeNull()
    expect(byTestId(el, 'mirror-source-bun')!.textContent).toBe('官方源')
    expect(byTestId(el, 'mirror-switched')).toBeNull()
    expect(byTestId(el, 'mirror-undo')!.hasAttribute('disabled')).toBe(true)
  })

  it('reports each outcome of switching by hand', async () => {
    const outcomes: Array<[Record<string, unknown>, string]> = [
      [{ success: true, changed: true, code: 'applied', applied: ['npm', 'node', 'bun'], status: { ...switched, source: 'manual', noticePending: false } }, '已切换到国内镜像：npm, Node.js, Bun'],
      [{ success: false, changed: false, code: 'mirror-unreachable', status: official }, '国内镜像当前也无法访问'],
      [{ success: false, changed: false, code: 'restricted', status: official }, '仅按清单安装'],
      [{ success: false, changed: false, code: 'error', message: 'failed to read app settings: denied', status: official }, 'failed to read app settings: denied'],
    ]
    let next = 0
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'EnableCNMirrors') return outcomes[next++]![0]
      if (method === 'GetMirrorStatus') return official
      if (method === 'AutoEnableMirrorsIfNeeded') return { success: true, changed: false, code: 'not-needed', status: official }
      return null
    })
    const el = await mountPage()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('GetMirrorStatus'))
    for (const [, text] of outcomes) {
      byTestId(el, 'mirror-enable')!.click()
      await until(() => expect(byTestId(el, 'mirror-result')?.textContent).toContain(text))
    }
    expect(byTestId(el, 'mirror-notice')).toBeNull()
  })
})
