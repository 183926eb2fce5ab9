import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import InsightsPage from './InsightsPage.vue'

const zero = { interrupts: 0, toolRejects: 0, toolErrors: 0, corrections: 0, prompts: 0, turns: 0, toolCalls: 0, sessions: 0 }

function days() {
  return Array.from({ length: 14 }, (_, i) => ({
    ...zero,
    date: `2026-03-${String(i + 1).padStart(2, '0')}`,
    ...(i === 13 ? { interrupts: 2, toolRejects: 1, toolErrors: 1, corrections: 4 } : {}),
  }))
}

function onView(lang: string) {
  return {
    enabled: true,
    supported: true,
    supportedTools: ['claude'],
    unsupportedTools: [],
    hooksInstalled: false,
    days: days(),
    trend: {
      current: zero,
      previous: zero,
      metrics: [
        { key: 'interrupt_rate', current: 0.1, previous: 0.2, lower: true },
        { key: 'reject_rate', current: 0.3, previous: 0.2, lower: true },
        { key: 'tool_error_rate', current: null, previous: 0.2, lower: true },
        { key: 'correction_rate', current: 0.5, previous: 0.5, lower: true },
        { key: 'turns_per_session', current: 8, previous: 4, lower: false },
        { key: 'tools_per_turn', current: 1, previous: 2, lower: false },
      ],
    },
    lang,
  }
}

let on = false
let refuse = ''

beforeEach(() => {
  on = false
  refuse = ''
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'InsightWeek':
        return on
          ? onView(args[0] as string)
          : { enabled: false, supported: false, supportedTools: [], unsupportedTools: [], hooksInstalled: false, days: [], trend: { current: zero, previous: zero, metrics: [] }, lang: args[0] }
      case 'InsightSetConfig':
        if (refuse) throw new Error(refuse)
        on = args[0] as boolean
        return null
      default:
        return null
    }
  })
})

describe('Insights page', () => {
  it('turns the insights on and shows 14 stacked bars and the week-on-week trend', async () => {
    const el = mountPage(InsightsPage)
    await until(() => expect(byTestId(el, 'insights-off')).not.toBeNull())
    expect(byTestId(el, 'insights-bars')).toBeNull()
    ;(byTestId(el, 'insights-switch') as HTMLElement).click()
    await until(() => expect(el.querySelectorAll('[data-testid="insights-bar"]').length).toBe(14))
    expect(bridge.call).toHaveBeenCalledWith('InsightSetConfig', true)
    const last = el.querySelectorAll('[data-testid="insights-bar"]')[13] as HTMLElement
    expect(last.dataset.date).toBe('2026-03-14')
    // The tallest day fills the chart; its segments split by kind.
    expect((last.querySelector('[data-series="corrections"]') as HTMLElement).style.height).toBe('50%')
    expect((last.querySelector('[data-series="interrupts"]') as HTMLElement).style.height).toBe('25%')
    const trend = (key: string) => (el.querySelector(`[data-metric="${key}"] [data-trend]`) as HTMLElement).dataset.trend
    expect(trend('interrupt_rate')).toBe('better')
    expect(trend('reject_rate')).toBe('worse')
    expect(trend('tool_error_rate')).toBe('none')
    expect(trend('correction_rate')).toBe('same')
    expect(trend('turns_per_session')).toBe('better')
    expect(trend('tools_per_turn')).toBe('worse')
    expect(byTestId(el, 'insights-metrics')!.textContent).toContain('10.0%')
    expect(byTestId(el, 'insights-no-hooks')).not.toBeNull()
  })

  it('follows the page language, asking again in it, with no picker of its own', async () => {
    on = true
    const { lang } = await import('../i18n')
    const el = mountPage(InsightsPage)
    await until(() => expect(byTestId(el, 'insights-metrics')).not.toBeNull())
    expect(byTestId(el, 'insights-lang')).toBeNull()
    expect(bridge.call).toHaveBeenCalledWith('InsightWeek', 'zh')
    lang.value = 'en'
    await until(() => expect(byTestId(el, 'insights-metrics')!.textContent).toContain('Interrupt rate'))
    expect(bridge.call).toHaveBeenCalledWith('InsightWeek', 'en')
    lang.value = 'zh'
  })

  it('shows the refusal and leaves the switch off', async () => {
    refuse = '白标版本不能开启干预指标,请使用个人版,或联系你的经销商 / the intervention metrics cannot be enabled in a white-label build'
    const el = mountPage(InsightsPage)
    await until(() => expect(byTestId(el, 'insights-off')).not.toBeNull())
    ;(byTestId(el, 'insights-switch') as HTMLElement).click()
    await until(() => expect(byTestId(el, 'insights-error')!.textContent).toContain('白标版本不能开启干预指标'))
    expect(byTestId(el, 'insights-switch')!.getAttribute('aria-checked')).toBe('false')
    expect(byTestId(el, 'insights-bars')).toBeNull()
  })
})
