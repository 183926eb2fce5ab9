import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))

vi.mock('../bridge', () => bridge)

const mounted: Array<{ unmount(): void; el: HTMLElement }> = []

async function mountPage(): Promise<HTMLElement> {
  vi.resetModules()
  const { createApp } = await import('vue')
  const { default: Page } = await import('./ConfigSafetyPage.vue')
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(Page)
  app.mount(el)
  mounted.push({ unmount: () => app.unmount(), el })
  return el
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })
const byTestId = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const allByTestId = (root: HTMLElement, id: string) => [...root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)]

const drift = {
  id: 'codex-1-1',
  tool: 'codex',
  path: '/home/u/.codex/config.toml',
  detectedAt: '2026-01-01T08:00:00+08:00',
  kind: 'modified',
  prevHash: 'a',
  newHash: 'b',
  acknowledged: false,
}

beforeEach(() => {
  localStorage.clear()
  bridge.call.mockReset()
  bridge.on.mockClear()
})

afterEach(() => {
  for (const m of mounted.splice(0)) {
    m.unmount()
    m.el.remove()
  }
})

describe('config safety page', () => {
  it('shows notices and drift events, and acknowledges them', async () => {
    let notices = [
      {
        id: 'n1',
        kind: 'unreadable',
        file: 'app-registry.json',
        reason: 'x',
        backup: '',
        saved: '',
        at: '',
        message: '「app-registry.json」损坏(x)且没有可用的备份,Deck 只能按空状态启动。',
        nextStep: '请到「接入」页重新接入各工具',
      },
    ]
    let events = [drift]
    bridge.call.mockImplementation((method: string, arg?: unknown) => {
      switch (method) {
        case 'GetStateRecoveryNotices':
          return Promise.resolve(notices)
        case 'AckStateRecoveryNotices':
          notices = []
          return Promise.resolve(null)
        case 'GetDriftWatchStatus':
          return Promise.resolve({ enabled: true, intervalSeconds: 20, watchedCount: 9, lastScanAt: '' })
        case 'GetDriftEvents':
          return Promise.resolve(events)
        case 'AcknowledgeDriftEvent':
          expect(arg).toBe('codex-1-1')
          events = [{ ...drift, acknowledged: true }]
          return Promise.resolve(null)
        case 'GetConfigWriteTargets':
          return Promise.resolve(null) // an empty list may arrive as null
        default:
          return Promise.reject(new Error(`unexpected ${method}`))
      }
    })
    const el = await mountPage()
    await until(() => expect(allByTestId(el, 'notice-item')).toHaveLength(1))
    expect(byTestId(el, 'notice-item')!.textContent).toContain('Deck 只能按空状态启动')
    await until(() => expect(byTestId(el, 'drift-table')!.textContent).toContain('/home/u/.codex/config.toml'))
    expect(byTestId(el, 'drift-status')!.textContent).toContain('20')

    byTestId(el, 'drift-ack')!.click()
    await until(() => expect(byTestId(el, 'drift-ack')).toBeNull())
    byTestId(el, 'notice-ack')!.click()
    await until(() => expect(byTestId(el, 'notice-none')).not.toBeNull())
    expect(bridge.on).toHaveBeenCalledWith('config:drift', expect.any(Function))
  })

  it('reloads the events when config:drift arrives', async () => {
    let events: (typeof drift)[] = []
    bridge.call.mockImplementation((method: string) => {
      if (method === 'GetDriftEvents') return Promise.resolve(events)
      if (method === 'GetDriftWatchStatus')
        return Promise.resolve({ enabled: true, intervalSeconds: 20, watchedCount: 9, lastScanAt: '' })
      if (method === 'GetStateRecoveryNotices' || method === 'GetConfigWriteTargets') return Promise.resolve([])
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const el = await mountPage()
    await until(() => expect(bridge.on).toHaveBeenCalled())
    events = [drift]
    const handler = bridge.on.mock.calls[0]![1] as (d: unknown) => void
    handler(drift)
    await until(() => expect(byTestId(el, 'drift-table')!.textContent).toContain('codex'))
  })
})
