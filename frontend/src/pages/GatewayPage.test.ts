import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { clearGatewayNotices, listenGatewayEvents } from '../gatewayEvents'
import { byTestId, mountPage, typeInto, until } from './testing'
import GatewayPage from './GatewayPage.vue'

const mount = () => mountPage(GatewayPage)

interface Fake {
  running: boolean
  settings: Record<string, unknown>
  config: Record<string, unknown>
  startError?: string
  log: unknown[]
  speeds: unknown[]
  channels: Array<{ id: string; name: string; kind: string }>
  apps: Array<Record<string, unknown>>
}

let fake: Fake

function answer(method: string, args: unknown[]): unknown {
  switch (method) {
    case 'GetGatewayStatus':
      return { running: fake.running, port: 19090, url: fake.running ? 'http://localhost:19090' : '', totalRequests: 1, activeConns: 0 }
    case 'GetGatewayConfig':
      return fake.config
    case 'SaveGatewayConfig':
      fake.config = args[0] as Record<string, unknown>
      return null
    case 'GetProxySettings':
      return fake.settings
    case 'SaveProxySettings':
      fake.settings = args[0] as Record<string, unknown>
      return null
    case 'GetRegisteredApps':
      return fake.apps
    case 'RegisterApp': {
      const app = { id: `user-${fake.apps.length}`, name: args[0], kind: 'user', token: 'sk-deck-0123456789abcdef', connected: true, lastSeenAt: '' }
      fake.apps.push(app)
      return app
    }
    case 'GetRelayEndpoints':
      return fake.channels
    case 'StartGateway':
      if (fake.startError) throw new Error(fake.startError)
      fake.running = true
      return null
    case 'GetRequestLog':
      return fake.log
    case 'GetModelSpeedSummaries':
      return fake.speeds
    default:
      return null
  }
}

beforeEach(() => {
  fake = {
    running: false,
    settings: { apiEndpoint: '', apiKey: '', model: 'keep-me' },
    config: { port: 19090, upstreamUrl: '', userToken: '', autoStart: false, maxConcurrent: 4, fallbacks: [], upstreamRetries: 1 },
    log: [],
    speeds: [],
    channels: [{ id: 'kavra-api', name: 'Kavra 官方网关', kind: 'kavra' }],
    apps: [
      { id: 'codex', name: 'Codex', connected: true, token: 'sk-deck-codex000000001111', lastSeenAt: '' },
      { id: 'other', name: 'Hidden', connected: false, token: 'sk-deck-hidden00000002222', lastSeenAt: '' },
    ],
  }
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => answer(method, args))
  bridge.on.mockReset()
  clearGatewayNotices()
})

