import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { lang } from '../../i18n'
import { byTestId, mountPage, until } from '../testing'
import SharingCard from './SharingCard.vue'

const zero = '0001-01-01T00:00:00Z'
const failing = { id: 7, name: 'A', gate: { pass: false, reason: '这个厂商不支持查询余额。下一步:确认账号里有余额后点「我确认有余额」。' } }
const passing = { id: 8, name: 'B', gate: { pass: true } }
const base = {
  team: { name: '测试队', paused: false, pauseReason: '' }, sharing: false,
  door: { running: false, addr: '', port: 19290, urls: ['http://127.0.0.1:19290'] },
  budget: { grantedUsd: 10, remainingUsd: 7.5 }, gate: { pass: false, channels: [failing, passing] }, members: 2,
  links: [{ revoked: false, expiresAt: zero, maxJoins: 0, joins: 0 }, { revoked: true, expiresAt: zero, maxJoins: 0, joins: 0 }],
  notices: null, spikeAlerts: [], funnel: { since: zero, joinViews: 4, downloads: 1, imports: 0, joins: 2, captainCreates: 1 },
}
let overview: Record<string, unknown>
let startAnswer: () => unknown

beforeEach(() => {
  lang.value = 'zh'
  overview = { ...base }
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string) => {
    if (method === 'TeamOverview') return overview
    if (method === 'TeamStartSharing') return startAnswer()
    return null
  })
})

describe('the sharing card', () => {
  it('shows the gate refusal with each failing channel, leaving sharing off', async () => {
    startAnswer = () => { throw new Error('TeamStartSharing: 余额门未通过,不能开始分享:「A」这个厂商不支持查询余额。') }
    const root = mountPage(SharingCard)
    await until(() => expect(byTestId(root, 'overview-members')?.textContent).toBe('2'))
    expect(byTestId(root, 'overview-remaining')?.textContent).toBe('$7.50')
    expect(byTestId(root, 'overview-links')?.textContent).toBe('1')
    expect(byTestId(root, 'overview-funnel')?.textContent).toContain('领取 2')
    byTestId(root, 'sharing-switch')!.click()
    await until(() => expect(byTestId(root, 'sharing-problem')?.textContent).toBe('余额门未通过,不能开始分享:「A」这个厂商不支持查询余额。'))
    const rows = root.querySelectorAll('[data-testid="sharing-gate-channel"]')
    expect(rows.length).toBe(1)
    expect(rows[0]!.textContent).toContain('A')
    expect(byTestId(root, 'sharing-state')?.dataset.on).toBe('false')
  })

  it('shows the door once sharing is on, and English twins', async () => {
    const on = { ...base, sharing: true, door: { ...base.door, running: true, addr: '127.0.0.1:19290' } }
    startAnswer = () => { overview = on; return on }
    const root = mountPage(SharingCard)
    await until(() => expect(byTestId(root, 'overview-members')?.textContent).toBe('2'))
    byTestId(root, 'sharing-switch')!.click()
    await until(() => expect(byTestId(root, 'door-addr')?.textContent).toBe('127.0.0.1:19290'))
    expect(byTestId(root, 'sharing-state')?.dataset.on).toBe('true')
    expect(byTestId(root, 'door-urls')?.textContent).toContain('http://127.0.0.1:19290')

    lang.value = 'en'
    overview = { ...on, sharing: false, door: { ...base.door, lastError: '前门端口 19290 被其他程序占用或无权监听,队员暂时连不上。' } }
    const again = mountPage(SharingCard)
    await until(() => expect(byTestId(again, 'door-error')?.textContent).toContain('Another program holds front-door port 19290'))
  })
})
