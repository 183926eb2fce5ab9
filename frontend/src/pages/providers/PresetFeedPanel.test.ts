import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App as VueApp } from 'vue'
import type { PresetFeedStatus } from '../../bridge'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('../../bridge', () => bridge)

const mounted: Array<{ app: VueApp; el: HTMLElement }> = []

async function mount(): Promise<{ el: HTMLElement; updated: ReturnType<typeof vi.fn> }> {
  const { default: Panel } = await import('./PresetFeedPanel.vue')
  const el = document.createElement('div')
  document.body.appendChild(el)
  const updated = vi.fn()
  const app = createApp(Panel, { onUpdated: updated })
  app.mount(el)
  mounted.push({ app, el })
  return { el, updated }
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })
const byTestId = (root: ParentNode, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)

const status = (state: PresetFeedStatus['state'], updated: boolean, message: string, version = 7): PresetFeedStatus => ({
  state,
  version,
  updated,
  message,
})

beforeEach(() => bridge.call.mockReset())

afterEach(() => {
  for (const m of mounted.splice(0)) {
    m.app.unmount()
    m.el.remove()
  }
})

describe('preset feed panel', () => {
  it('applies the cache on opening and tells the page when the table changed', async () => {
    bridge.call.mockResolvedValueOnce(status('cache', true, '已加载本地缓存的预设表(版本 7)'))
    const { el, updated } = await mount()
    await until(() => expect(byTestId(el, 'preset-feed-state-cache')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('LoadProviderPresetCache')
    expect(byTestId(el, 'preset-feed-message')?.textContent).toBe('已加载本地缓存的预设表(版本 7)')
    expect(byTestId(el, 'preset-feed-version')?.textContent).toContain('7')
    expect(updated).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['up-to-date', false, '预设已是最新', 0],
    ['offline-use', false, '预设更新暂不可用,继续使用现有预设。可稍后重试,或检查网络与上游代理设置', 0],
    ['remote', true, '预设已更新到版本 8', 1],
    ['locked', false, '白标模式使用内置预设', 1],
  ] as const)('a forced check answering %s', async (state, changed, message, updates) => {
    bridge.call.mockResolvedValueOnce(status('baseline', false, '使用内置预设'))
    const { el, updated } = await mount()
    await until(() => expect(byTestId(el, 'preset-feed-state-baseline')).not.toBeNull())
    bridge.call.mockResolvedValueOnce(status(state, changed, message, 8))
    byTestId(el, 'preset-feed-refresh')!.click()
    await until(() => expect(byTestId(el, `preset-feed-state-${state}`)).not.toBeNull())
    expect(bridge.call).toHaveBeenLastCalledWith('RefreshProviderPresets', true)
    expect(byTestId(el, 'preset-feed-message')?.textContent).toBe(message)
    expect(updated).toHaveBeenCalledTimes(updates)
  })

  it('shows a bridge failure', async () => {
    bridge.call.mockRejectedValueOnce(new Error('bridge: call LoadProviderPresetCache: HTTP 401'))
    const { el } = await mount()
    await until(() => expect(byTestId(el, 'preset-feed-error')?.textContent).toContain('HTTP 401'))
  })
})
