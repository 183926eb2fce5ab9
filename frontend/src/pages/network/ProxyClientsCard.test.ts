import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('../../bridge', () => bridge)

const mounted: Array<{ unmount(): void; el: HTMLElement }> = []

async function mountCard(): Promise<HTMLElement> {
  vi.resetModules()
  const { createApp } = await import('vue')
  const { default: Card } = await import('./ProxyClientsCard.vue')
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(Card)
  app.mount(el)
  mounted.push({ unmount: () => app.unmount(), el })
  return el
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })
const byTestId = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const allByTestId = (root: HTMLElement, id: string) => [...root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)]

const inbound = (port: number, reachable: boolean, ownerPid = 0) => ({
  protocol: 'http',
  listen: '127.0.0.1',
  port,
  url: `http://127.0.0.1:${port}`,
  reachable,
  ownerPid,
  source: 'config',
})

function core(kind: string, extra: Record<string, unknown> = {}) {
  return {
    kind,
    name: kind,
    gui: false,
    path: '',
    version: '',
    foundBy: ['config'],
    running: false,
    pids: [],
    managed: false,
    sessionId: '',
    configPath: `/home/u/.config/${kind}/config.json`,
    inbounds: [],
    inboundErr: '',
    error: '',
    ...extra,
  }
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

describe('proxy clients card', () => {
  it('shows each core with its inbounds, the reason when there are none and the degraded notes', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'ProxyCoreEnvAdditions') return Promise.resolve(['HTTPS_PROXY=http://127.0.0.1:7890'])
      if (method === 'ProxyCoreDetect')
        return Promise.resolve({
          cores: [
            core('xray', { version: '1.8.4', foundBy: ['path', 'config'], inbounds: [inbound(1087, false), inbound(7890, true, 321)] }),
            core('clash', { inboundErr: '配置文件超过 2MB,未解析(入口信息通常在很小的配置里)' }),
          ],
          checkedAt: '2026-01-01T00:00:00Z',
          degraded: true,
          locked: false,
          notes: ['进程列表只拿到部分字段'],
        })
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const el = await mountCard()
    await until(() => expect(byTestId(el, 'proxy-clients-env')!.textContent).toContain('HTTPS_PROXY=http://127.0.0.1:7890'))
    byTestId(el, 'proxy-clients-detect')!.click()
    await until(() => expect(byTestId(el, 'proxy-client-xray')).not.toBeNull())
    const xray = byTestId(el, 'proxy-client-xray')!
    expect(allByTestId(xray, 'proxy-client-found-by').map((t) => t.textContent?.trim())).toEqual(['搜索路径', '默认配置文件'])
    expect(allByTestId(xray, 'proxy-client-inbound')).toHaveLength(2)
    expect(allByTestId(xray, 'proxy-client-reachable')).toHaveLength(1)
    expect(byTestId(xray, 'proxy-client-owner')!.textContent).toContain('321')
    expect(byTestId(byTestId(el, 'proxy-client-clash')!, 'proxy-client-no-inbounds')!.textContent).toContain('配置文件超过 2MB')
    expect(byTestId(el, 'proxy-clients-degraded')!.textContent).toContain('进程列表只拿到部分字段')
  })

  it('reads the configuration of the identified program and shows a locked mode', async () => {
    const calls: unknown[][] = []
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      calls.push([method, ...args])
      if (method === 'ProxyCoreEnvAdditions') return Promise.resolve([])
      if (method === 'ProxyCorePickExe')
        return Promise.resolve({ cancelled: false, path: '/opt/mihomo', kind: 'mihomo', version: '1.18.1', identified: true, inbounds: [], error: '' })
      if (method === 'ProxyCorePickConfig')
        return Promise.resolve({ cancelled: false, path: '/opt/c.yaml', kind: 'mihomo', version: '', identified: false, inbounds: [inbound(7890, true)], error: '' })
      if (method === 'ProxyCoreDetect')
        return Promise.resolve({ cores: [], checkedAt: '2026-01-01T00:00:00Z', degraded: false, locked: true, notes: [] })
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const el = await mountCard()
    byTestId(el, 'proxy-clients-pick-exe')!.click()
    await until(() => expect(byTestId(el, 'proxy-clients-exe')!.textContent).toContain('mihomo 1.18.1'))
    byTestId(el, 'proxy-clients-pick-config')!.click()
    await until(() => expect(allByTestId(el, 'proxy-clients-picked-inbound')).toHaveLength(1))
    expect(calls).toContainEqual(['ProxyCorePickConfig', 'mihomo'])
    byTestId(el, 'proxy-clients-detect')!.click()
    await until(() => expect(byTestId(el, 'proxy-clients-locked')).not.toBeNull())
    expect(byTestId(el, 'proxy-clients-none')).toBeNull()
  })
})
