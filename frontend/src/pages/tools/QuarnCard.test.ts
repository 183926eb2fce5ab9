import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from '../testing'
import QuarnCard from './QuarnCard.vue'

beforeEach(() => {
  bridge.call.mockReset()
})

describe('quarn card', () => {
  it('shows the settings path and connects with the typed key', async () => {
    const calls: unknown[][] = []
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      calls.push([method, ...args])
      if (method === 'QuarnSettingsPath') return '/home/u/.quarn/settings.json'
      if (method === 'GetGatewayConfig') return { port: 19191 }
      if (method === 'ConfigureQuarnGateway') return null
      throw new Error(`unexpected ${method}`)
    })
    const root = mountPage(QuarnCard)
    await until(() => expect(byTestId(root, 'quarn-settings-path')?.textContent).toBe('/home/u/.quarn/settings.json'))
    const url = () => byTestId(root, 'quarn-base-url')?.querySelector('input')?.value
    await until(() => expect(url()).toBe('http://127.0.0.1:19191'))  // the gateway's own port
    typeInto(root, 'quarn-key', 'sk-deck-x')
    byTestId(root, 'quarn-connect')?.click()
    await until(() => expect(byTestId(root, 'quarn-notice')?.textContent).toContain('/home/u/.quarn/settings.json'))
    expect(calls).toContainEqual(['ConfigureQuarnGateway', 'http://127.0.0.1:19191', 'sk-deck-x'])
  })

  it('tells why a launch or a connect was refused, without the machine word', async () => {
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'QuarnSettingsPath') return '/s'
      if (method === 'GetGatewayConfig') return null
      if (method === 'LaunchQuarnInTerminal') {
        expect(args).toEqual(['/work'])
        throw new Error('need-connect: 还没接入公司网关。请先在「开始使用」里连接 Quarn，再启动')
      }
      if (method === 'ConfigureQuarnGateway') {
        throw new Error('refusing Anthropic cloud URL "https://api.anthropic.com" — use company New API gateway')
      }
      throw new Error(`unexpected ${method}`)
    })
    const root = mountPage(QuarnCard)
    await until(() => expect(byTestId(root, 'quarn-settings-path')?.textContent).toBe('/s'))
    typeInto(root, 'quarn-cwd', ' /work ')
    byTestId(root, 'quarn-launch')?.click()
    await until(() => expect(byTestId(root, 'quarn-error')?.textContent).toMatch(/^还没接入公司网关/))
    expect(byTestId(root, 'quarn-notice')).toBeNull()

    typeInto(root, 'quarn-base-url', 'https://api.anthropic.com')
    byTestId(root, 'quarn-connect')?.click()
    await until(() => expect(byTestId(root, 'quarn-error')?.textContent).toContain('refusing Anthropic cloud URL'))
  })
})