describe('gateway page', () => {
  it('on a fresh install asks for the upstream, saves it with the other settings kept, then starts', async () => {
    const el = mount()
    await until(() => expect(byTestId(el, 'gateway-needs-upstream')).not.toBeNull())
    expect((byTestId(el, 'upstream-save') as HTMLButtonElement).disabled).toBe(true)

    typeInto(el, 'upstream-url', ' http://127.0.0.1:8080 ')
    typeInto(el, 'upstream-key', 'sk-up-1')
    await until(() => expect((byTestId(el, 'upstream-save') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'upstream-save')!.click()
    await until(() => expect(byTestId(el, 'gateway-note')).not.toBeNull())
    expect(fake.settings).toEqual({ apiEndpoint: 'http://127.0.0.1:8080', apiKey: 'sk-up-1', model: 'keep-me' })
    expect(byTestId(el, 'gateway-needs-upstream')).toBeNull()

    byTestId(el, 'gateway-start')!.click()
    await until(() => expect(byTestId(el, 'gateway-state')!.textContent).toContain('http://localhost:19090'))
    expect(byTestId(el, 'gateway-apps')!.textContent).toContain('Codex')
    expect(byTestId(el, 'gateway-apps')!.textContent).not.toContain('Hidden')
  })

  it('shows a start error in the page language, not only the back-end text', async () => {
    fake.startError = 'upstream URL not configured: set it in Deck settings'
    const el = mount()
    await until(() => expect(byTestId(el, 'gateway-start')).not.toBeNull())
    byTestId(el, 'gateway-start')!.click()
    await until(() => expect(byTestId(el, 'gateway-error')).not.toBeNull())
    expect(byTestId(el, 'gateway-error')!.textContent).toContain('“渠道”页')
  })

  it('says which of channels and upstream will serve; the built-in channel alone is neither', async () => {
    const el = mount()
    await until(() => expect(byTestId(el, 'gateway-needs-upstream')).not.toBeNull())
    expect(byTestId(el, 'gateway-needs-upstream')!.textContent).toContain('“渠道”页')
    fake.channels.push({ id: 'relay-1', name: 'My relay', kind: 'custom' })
    const again = mount()
    await until(() => expect(byTestId(again, 'gateway-serves')?.textContent).toContain('My relay'))
    expect(byTestId(again, 'gateway-needs-upstream')).toBeNull()
    expect(byTestId(again, 'gateway-serves')!.textContent).toContain('未设置上游')
    fake.settings = { apiEndpoint: 'http://127.0.0.1:8080', apiKey: 'k' }
    fake.channels.pop()
    const upstreamOnly = mount()
    await until(() => expect(byTestId(upstreamOnly, 'gateway-serves')?.textContent).toContain('上游 http://127.0.0.1:8080'))
  })

  it('creates a key, lists it masked and copies the key and the example lines with the key itself', async () => {
    const written: string[] = []
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t: string) => void written.push(t) }, configurable: true })
    fake.apps = []
    const el = mount()
    await until(() => expect(byTestId(el, 'gateway-create-key')).not.toBeNull())
    expect(byTestId(el, 'gateway-examples')).toBeNull()
    typeInto(el, 'gateway-new-app', 'Scripts')
    byTestId(el, 'gateway-create-key')!.click()
    await until(() => expect(byTestId(el, 'gateway-app-key-user-0')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('RegisterApp', 'Scripts', '', '')
    expect(byTestId(el, 'gateway-app-key-user-0')!.textContent).toBe('sk-deck-…cdef')
    expect(el.textContent).not.toContain('sk-deck-0123456789abcdef')
    expect(byTestId(el, 'gateway-example-claude')!.textContent).toContain('ANTHROPIC_BASE_URL=http://127.0.0.1:19090')

    byTestId(el, 'gateway-app-copy-user-0')!.click()
    await until(() => expect(written).toEqual(['sk-deck-0123456789abcdef']))
    byTestId(el, 'gateway-example-copy-codex')!.click()
    await until(() => expect(written).toHaveLength(2))
    expect(written[1]).toBe('export OPENAI_BASE_URL=http://127.0.0.1:19090/v1\nexport OPENAI_API_KEY=sk-deck-0123456789abcdef\ncodex')
  })

  it('lists requests and speed samples as tables with headers, never as raw records', async () => {
    fake.log = [
      { id: 'r1', timestamp: '2026-03-02T10:00:00.123456789Z', appId: 'codex', model: 'm-1', tokensIn: 11, tokensOut: 7, latencyMs: 3, statusCode: 200, servedBy: 'Flow' },
    ]
    // A disconnected app still gives the log its name.
    fake.apps = [{ id: 'codex', name: 'Codex CLI', kind: 'tool', token: 'sk-deck-x', connected: false, lastSeenAt: '' }]
    fake.speeds = [
      { model: 'm-1', streamSamples: 2, avgTtftMs: 120, p50TtftMs: 110, avgTps: 33.25, bufferedSamples: 1, avgBufferedMs: 900, avgBufferedTps: 10 },
    ]
    const el = mount()
    const log = () => byTestId(el, 'gateway-log')!
    await until(() => expect(log().textContent).toContain('m-1'))
    for (const header of ['时间', '应用', '模型', '状态码', '输入/输出 tokens', '耗时', '渠道']) {
      expect(log().querySelector('thead')!.textContent).toContain(header)
    }
    const row = log().querySelector('tbody tr')!
    expect(row.textContent).toContain('11/7')
    expect(row.textContent).toContain('200')
    expect(row.textContent).toContain('Flow')
    expect(row.querySelector('[data-app-id="codex"]')!.textContent).toBe('Codex CLI')
    expect(row.textContent).not.toMatch(/\d{4}-\d{2}-\d{2}T|\.123/)
    expect(row.textContent).toMatch(/2026\/03\/0[1-3] \d{2}:\d{2}:00/)
    const speeds = byTestId(el, 'gateway-speeds')!
    await until(() => expect(speeds.textContent).toContain('33.3 tok/s'))
    expect(speeds.querySelector('thead')!.textContent).toContain('平均首字耗时')
    expect(log().textContent! + speeds.textContent!).not.toMatch(/[{}]/)
  })

  it('refuses a port outside 1-65535 and saves autostart with the rest of the settings', async () => {
    const el = mount()
    await until(() => expect(byTestId(el, 'gateway-settings-save')).not.toBeNull())
    typeInto(el, 'gateway-port', '70000')
    byTestId(el, 'gateway-port')!.querySelector('input')!.dispatchEvent(new Event('blur'))
    byTestId(el, 'gateway-autostart')!.click()
    await nextTick()
    byTestId(el, 'gateway-settings-save')!.click()
    await until(() => expect(fake.config.autoStart).toBe(true))
    // The field keeps the port inside its range; the saved port is a valid one.
    expect(fake.config.port).toBeGreaterThanOrEqual(1)
    expect(fake.config.port).toBeLessThanOrEqual(65535)
    expect(fake.config.maxConcurrent).toBe(4)
  })

  it('shows a failed autostart and a watchdog restart that arrived before the page was opened', async () => {
    const handlers = new Map<string, (d: unknown) => void>()
    bridge.on.mockImplementation((event: string, fn: (d: unknown) => void) => {
      handlers.set(event, fn)
      return () => {}
    })
    listenGatewayEvents()
    handlers.get('gateway:autostart-failed')!({ message: 'listen tcp 127.0.0.1:19090: address already in use' })
    handlers.get('gateway:crash')!({ attempt: 2, error: 'accept failed' })

    const el = mount()
    await until(() => expect(el.querySelectorAll('[data-testid="gateway-notice"]')).toHaveLength(2))
    expect(el.textContent).toContain('网关自动启动失败')
    expect(el.textContent).toContain('端口已被占用')
    expect(el.textContent).toContain('第 2 次重启')
  })
})
