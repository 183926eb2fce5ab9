import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import GatewayPage from './GatewayPage.vue'


const mount = () => mountPage(GatewayPage)

beforeEach(() => bridge.call.mockReset())

describe('gateway page', () => {
  it('starts the gateway and shows the request log', async () => {
    let running = false
    bridge.call.mockImplementation(async (method: string) => {
      switch (method) {
        case 'GetGatewayStatus':
          return { running, port: 19090, url: running ? 'http://localhost:19090' : '' }
        case 'GetGatewayConfig':
          return { port: 19090, upstreamUrl: '', userToken: '' }
        case 'GetRegisteredApps':
          return [{ id: 'codex', name: 'Codex', connected: true }]
        case 'StartGateway':
          running = true
          return null
        case 'GetRequestLog':
          return running ? [{ id: 'r1', timestamp: 't', appId: 'codex', model: 'm', tokensIn: 1, tokensOut: 2, latencyMs: 3, statusCode: 200 }] : []
        default:
          return []
      }
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'gateway-apps')!.textContent).toContain('Codex'))
    byTestId(el, 'gateway-start')!.click()
    await until(() => expect(byTestId(el, 'log-r1')).not.toBeNull())
    expect(byTestId(el, 'gateway-state')!.textContent).toContain('http://localhost:19090')
  })
})
