import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from '../testing'
import BillingPanel from './BillingPanel.vue'

const answers: Record<string, (...args: unknown[]) => unknown> = {}

function reply(method: string, fn: (...args: unknown[]) => unknown) {
  answers[method] = fn
}

beforeEach(() => {
  for (const k of Object.keys(answers)) delete answers[k]
  reply('BillingGetQuotaSummary', () => ({ quota: 1000, used_quota: 250, remaining_quota: 750, daily_quota: 100, daily_used: 5, username: 'ana' }))
  reply('BillingGetPlans', () => [{ code: 'pro', name: 'Pro', currency: '', duration: '30 天', price: 29.9, daily_quota: 0, total_quota: 0, features: null }])
  reply('BillingGetSubscriptions', () => [{ id: 11, plan_code: 'pro', plan_name: '', status: 'active', expires_at: '2030-01-01', auto_renew: true, daily_quota: 0, total_quota: 0 }])
  reply('BillingGetWallet', () => ({ balance: 8.5, frozen: 0, credits_cents: 0, discount_rate: 0, discount_tier: '' }))
  reply('BillingGetTopUpInfo', () => ({ pay_methods: [{ alipay: '支付宝' }, { wechat: '微信' }], amount_options: [10, 50], min_topup: 10, discount: 1 }))
  reply('GetRecommendedConfig', (tool) => (tool === 'claude' ? { model: 'claude-haiku-4-5' } : null))
  reply('FetchCloudPresets', () => [{ id: 'p1', tool: 'claude', name: 'Fast start', description: '', category: '', config_json: {}, is_official: true }])
  bridge.call.mockReset()
  bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
    const fn = answers[method]
    try {
      return Promise.resolve(fn ? fn(...args) : null)
    } catch (e) {
      return Promise.reject(e)
    }
  })
})

const mount = (signedIn: boolean) => mountPage(defineComponent({ render: () => h(BillingPanel, { signedIn }) }))
const called = (method: string) => bridge.call.mock.calls.filter((c) => c[0] === method)

describe('BillingPanel', () => {
  it('shows the quota, the recommended models and the hub presets', async () => {
    const el = mount(false)
    await until(() => expect(byTestId(el, 'billing-remaining')?.textContent).toBe('750'))
    await until(() => expect(byTestId(el, 'billing-rec-claude')?.textContent).toContain('claude-haiku-4-5'))
    expect(byTestId(el, 'billing-rec-opencode')).toBeNull()
    expect(byTestId(el, 'billing-rec-codex')?.textContent).toContain('—')
    await until(() => expect(byTestId(el, 'billing-preset-p1')?.textContent).toContain('Fast start'))
    // Without a sign-in the platform is not asked.
    expect(byTestId(el, 'billing-platform')).toBeNull()
    expect(called('BillingGetPlans')).toHaveLength(0)
  })

  it('opens the hub account top-up page through the back-end', async () => {
    reply('BillingGetIdentityOverview', () => ({ topup_url: 'https://pay.test/top' }))
    const el = mount(false)
    await until(() => expect(byTestId(el, 'billing-open-topup')).not.toBeNull())
    byTestId(el, 'billing-open-topup')!.click()
    await until(() => expect(called('BillingOpenTopup')).toHaveLength(1))
    expect(called('BillingOpenTopup')[0]).toEqual(['BillingOpenTopup', 'https://pay.test/top'])
    expect(called('BillingGetIdentityOverview')[0]).toEqual(['BillingGetIdentityOverview', ''])
  })

  it('shows why the quota cannot be read', async () => {
    reply('BillingGetQuotaSummary', () => {
      throw new Error('API endpoint not configured')
    })
    const el = mount(false)
    await until(() => expect(byTestId(el, 'billing-quota-error')?.textContent).toContain('API endpoint not configured'))
  })

  it('redeems a code and reloads the quota', async () => {
    reply('BillingRedeemCode', () => 300)
    const el = mount(false)
    await until(() => expect(byTestId(el, 'billing-remaining')).not.toBeNull())
    typeInto(el, 'billing-code', '  CODE-9 ')
    await until(() => expect((byTestId(el, 'billing-redeem') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'billing-redeem')!.click()
    await until(() => expect(byTestId(el, 'billing-redeem-note')?.textContent).toContain('300'))
    expect(called('BillingRedeemCode')[0]).toEqual(['BillingRedeemCode', 'CODE-9'])
    expect(called('BillingGetQuotaSummary').length).toBe(2)
  })

  it('subscribes with the chosen payment method and opens the payment page', async () => {
    reply('BillingSubscribe', () => ({ trade_no: 'o1', payment_url: 'https://pay.test/o1', message: '' }))
    const el = mount(true)
    await until(() => expect(byTestId(el, 'billing-method-wechat')).not.toBeNull())
    byTestId(el, 'billing-method-wechat')!.click()
    byTestId(el, 'billing-subscribe-pro')!.click()
    await until(() => expect(called('BillingOpenPaymentURL')).toHaveLength(1))
    expect(called('BillingSubscribe')[0]).toEqual(['BillingSubscribe', 'pro', 'wechat'])
    expect(called('BillingOpenPaymentURL')[0]).toEqual(['BillingOpenPaymentURL', 'https://pay.test/o1'])
    await until(() => expect(byTestId(el, 'billing-pay-note')).not.toBeNull())
  })

  it('tops up an offered amount with the first method by default', async () => {
    reply('BillingCreateTopUp', () => ({ trade_no: 't1', payment_url: 'https://pay.test/t1', message: '' }))
    const el = mount(true)
    await until(() => expect(byTestId(el, 'billing-amount-50')).not.toBeNull())
    expect(byTestId(el, 'billing-wallet')?.textContent).toContain('8.50')
    expect((byTestId(el, 'billing-topup') as HTMLButtonElement).disabled).toBe(true)
    byTestId(el, 'billing-amount-50')!.click()
    await until(() => expect((byTestId(el, 'billing-topup') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'billing-topup')!.click()
    await until(() => expect(called('BillingOpenPaymentURL')).toHaveLength(1))
    expect(called('BillingCreateTopUp')[0]).toEqual(['BillingCreateTopUp', 50, 'alipay'])
  })

  it('cancels a subscription and shows a refusal', async () => {
    reply('BillingCancelSubscription', () => {
      throw new Error('未找到 ID 为 11 的订阅，无法取消')
    })
    const el = mount(true)
    await until(() => expect(byTestId(el, 'billing-cancel-11')).not.toBeNull())
    byTestId(el, 'billing-cancel-11')!.click()
    await until(() => expect(byTestId(el, 'billing-platform-error')?.textContent).toContain('未找到 ID 为 11 的订阅'))
    expect(called('BillingCancelSubscription')[0]).toEqual(['BillingCancelSubscription', 11])
  })
})
