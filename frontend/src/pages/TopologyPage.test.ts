import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => undefined) }))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, until } from './testing'
import TopologyPage from './TopologyPage.vue'

const find = (el: HTMLElement, id: string) =>
  until(() => {
    const n = byTestId(el, id)
    if (!n) throw new Error(`no ${id}`)
    return n
  })

let running: boolean
let resets: string[]

function snapshot() {
  return {
    mode: 'personal',
    generatedAt: '2026-12-17T10:00:00+08:00',
    nodes: [
      { id: 'tool:claude', kind: 'tool', label: 'Claude Code', status: 'ok', detail: '已安装并配置', badge: '2.1.0', navPage: 'tools', navSubTab: 'claude',
        facts: [{ key: 'config', label: '配置文件', value: '~/.claude/settings.json' }] },
      running
        ? { id: 'gateway', kind: 'gateway', label: '本地网关 / Local Gateway', status: 'ok', detail: 'http://localhost:19090', badge: ':19090', navPage: 'gateway' }
        : { id: 'gateway', kind: 'gateway', label: '本地网关 / Local Gateway', status: 'down', detail: '已停止', hint: '点击启动网关', fixAction: 'start-gateway', badge: ':19090', navPage: 'gateway' },
      { id: 'relay', kind: 'relay', label: '分流线路 / Relays', status: 'degraded', detail: '部分线路熔断', fixAction: 'reset-relay', badge: '2', navPage: 'gateway', navSubTab: 'relay' },
      { id: 'auth', kind: 'auth', label: '登录会话 / OIDC', status: 'notconfigured', detail: '未登录', fixAction: 'login', navPage: 'account',
        facts: [{ key: 'expires', label: '令牌到期', value: '2026-03-01 18:05', tone: 'info' }] },
    ],
    edges: [{ from: 'tool:claude', to: 'gateway', credential: 'config', status: running ? 'ok' : 'down', label: '~/.claude/settings.json' }],
    summary: { ok: running ? 2 : 1, degraded: 1, down: running ? 0 : 1, notconfigured: 1, unknown: 0,
      headline: running ? '部分组件降级运行 — 点击黄色节点查看建议' : '本地网关 / Local Gateway 不可用：点击启动网关' },
  }
}

beforeEach(() => {
  lang.value = 'zh'
  running = false
  resets = []
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'GetTopologySnapshot':
        return snapshot()
      case 'StartGateway':
        running = true
        return null
      case 'GetRelayCircuitState':
        return [
          { endpointID: 'r1', status: 'open' },
          { endpointID: 'r2', status: 'closed' },
        ]
      case 'ResetRelayCircuit':
        resets.push(args[0] as string)
        return null
      default:
        return null
    }
  })
})

describe('topology page', () => {
  it('starts a stopped gateway from its node and reads the map again', async () => {
    const el = mountPage(TopologyPage)
    await until(() => expect(byTestId(el, 'topology-node-gateway')?.dataset.status).toBe('down'))
    expect(byTestId(el, 'topology-headline')!.textContent).toBe('本地网关 / Local Gateway 不可用：点击启动网关')
    expect(byTestId(el, 'topology-link-tool:claude>gateway')!.dataset.status).toBe('down')
    byTestId(el, 'topology-fix-gateway')!.click()
    await until(() => expect(byTestId(el, 'topology-node-gateway')!.dataset.status).toBe('ok'))
    expect(bridge.call).toHaveBeenCalledWith('StartGateway')
    expect(byTestId(el, 'topology-fix-gateway')).toBeNull()
    expect(byTestId(el, 'topology-link-tool:claude>gateway')!.dataset.status).toBe('ok')
  })

  it('resets only the tripped channels', async () => {
    const el = mountPage(TopologyPage)
    const button = await find(el, 'topology-fix-relay')
    button.click()
    await until(() => expect(resets).toEqual(['r1']))
    await until(() => expect(bridge.call.mock.calls.filter((c) => c[0] === 'GetTopologySnapshot').length).toBe(2))
  })

  it('shows English labels and the expiry in the page format on an English page', async () => {
    lang.value = 'en'
    const el = mountPage(TopologyPage)
    const gw = await find(el, 'topology-node-gateway')
    expect(gw.querySelector('[data-testid="topology-node-label"]')!.textContent).toBe('Local Gateway')
    const auth = byTestId(el, 'topology-node-auth')!
    expect(auth.textContent).toContain('Token expires')
    expect(auth.textContent).not.toContain('2026-03-01 18:05')
    expect(byTestId(el, 'topology-fix-auth')!.textContent).toContain('Sign in')
  })
})
