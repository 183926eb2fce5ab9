import { beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import UsagePage from './UsagePage.vue'


const mount = () => mountPage(UsagePage)

beforeEach(() => bridge.call.mockReset())

describe('usage page', () => {
  it('counts blocked requests apart, shows no row without a model and keeps itself up to date', async () => {
    let calls = 1
    const handlers = new Map<string, (d: unknown) => void>()
    bridge.on.mockImplementation(((event: string, fn: (d: unknown) => void) => {
      handlers.set(event, fn)
      return () => handlers.delete(event)
    }) as never)
    bridge.call.mockImplementation(async (method: string) => {
      switch (method) {
        case 'GetTodaySummary':
          return { date: '2026-03-02', totalCalls: calls, blocked: 2, tokensIn: 1, tokensOut: 1, costUSD: 0 }
        case 'GetModelSummaries':
          return [
            { model: '', totalCalls: 2, tokensIn: 0, tokensOut: 0, costUSD: 0 },
            { model: 'm-1', totalCalls: calls, tokensIn: 1, tokensOut: 1, costUSD: 0 },
          ]
        default:
          return null
      }
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'usage-today')!.textContent).toContain('今天 1 次请求'))
    expect(byTestId(el, 'usage-blocked')!.textContent).toContain('另有 2 次被拦截')
    expect(byTestId(el, 'usage-model-')).toBeNull()
    expect(el.querySelectorAll('.hrow')).toHaveLength(1)

    // A booked request in the activity meter's frame brings the new figures.
    calls = 2
    handlers.get('flow:tick')!({ events: [{ origin: 'gateway' }] })
    await until(() => expect(byTestId(el, 'usage-today')!.textContent).toContain('今天 2 次请求'))

    // Choosing the page's own navigation item again reads everything afresh.
    calls = 3
    const nav = document.createElement('div')
    nav.setAttribute('data-testid', 'nav')
    nav.innerHTML = '<div class="n-menu-item-content n-menu-item-content--selected"><span>用量</span></div>'
    document.body.append(nav)
    nav.querySelector('span')!.click()
    await until(() => expect(byTestId(el, 'usage-today')!.textContent).toContain('今天 3 次请求'))
    nav.remove()
  })

  it('left open with no event, shows a new request within 5 seconds', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    onTestFinished(() => {
      vi.useRealTimers()
    })
    let calls = 0
    bridge.call.mockImplementation(async (method: string) =>
      method === 'GetTodaySummary' ? { date: '2026-03-02', totalCalls: calls, tokensIn: 0, tokensOut: 0, costUSD: 0 } : null,
    )
    const el = mount()
    await until(() => expect(byTestId(el, 'usage-today')!.textContent).toContain('今天 0 次请求'))
    calls = 1
    vi.advanceTimersByTime(4999)
    expect(byTestId(el, 'usage-today')!.textContent).toContain('今天 0 次请求')
    vi.advanceTimersByTime(1)
    await until(() => expect(byTestId(el, 'usage-today')!.textContent).toContain('今天 1 次请求'))
  })

  it('shows today, models, budget walls, advice and the active window', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      switch (method) {
        case 'GetTodaySummary':
          return { date: '2026-03-02', totalCalls: 3, tokensIn: 100, tokensOut: 50, costUSD: 0.5 }
        case 'GetDaySummaries':
          return [{ date: '2026-03-02', totalCalls: 3, tokensIn: 100, tokensOut: 50, costUSD: 0.5 }]
        case 'GetModelSummaries':
          return [{ model: 'claude-x', totalCalls: 3, tokensIn: 100, tokensOut: 50, costUSD: 0.5 }]
        case 'BudgetGetStatus':
          return { amount: { windows: [{ kind: 'daily', limit: 1, used: 0.9, pct: 90, hit: false, warn: true }] } }
        case 'CostAdvice':
          return { findings: [{ kind: 'fine', title: '花得挺合理', detail: 'x', savingsUsd: 0 }] }
        case 'GetSubscriptionUsage':
          return {
            active: { start: 'a', end: 'b', totalTokens: 500 },
            history: null,
            projectedWindowTotal: 900,
            baselineP90Tokens: 1000,
            burnRateTokensPerMin: 1,
          }
        default:
          return null
      }
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'usage-sub-active')).not.toBeNull())
    expect(byTestId(el, 'usage-today')!.textContent).toContain('3')
    expect(byTestId(el, 'usage-model-claude-x')).not.toBeNull()
    expect(byTestId(el, 'budget-daily')!.textContent).toContain('$0.90 / $1.00')
    expect(byTestId(el, 'usage-advice')!.textContent).toContain('花得挺合理')
    expect(byTestId(el, 'usage-sub-active')!.textContent).toContain('900')
  })
  it('says what lifts a hit wall: midnight for the daily cap, a reset only for the session', async () => {
    bridge.call.mockImplementation(async (method: string) =>
      method === 'BudgetGetStatus'
        ? { enabled: true, dailyTokens: 100, sessionTokens: 50, dailyUsed: 100, sessionUsed: 50, dailyPct: 100, sessionPct: 100, hitDaily: true, hitSession: true }
        : null,
    )
    const el = mount()
    await until(() => expect(byTestId(el, 'budget-lift-tokens-daily')).not.toBeNull())
    expect(byTestId(el, 'budget-lift-tokens-daily')!.textContent).toContain('明天 0 点自动恢复')
    expect(byTestId(el, 'budget-lift-tokens-daily')!.textContent).not.toContain('清零')
    expect(byTestId(el, 'budget-lift-tokens-session')!.textContent).toContain('清零会话用量')
  })

  it('sets a daily budget in yuan and shows the wall with its label and currency', async () => {
    let cfg: Record<string, unknown> = { enabled: false, dailyTokens: 0, sessionTokens: 0, softWarnPct: 80 }
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      switch (method) {
        case 'BudgetGetConfig':
          return cfg
        case 'BudgetSetConfig':
          cfg = args[0] as Record<string, unknown>
          return null
        case 'BudgetGetStatus': {
          const limit = (cfg.amountDaily as number) ?? 0
          return {
            enabled: cfg.enabled,
            dailyTokens: 0,
            sessionTokens: 0,
            amount: { currency: cfg.amountCurrency === 'CNY' ? 'CNY' : 'USD', windows: [{ kind: 'daily', limit, used: 1.5, pct: limit ? 30 : 0, hit: false, warn: false }] },
          }
        }
        case 'PricingGetRules':
          return { rules: { custom: null, channelMultipliers: {}, displayCurrency: 'USD' } }
        default:
          return null
      }
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'usage-no-budget')).not.toBeNull())
    byTestId(el, 'budget-enabled')!.click()
    byTestId(el, 'budget-currency')!.querySelectorAll('input')[1]!.click()
    typeInto(el, 'budget-amount-daily', '5')
    byTestId(el, 'budget-amount-daily')!.querySelector('input')!.dispatchEvent(new Event('blur'))
    byTestId(el, 'budget-save')!.click()
    await until(() => expect(byTestId(el, 'budget-daily')).not.toBeNull())
    expect(cfg).toMatchObject({ enabled: true, amountDaily: 5, amountCurrency: 'CNY' })
    const wall = byTestId(el, 'budget-daily')!.textContent!
    expect(wall).toContain('今日: ¥1.50 / ¥5.00')
    expect(wall).not.toContain('daily')
    expect(wall).not.toContain('$')
  })

  it('adds a price rule of its own and saves it with the display currency', async () => {
    let rules: Record<string, unknown> = { custom: null, channelMultipliers: { relay: 0.5 }, displayCurrency: 'USD' }
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'PricingGetRules') return { rules, fx: { cnyPerUsd: 7 } }
      if (method === 'PricingSaveRules') {
        rules = args[0] as Record<string, unknown>
        return null
      }
      return null
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'pricing-add')).not.toBeNull())
    byTestId(el, 'pricing-add')!.click()
    await until(() => expect(byTestId(el, 'price-model-0')).not.toBeNull())
    typeInto(el, 'price-model-0', 'my-model')
    typeInto(el, 'price-in-0', '2')
    byTestId(el, 'price-in-0')!.querySelector('input')!.dispatchEvent(new Event('blur'))
    typeInto(el, 'price-out-0', '8')
    byTestId(el, 'price-out-0')!.querySelector('input')!.dispatchEvent(new Event('blur'))
    byTestId(el, 'pricing-currency')!.querySelectorAll('input')[1]!.click()
    byTestId(el, 'pricing-save')!.click()
    await until(() => expect(byTestId(el, 'pricing-note')).not.toBeNull())
    expect(rules).toEqual({
      custom: [{ model: 'my-model', inputPerMTok: 2, outputPerMTok: 8 }],
      channelMultipliers: { relay: 0.5 },
      displayCurrency: 'CNY',
    })
  })
})
