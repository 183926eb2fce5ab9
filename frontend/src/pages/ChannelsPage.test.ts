import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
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

  it('deletes a channel only once asked, and says which mappings and rules went with it', async () => {
    let channels = [{ id: 'up-a', name: 'Relay A', kind: 'custom', url: 'https://a', apiKey: '', latencyMs: 0, healthy: false }]
    let mapping: Record<string, string> = { claude: 'up-a' }
    bridge.call.mockImplementation(async (method: string) => {
      switch (method) {
        case 'GetRelayEndpoints':
          return channels
        case 'GetToolRelayMapping':
          return mapping
        case 'DeleteRelayEndpoint':
          channels = []
          mapping = {}
          return { removedTools: ['claude'], removedRules: ['long prompts'] }
        default:
          return null
      }
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'channel-row-up-a')).not.toBeNull())
    byTestId(el, 'channel-delete-up-a')!.click()
    const question = await until(() => {
      const q = byTestId(document.body, 'channel-delete-up-a-question')
      if (!q) throw new Error('no question')
      return q
    })
    expect(question.textContent).toContain('删除「Relay A」？')
    expect(question.textContent).toContain('指向它的工具映射和路由规则会一并移除')
    expect(bridge.call).not.toHaveBeenCalledWith('DeleteRelayEndpoint', 'up-a')
    byTestId(document.body, 'channel-delete-up-a-confirm')!.click()
    await until(() => expect(byTestId(el, 'channel-row-up-a')).toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('DeleteRelayEndpoint', 'up-a')
    expect(byTestId(el, 'channels-notice')!.textContent).toBe('已删除「Relay A」，一并移除了工具映射 claude，路由规则 long prompts')
    expect(byTestId(el, 'mapping-row-claude')).toBeNull()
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
  it('creates the first mapping from an empty one, offering the registered apps', async () => {
    let saved: Record<string, string> = {}
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      switch (method) {
        case 'GetRelayEndpoints':
          return [{ id: 'up-a', name: 'Alpha', kind: 'custom', url: 'https://a', apiKey: '', latencyMs: 0, healthy: false }]
        case 'GetToolRelayMapping':
          return saved
        case 'GetRegisteredApps':
          return [{ id: 'codex', name: 'Codex' }]
        case 'SaveToolRelayMapping':
          saved = args[0] as Record<string, string>
          return null
        default:
          return null
      }
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'mapping-empty')).not.toBeNull())
    await until(() => expect(byTestId(el, 'mapping-add-form')!.querySelector('datalist')!.textContent).toContain('Codex'))
    const tool = byTestId(el, 'mapping-new-tool') as HTMLInputElement
    tool.value = 'codex'
    tool.dispatchEvent(new Event('input'))
    const channel = byTestId(el, 'mapping-new-channel') as HTMLSelectElement
    channel.value = 'up-a'
    channel.dispatchEvent(new Event('change'))
    await until(() => expect((byTestId(el, 'mapping-add') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'mapping-add')!.click()
    await until(() => expect(byTestId(el, 'mapping-row-codex')).not.toBeNull())
    expect(saved).toEqual({ codex: 'up-a' })
    expect(byTestId(el, 'mapping-empty')).toBeNull()
  })

  it('saves protocol, extra keys, model prefix and weight of a new channel; the built-in one cannot be deleted', async () => {
    let channels: Array<Record<string, unknown>> = [
      { id: 'kavra-hosted', name: 'Kavra', kind: 'kavra', url: 'https://hub', apiKey: '', latencyMs: 0, healthy: false },
    ]
    let routing: Record<string, unknown> = { strategy: 'weight', stickiness: 'auto' }
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      switch (method) {
        case 'GetRelayEndpoints':
          return channels
        case 'SaveRelayEndpoint':
          channels = [...channels, { ...(args[0] as Record<string, unknown>), id: 'custom-1' }]
          return null
        case 'GetRoutingSettings':
          return routing
        case 'SaveRoutingSettings':
          routing = args[0] as Record<string, unknown>
          return null
        default:
          return null
      }
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'channel-row-kavra-hosted')).not.toBeNull())
    expect(byTestId(el, 'channel-delete-kavra-hosted')).toBeNull()
    expect(byTestId(el, 'channel-edit-kavra-hosted')).not.toBeNull()

    byTestId(el, 'channels-add')!.click()
    await until(() => expect(byTestId(el, 'channel-form')).not.toBeNull())
    typeInto(el, 'channel-name', 'Claude relay')
    typeInto(el, 'channel-url', 'https://relay.example')
    typeInto(el, 'channel-key', 'sk-main-0001')
    typeInto(el, 'channel-extra-keys', 'sk-extra-0002\n sk-extra-0003 ')
    typeInto(el, 'channel-prefix', 'claude-')
    typeInto(el, 'channel-weight', '250')
    byTestId(el, 'channel-weight')!.querySelector('input')!.dispatchEvent(new Event('blur'))
    const protocol = byTestId(el, 'channel-protocol') as HTMLSelectElement
    protocol.value = 'anthropic'
    protocol.dispatchEvent(new Event('change'))
    byTestId(el, 'channel-save')!.click()

    await until(() => expect(byTestId(el, 'channel-row-custom-1')).not.toBeNull())
    const saved = bridge.call.mock.calls.find((c) => c[0] === 'SaveRelayEndpoint')![1] as Record<string, unknown>
    expect(saved).toMatchObject({
      name: 'Claude relay',
      url: 'https://relay.example',
      apiKey: 'sk-main-0001',
      upstreamProtocol: 'anthropic',
      extraKeys: ['sk-extra-0002', 'sk-extra-0003'],
      servesOnlyModelPrefix: 'claude-',
    })
    expect(routing).toEqual({ strategy: 'weight', stickiness: 'auto', weights: { 'custom-1': 250 } })
    await until(() => expect(byTestId(el, 'channel-weight-custom-1')!.textContent).toBe('250'))
    expect(byTestId(el, 'channel-delete-custom-1')).not.toBeNull()
  })
})
