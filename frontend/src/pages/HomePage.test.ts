import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest'
import { createApp } from 'vue'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { navigateKey } from '../navigate'
import { byTestId, typeInto, until } from './testing'
import HomePage from './HomePage.vue'

// The back-end as the page sees it: a fresh install until the page's own calls change it.
interface Fake {
  channels: Array<{ id: string; name: string; kind: string; url: string; apiKey: string }>
  settings: { apiEndpoint: string; apiKey: string; model?: string }
  running: boolean
  apps: Array<{ id: string; name: string; connected: boolean; token: string }>
  calls: number
  notices: Array<{ id: string; time: string; title: string; body: string }>
  trial: Record<string, unknown>
  startError?: string
}
let fake: Fake
const seen: Array<[string, unknown[]]> = []

function answer(method: string, args: unknown[]): unknown {
  seen.push([method, args])
  switch (method) {
    case 'GetRelayEndpoints':
      return fake.channels
    case 'SaveRelayEndpoint': {
      const c = args[0] as Fake['channels'][number]
      fake.channels.push({ ...c, id: `ch-${fake.channels.length + 1}` })
      return null
    }
    case 'GetProxySettings':
      return fake.settings
    case 'SaveProxySettings':
      fake.settings = args[0] as Fake['settings']
      return null
    case 'GetGatewayStatus':
      return { running: fake.running, port: fake.running ? 18123 : 0, url: '', uptime: 0, totalRequests: 0, activeConns: 0 }
    case 'GetGatewayConfig':
      return { port: 18123 }
    case 'StartGateway':
      if (fake.startError) throw new Error(fake.startError)
      fake.running = true
      return null
    case 'GetRegisteredApps':
      return fake.apps
    case 'AutoConfigureToolsForGateway':
      fake.apps = fake.apps.map((a) => (a.id === 'claude' ? { ...a, connected: true } : a))
      return [{ tool: 'claude', success: true, message: 'configured' }, { tool: 'codex', success: false, message: 'config write failed: denied' }]
    case 'GetTodaySummary':
      return { date: '2026-12-16', totalCalls: fake.calls, tokensIn: 5, tokensOut: 1, cacheHits: 0, costUSD: 0.0123 }
    case 'GetRecentNotifications':
      return fake.notices
    case 'SendGatewayTestRequest':
      if (fake.trial.ok) fake.calls++
      return fake.trial
    default:
      return null
  }
}

const opened: string[] = []
const unmounts: Array<() => void> = []
function mount(): HTMLElement {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(HomePage)
  app.provide(navigateKey, (p: string) => opened.push(p))
  app.mount(el)
  unmounts.push(() => {
    app.unmount()
    el.remove()
  })
  return el
}
const text = (el: HTMLElement, id: string) => byTestId(el, id)?.textContent ?? ''
const called = (method: string) => seen.filter(([m]) => m === method).map(([, a]) => a)

beforeEach(() => {
  lang.value = 'zh'
  fake = {
    channels: [],
    settings: { apiEndpoint: '', apiKey: '' },
    running: false,
    apps: [
      { id: 'claude', name: 'Claude Code', connected: false, token: 'tok-claude' },
      { id: 'codex', name: 'Codex', connected: false, token: 'tok-codex' },
    ],
    calls: 0,
    notices: [],
    trial: { ok: true, code: '', appId: 'claude', model: 'm1', statusCode: 200, latencyMs: 12, reply: 'pong', error: '' },
  }
  seen.length = 0
  opened.length = 0
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (m: string, ...args: unknown[]) => answer(m, args))
})
afterEach(() => {
  for (const u of unmounts.splice(0)) u()
  vi.useRealTimers()
})

