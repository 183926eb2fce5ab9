import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import UsagePage from './UsagePage.vue'


const mount = () => mountPage(UsagePage)

beforeEach(() => bridge.call.mockReset())

describe('usage page', () => {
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
})
