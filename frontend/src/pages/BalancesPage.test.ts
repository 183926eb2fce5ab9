import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import BalancesPage from './BalancesPage.vue'

const card = (over: Record<string, unknown> = {}) => ({
  channelId: 'relay:a', name: 'Relay A', source: 'relay', host: '127.0.0.1:9000', hasKey: true, method: 'none',
  url: '', path: '', watch: false, lowBelow: 0, runwayDays: 0, checked: false, ok: false, err: '', balance: 0,
  currency: '', parts: [], checkedAt: '', stale: false, trend: null, warn: '', planSupported: false, plan: null, ...over,
})

const trend = {
  currency: 'USD',
  points: [{ at: '2026-01-01T00:00:00Z', amount: 10 }, { at: '2026-01-03T00:00:00Z', amount: 6 }],
  latest: { at: '2026-01-03T00:00:00Z', amount: 6 },
  fitFrom: '2026-01-01T00:00:00Z', fitStart: 10, fitNow: 6, perDay: 2, runsOut: '2026-01-06T00:00:00Z', daysLeft: 3,
}

let saved: unknown[] = []
beforeEach(() => {
  saved = []
  document.body.innerHTML = ''
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'BalanceListChannels':
        return [
          card({ checked: true, ok: true, stale: true, balance: 6, currency: 'USD', trend }),
          card({ channelId: 'custom:b', name: 'Kimi', source: 'custom', planSupported: true,
            plan: { vendor: 'Kimi', plan: 'Pro', ok: true, stale: false, err: '', checkedAt: '', unofficial: true, alert: false,
              windows: [{ id: '5h', name: '5 小时', used: 42, resetsAt: '2026-01-01T05:00:00Z' }] } }),
        ]
      case 'BalanceTemplates':
        return [{ id: 'newapi-token', name: 'New API', urlPath: '/api/usage/token', path: '$data.total_available / 500000', note: '' }]
      case 'BalanceRefresh':
        return card({ checked: true, ok: true, balance: 5, currency: 'USD', method: 'custom', lowBelow: 10,
          parts: [{ value: 5, text: '$5.00' }], checkedAt: '2026-01-01T00:00:00Z' })
      case 'BalanceTest':
        if (args[1] === '') throw new Error('填了取值表达式但没有填查询地址')
        return card({ checked: true, ok: true, balance: 5, currency: 'USD' })
      case 'BalanceSaveConfig':
        saved = args
        return card({ method: 'custom', url: args[1], path: args[2], watch: args[3] })
      default:
        return null
    }
  })
})