describe('home page', () => {
  it('takes a fresh install through the four steps, then shows only the state', async () => {
    const el = mount()
    await until(() => expect(byTestId(el, 'home-steps')).not.toBeNull())
    for (const step of ['channel', 'gateway', 'tool', 'test']) expect(byTestId(el, `home-step-${step}`)!.dataset.done).toBe('false')
    // A later step waits for the one it needs.
    expect(byTestId(el, 'home-gateway-start')!.hasAttribute('disabled')).toBe(true)

    typeInto(el, 'home-channel-url', 'http://127.0.0.1:9/v1')
    typeInto(el, 'home-channel-key', 'sk-home-1')
    await until(() => expect(byTestId(el, 'home-channel-save')!.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'home-channel-save')!.click()
    await until(() => expect(byTestId(el, 'home-step-channel')!.dataset.done).toBe('true'))
    expect(called('SaveRelayEndpoint')[0]![0]).toMatchObject({ id: '', name: '127.0.0.1:9', kind: 'custom', url: 'http://127.0.0.1:9/v1', apiKey: 'sk-home-1' })
    // The gateway serves from the channel; the upstream setting is left as it was.
    expect(called('SaveProxySettings')).toEqual([])
    expect(text(el, 'home-step-channel')).toContain('渠道：127.0.0.1:9')
    expect(el.textContent).not.toContain('sk-home-1')

    byTestId(el, 'home-gateway-start')!.click()
    await until(() => expect(byTestId(el, 'home-step-gateway')!.dataset.done).toBe('true'))

    byTestId(el, 'home-connect-tools')!.click()
    await until(() => expect(byTestId(el, 'home-step-tool')!.dataset.done).toBe('true'))
    expect(text(el, 'home-hookup-failures')).toContain('codex: config write failed: denied')

    typeInto(el, 'home-test-model', 'm1')
    await until(() => expect(byTestId(el, 'home-test-send')!.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'home-test-send')!.click()
    await until(() => expect(byTestId(el, 'home-steps')).toBeNull())
    expect(called('SendGatewayTestRequest')).toEqual([['m1']])
    expect(text(el, 'home-test-result')).toBe('m1 在 12 ms 内回复了（经 claude 的令牌）：pong')
    expect(text(el, 'home-gateway-state')).toBe('运行中 · 端口 18123')
    expect(text(el, 'home-today-text')).toBe('1 次请求 · 花费 $0.01')
    expect(text(el, 'home-tools-text')).toBe('1 · Claude Code')
  })

  it('counts an upstream set on the Gateway page or a channel added on its own page as the first step', async () => {
    fake.settings = { apiEndpoint: 'https://mine.example/v1', apiKey: 'sk-mine' }
    let el = mount()
    await until(() => expect(byTestId(el, 'home-step-channel')!.dataset.done).toBe('true'))
    expect(text(el, 'home-step-channel')).toContain('上游：https://mine.example/v1')
    for (const u of unmounts.splice(0)) u()

    fake.settings = { apiEndpoint: '', apiKey: '' }
    fake.channels = [
      { id: 'k', name: 'Kavra', kind: 'kavra', url: 'https://hosted.example', apiKey: '' },
      { id: 'c1', name: 'Relay one', kind: 'custom', url: 'https://relay.example/v1', apiKey: 'sk-relay' },
    ]
    el = mount()
    await until(() => expect(byTestId(el, 'home-gateway-start')!.hasAttribute('disabled')).toBe(false))
    expect(text(el, 'home-step-channel')).toContain('渠道：Relay one')
    expect(text(el, 'home-step-channel')).not.toContain('Kavra')
    byTestId(el, 'home-gateway-start')!.click()
    await until(() => expect(byTestId(el, 'home-step-gateway')!.dataset.done).toBe('true'))
    expect(called('SaveProxySettings')).toEqual([])
  })

  it('the built-in hosted channel alone is not a step done', async () => {
    fake.channels = [{ id: 'k', name: 'Kavra', kind: 'kavra', url: 'https://hosted.example', apiKey: '' }]
    const el = mount()
    await until(() => expect(byTestId(el, 'home-steps')).not.toBeNull())
    expect(byTestId(el, 'home-step-channel')!.dataset.done).toBe('false')
  })

  it.each([
    [{ ok: false, code: 'refused', statusCode: 502, error: 'all upstreams failed' }, '请求被拒绝（HTTP 502）：all upstreams failed'],
    [{ ok: false, code: 'no_app', error: 'no tool is connected to the gateway' }, '还没有接入网关的工具'],
    [{ ok: false, code: 'unreachable', error: 'connection refused' }, '连不上网关：connection refused'],
  ])('says why a test request failed (%o)', async (trial, shown) => {
    fake.settings = { apiEndpoint: 'https://mine.example/v1', apiKey: 'k', model: 'default-m' }
    fake.running = true
    fake.apps[0]!.connected = true
    fake.trial = { appId: '', model: '', latencyMs: 0, reply: '', statusCode: 0, ...trial }
    const el = mount()
    // The tool's model is the default when none is typed.
    await until(() => expect(byTestId(el, 'home-test-send')!.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'home-test-send')!.click()
    await until(() => expect(text(el, 'home-test-result')).toBe(shown))
    expect(called('SendGatewayTestRequest')).toEqual([['default-m']])
    expect(byTestId(el, 'home-step-test')!.dataset.done).toBe('false')
  })

  it('says when the gateway did not start, and points at its page', async () => {
    fake.settings = { apiEndpoint: 'https://mine.example/v1', apiKey: 'k' }
    fake.startError = 'port 18123 is in use by another process'
    const el = mount()
    await until(() => expect(byTestId(el, 'home-gateway-start')!.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'home-gateway-start')!.click()
    // The error mapper words it in the page's language with the next step.
    await until(() => expect(text(el, 'home-gateway-error')).toContain('端口已被占用'))
    expect(text(el, 'home-gateway-error')).toContain('“网关”页')
    byTestId(el, 'home-open-gateway')!.click()
    expect(opened).toEqual(['gateway'])
  })

  it('keeps the newest read when an older one answers late', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    let late: () => void = () => {}
    let first = true
    bridge.call.mockImplementation(async (m: string, ...args: unknown[]) => {
      if (m === 'GetGatewayStatus' && first) {
        first = false
        const stale = answer(m, args)
        return new Promise((resolve) => (late = () => resolve(stale)))
      }
      return answer(m, args)
    })
    const el = mount()
    await until(() => expect(called('GetGatewayStatus')).toHaveLength(1))
    // The gateway starts meanwhile; the next read sees it while the first is still on its way.
    fake.running = true
    vi.advanceTimersByTime(5000)
    await until(() => expect(text(el, 'home-gateway-state')).toBe('运行中 · 端口 18123'))
    late()
    // One turn of the event loop lets the late answer land, were it to be used.
    await new Promise((r) => setTimeout(r, 0))
    expect(text(el, 'home-gateway-state')).toBe('运行中 · 端口 18123')
  })

  it('reads the state again every few seconds and lists the newest notices first, in English too', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const zone = process.env.TZ
    process.env.TZ = 'Asia/Shanghai'
    onTestFinished(() => {
      process.env.TZ = zone
    })
    lang.value = 'en'
    const el = mount()
    await until(() => expect(byTestId(el, 'home-steps')).not.toBeNull())
    expect(byTestId(el, 'home-notices-empty')).not.toBeNull()
    const before = called('GetTodaySummary').length

    fake.running = true
    fake.calls = 3
    fake.notices = [
      { id: 'n1', time: '2026-12-16T09:00:00Z', title: 'Older', body: 'first' },
      { id: 'n2', time: '2026-12-16T10:30:00Z', title: 'Newer', body: 'second' },
    ]
    vi.advanceTimersByTime(5000)
    await until(() => expect(text(el, 'home-gateway-state')).toBe('Running · port 18123'))
    expect(called('GetTodaySummary').length).toBe(before + 1)
    expect(text(el, 'home-today-text')).toBe('3 requests · spent $0.01')
    const notices = [...el.querySelectorAll('[data-testid="home-notice"]')].map((n) => [...n.children].map((c) => c.textContent).join(' '))
    // Local times to the second, in the page's language (the zone set by the test's setup).
    expect(notices).toEqual(['12/16/2026, 18:30:00 Newer second', '12/16/2026, 17:00:00 Older first'])
    byTestId(el, 'home-open-notifications')!.click()
    expect(opened).toEqual(['notifications'])
  })
})
