import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import DeliveryPage from './DeliveryPage.vue'

let status: Record<string, unknown>

beforeEach(() => {
  status = { lane: '', effectiveLane: 'hosted_hub', hasHubAdmin: true, hubUrl: 'https://hub.example.com',
    hasAdminToken: true, islandHint: true, hasNewApiKey: false, defaultHubImage: 'ghcr.io/x/kavra-gantry:main' }
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'GetDeliveryStatus':
        return status
      case 'DefaultNewAPIPreset':
        return 'https://newapi.example'
      case 'SetDeliveryLane':
        status = { ...status, lane: args[0], effectiveLane: args[0] || 'hosted_hub' }
        return status
      case 'SaveHubEndpoint':
        if (!String(args[1]).trim()) throw new Error('Hub URL 与 Admin Token 均为必填')
        status = { ...status, hubUrl: args[0], tenantSlug: args[2] }
        return status
      case 'ProbeNewAPI':
        return { ok: false, statusCode: 401, error: '401 Unauthorized' }
      case 'ConnectNewAPILane':
        status = { ...status, lane: 'newapi', effectiveLane: 'newapi', newApiEndpoint: args[0], hasNewApiKey: true, islandHint: false }
        return status
      default:
        return null
    }
  })
})

describe('Delivery page', () => {
  it('shows the lane in force with the island hint and changes the lane', async () => {
    const el = mountPage(DeliveryPage)
    await until(() => expect(byTestId(el, 'delivery-island')).not.toBeNull())
    expect(byTestId(el, 'delivery-effective')!.textContent).toContain('自建 Gantry Hub')
    expect(el.textContent).toContain('ghcr.io/x/kavra-gantry:main')
    byTestId(el, 'lane-newapi')!.querySelector('input')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('SetDeliveryLane', 'newapi'))
    await until(() => expect(byTestId(el, 'delivery-effective')!.textContent).toContain('独立 New-API 服务'))
  })

  it('saves the hub connection and shows the refusal of a blank token', async () => {
    const el = mountPage(DeliveryPage)
    await until(() => expect(byTestId(el, 'hub-save')).not.toBeNull())
    typeInto(el, 'hub-url', 'https://new.example.com')
    typeInto(el, 'hub-slug', 'acme')
    byTestId(el, 'hub-save')!.click()
    await until(() => expect(byTestId(el, 'delivery-error')?.textContent).toContain('均为必填'))
    typeInto(el, 'hub-token', 'adm')
    byTestId(el, 'hub-save')!.click()
    await until(() => expect(byTestId(el, 'delivery-notice')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('SaveHubEndpoint', 'https://new.example.com', 'adm', 'acme', '')
  })

  it('probes and connects a New-API server prefilled with the default', async () => {
    const el = mountPage(DeliveryPage)
    await until(() => expect(byTestId(el, 'newapi-url')?.querySelector('input')?.value).toBe('https://newapi.example'))
    typeInto(el, 'newapi-key', 'sk-1')
    byTestId(el, 'newapi-probe')!.click()
    await until(() => expect(byTestId(el, 'newapi-probe-result')?.textContent).toContain('401 Unauthorized'))
    expect(bridge.call).toHaveBeenCalledWith('ProbeNewAPI', 'https://newapi.example', 'sk-1')
    byTestId(el, 'newapi-connect')!.click()
    await until(() => expect(byTestId(el, 'newapi-current')?.textContent).toContain('https://newapi.example'))
    expect(byTestId(el, 'delivery-island')).toBeNull()
  })
})
