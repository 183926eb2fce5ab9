import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from '../testing'
import PromotePanel from './PromotePanel.vue'

const hubInfo = {
  aff_code: 'ANA7',
  share_link: 'https://kavra.ai/deck?ref=ANA7',
  gateway_url: '',
  total_referrals: 4,
  total_earned: 12.5,
  pending_earned: 1.5,
  stats_unavailable: false,
  currency: 'USD',
  needs_login: false,
}
const answers: Record<string, (...args: unknown[]) => unknown> = {}

beforeEach(() => {
  for (const k of Object.keys(answers)) delete answers[k]
  answers.PromoterGetInfo = () => hubInfo
  answers.PromoterGetHistory = () => []
  answers.PromoterReferrerStatus = () => ({ eligible: false, reason: 'signed_out', days_left: 0 })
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

describe('PromotePanel', () => {
  it('shows the code and figures with their currency and copies the share link', async () => {
    const writes: string[] = []
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t: string) => void writes.push(t) }, configurable: true })
    const el = mountPage(PromotePanel)
    await until(() => expect(byTestId(el, 'promote-code')?.textContent).toBe('ANA7'))
    expect(byTestId(el, 'promote-referrals')?.textContent).toBe('4')
    expect(byTestId(el, 'promote-earned')?.textContent).toBe('12.50 USD')
    expect(byTestId(el, 'promote-pending')?.textContent).toContain('1.50 USD')
    expect(byTestId(el, 'promote-history')).toBeNull()
    expect(byTestId(el, 'promote-referrer')).toBeNull()
    byTestId(el, 'promote-copy')!.click()
    await until(() => expect(byTestId(el, 'promote-copied')?.textContent).toContain('已复制'))
    expect(writes).toEqual(['https://kavra.ai/deck?ref=ANA7'])
  })

  it('asks to sign in, and says when the figures could not be read', async () => {
    answers.PromoterGetInfo = () => ({ ...hubInfo, aff_code: '', share_link: '', currency: '', needs_login: true, stats_unavailable: true })
    const el = mountPage(PromotePanel)
    await until(() => expect(byTestId(el, 'promote-needs-login')).not.toBeNull())
    expect(byTestId(el, 'promote-code')).toBeNull()

    answers.PromoterGetInfo = () => ({ ...hubInfo, total_referrals: 0, total_earned: 0, pending_earned: 0, stats_unavailable: true })
    byTestId(el, 'promote-refresh')!.click()
    await until(() => expect(byTestId(el, 'promote-stats-unavailable')).not.toBeNull())
    expect(byTestId(el, 'promote-code')?.textContent).toBe('ANA7')
    expect(byTestId(el, 'promote-referrals')).toBeNull()
  })

  it('draws the earnings history', async () => {
    answers.PromoterGetHistory = () => [
      { timestamp: '2026-01-01T00:00:00Z', total_earned: 1, delta: 1 },
      { timestamp: '2026-01-02T00:00:00Z', total_earned: 3, delta: 2 },
      { timestamp: '2026-01-03T00:00:00Z', total_earned: 2, delta: -1 },
    ]
    const el = mountPage(PromotePanel)
    await until(() => expect(byTestId(el, 'promote-history')).not.toBeNull())
    const points = byTestId(el, 'promote-history')!.querySelector('polyline')!.getAttribute('points')!.split(' ')
    expect(points).toHaveLength(3)
    // The highest total is at the top of the box.
    expect(points[1]).toBe('120.0,2.0')
  })

  it('binds a referrer while eligible and words the refusals', async () => {
    answers.PromoterReferrerStatus = () => ({ eligible: true, reason: '', days_left: 5 })
    const replies = [{ bound: false, reason: 'self' }, { bound: true, reason: '' }]
    answers.PromoterBindReferrer = () => replies.shift()
    const el = mountPage(PromotePanel)
    await until(() => expect(byTestId(el, 'promote-referrer-days')?.textContent).toContain('5'))
    typeInto(el, 'promote-referrer-code', 'ANA7')
    await until(() => expect(byTestId(el, 'promote-referrer-bind')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'promote-referrer-bind')!.click()
    await until(() => expect(byTestId(el, 'promote-referrer-note')?.textContent).toContain('不能填写自己的邀请码'))
    answers.PromoterReferrerStatus = () => ({ eligible: false, reason: 'already_set', days_left: 0 })
    byTestId(el, 'promote-referrer-bind')!.click()
    await until(() => expect(byTestId(el, 'promote-referrer-note')?.textContent).toContain('已填写邀请人'))
    expect(byTestId(el, 'promote-referrer')).toBeNull()
    expect(bridge.call.mock.calls.filter((c) => c[0] === 'PromoterBindReferrer')[0]).toEqual(['PromoterBindReferrer', 'ANA7'])
  })
})
