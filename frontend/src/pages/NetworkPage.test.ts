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
    const el = await mountPage()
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
    const el = await mountPage()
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
})