describe('Balances page', () => {
  it('shows balances with their stale mark, trend line, run-out date and plan windows', async () => {
    const el = mountPage(BalancesPage)
    await until(() => expect(byTestId(el, 'balance-card-relay:a')).not.toBeNull())
    const a = byTestId(el, 'balance-card-relay:a')!
    expect(byTestId(a, 'balance-amount')!.textContent).toContain('6.00 USD')
    expect(byTestId(a, 'balance-stale')).not.toBeNull()
    expect(byTestId(a, 'balance-fit')!.getAttribute('points')!.split(' ')).toHaveLength(3)
    expect(byTestId(a, 'balance-runs-out')).not.toBeNull()
    const b = byTestId(el, 'balance-card-custom:b')!
    expect(byTestId(b, 'balance-plan-window')!.textContent).toContain('5 小时')
    expect(b.textContent).toContain('非官方接口')
  })

  it('refreshes one card in place with its terms and low-balance mark', async () => {
    const el = mountPage(BalancesPage)
    await until(() => expect(byTestId(el, 'balance-refresh-relay:a')).not.toBeNull())
    byTestId(el, 'balance-refresh-relay:a')!.click()
    await until(() => expect(byTestId(el, 'balance-parts')?.textContent).toContain('$5.00'))
    expect(bridge.call).toHaveBeenCalledWith('BalanceRefresh', 'relay:a')
    const a = byTestId(el, 'balance-card-relay:a')!
    expect(byTestId(a, 'balance-low')).not.toBeNull()
    expect(byTestId(a, 'balance-stale')).toBeNull()
  })

  it('tests the query, shows its refusal and saves the settings', async () => {
    const el = mountPage(BalancesPage)
    await until(() => expect(byTestId(el, 'balance-config-relay:a')).not.toBeNull())
    byTestId(el, 'balance-config-relay:a')!.click()
    await until(() => expect(byTestId(document.body, 'balance-form')).not.toBeNull())

    typeInto(document.body, 'balance-path', '$.x')
    byTestId(document.body, 'balance-test')!.click()
    await until(() => expect(byTestId(document.body, 'balance-form-error')?.textContent).toContain('没有填查询地址'))

    typeInto(document.body, 'balance-url', 'http://127.0.0.1:9000/api/usage/token')
    typeInto(document.body, 'balance-path', '')
    byTestId(document.body, 'balance-test')!.click()
    await until(() => expect(byTestId(document.body, 'balance-test-result')?.textContent).toContain('5.00 USD'))

    byTestId(document.body, 'balance-save')!.click()
    await until(() => expect(saved).toHaveLength(6))
    expect(saved.slice(0, 4)).toEqual(['relay:a', 'http://127.0.0.1:9000/api/usage/token', '', false])
    await until(() => expect(byTestId(document.body, 'balance-form')).toBeNull())
  })

  it('applies a template on the channel host: plain http only for a loopback host', async () => {
    const el = mountPage(BalancesPage)
    await until(() => expect(byTestId(el, 'balance-config-relay:a')).not.toBeNull())
    byTestId(el, 'balance-config-relay:a')!.click()
    await until(() => expect(byTestId(document.body, 'balance-template')).not.toBeNull())
    byTestId(document.body, 'balance-template')!.querySelector<HTMLElement>('.n-base-selection')!.click()
    const option = await vi.waitFor(() => {
      const o = [...document.querySelectorAll<HTMLElement>('.n-base-select-option')].find((x) => x.textContent === 'New API')
      if (!o) throw new Error('no option')
      return o
    })
    option.click()
    const field = (id: string) => byTestId(document.body, id)!.querySelector<HTMLInputElement>('input')!
    await until(() => expect(field('balance-url').value).toBe('http://127.0.0.1:9000/api/usage/token'))
    expect(field('balance-path').value).toBe('$data.total_available / 500000')
  })
  it('forgets a history and clears settings only once asked, naming the channel', async () => {
    const el = mountPage(BalancesPage)
    await until(() => expect(byTestId(el, 'balance-forget-relay:a')).not.toBeNull())
    expect(byTestId(el, 'balance-forget-custom:b')).toBeNull()  // no trend, nothing to forget
    byTestId(el, 'balance-forget-relay:a')!.click()
    await until(() => expect(byTestId(document.body, 'balance-forget-relay:a-question')?.textContent).toContain('删除「Relay A 的余额历史」？'))
    expect(bridge.call).not.toHaveBeenCalledWith('BalanceForgetHistory', 'relay:a')
    byTestId(document.body, 'balance-forget-relay:a-confirm')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('BalanceForgetHistory', 'relay:a'))

    byTestId(el, 'balance-config-relay:a')!.click()
    await until(() => expect(byTestId(document.body, 'balance-clear')).not.toBeNull())
    byTestId(document.body, 'balance-clear')!.click()
    await until(() => expect(byTestId(document.body, 'balance-clear-question')?.textContent).toContain('Relay A 的余额查询设置'))
    expect(bridge.call).not.toHaveBeenCalledWith('BalanceClearConfig', 'relay:a')
    byTestId(document.body, 'balance-clear-confirm')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('BalanceClearConfig', 'relay:a'))
    await until(() => expect(byTestId(document.body, 'balance-form')).toBeNull())
  })
})
