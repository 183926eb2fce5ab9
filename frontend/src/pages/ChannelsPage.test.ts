import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import ChannelsPage from './ChannelsPage.vue'


const mount = () => mountPage(ChannelsPage)

beforeEach(() => bridge.call.mockReset())

describe('channels page', () => {
  it('lists channels with masked keys and circuit state, and dry-runs the router', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      switch (method) {
        case 'GetRelayEndpoints':
          return [{ id: 'up-a', name: 'A', kind: 'custom', url: 'https://a', apiKey: 'sk-secret-1234', latencyMs: 9, healthy: true }]
        case 'GetRelayCircuitState':
          return [{ endpointID: 'up-a', status: 'open' }]
        case 'GetToolRelayMapping':
          return { claude: 'up-a' }
        case 'GetRelayRules':
          return 'rules: []\n'
        case 'DryRunRouter':
          return { Endpoint: { id: 'up-a', name: 'A' }, MatchedBy: 'strategy' }
        default:
          return null
      }
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'channel-row-up-a')).not.toBeNull())
    expect(byTestId(el, 'channel-key-up-a')!.textContent).toBe('••••1234')
    expect(el.textContent).not.toContain('sk-secret')
    expect(byTestId(el, 'channel-circuit-up-a')!.textContent).toBe('open')
    byTestId(el, 'dry-run')!.click()
    await until(() => expect(byTestId(el, 'dry-result')!.textContent).toContain('A (strategy)'))
    expect(bridge.call).toHaveBeenCalledWith('DryRunRouter', 'claude', '', 0, false)
  })

  it('saves the chosen routing strategy with the other settings unchanged', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'GetRoutingSettings') return { strategy: 'latency', stickiness: 'auto', order: ['up-a'] }
      if (method === 'GetRelayEndpoints' || method === 'GetRelayCircuitState') return []
      return null
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'routing-strategy')).not.toBeNull())
    const select = byTestId(el, 'routing-strategy') as HTMLSelectElement
    select.value = 'rotate'
    select.dispatchEvent(new Event('change'))
    byTestId(el, 'routing-save')!.click()
    await until(() =>
      expect(bridge.call).toHaveBeenCalledWith('SaveRoutingSettings', { strategy: 'rotate', stickiness: 'auto', order: ['up-a'] }),
    )
  })

  it('shows the refusal of a locked rules save', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'SaveRelayRules') throw new Error('当前是白标终端用户模式，路由规则已锁定：如需调整请联系你的服务商')
      if (method === 'GetRelayEndpoints' || method === 'GetRelayCircuitState') return []
      return null
    })
    const el = mount()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('GetRelayRules'))
    byTestId(el, 'rules-save')!.click()
    await until(() => expect(byTestId(el, 'channels-error')!.textContent).toContain('路由规则已锁定'))
  })
})
