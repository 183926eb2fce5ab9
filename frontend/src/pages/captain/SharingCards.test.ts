import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { lang } from '../../i18n'
import { byTestId, mountPage, until } from '../testing'
import ChannelsCard from './ChannelsCard.vue'
import MembersCard from './MembersCard.vue'

const zero = '0001-01-01T00:00:00Z'
const team = { name: '测试队', publicRiskAckAt: zero }
const gate = (over: object) => ({
  testOk: true, latencyMs: 88, balance: { supported: false, ok: false, amount: 0, currency: '', checkedAt: zero },
  needsAck: false, belowThreshold: false, pass: true, checkedAt: '2026-05-01T12:00:00Z', ...over,
})
const shared = { id: 7, sourceId: 'custom:a', name: 'A', presetId: '', baseUrl: 'http://127.0.0.1:9/v1', engineChannelId: 3,
  models: ['m1'], balanceAcked: false, gate: gate({ needsAck: true, pass: false, reason: '这个厂商不支持查询余额。' }) }
let overview: Record<string, unknown> = {}

beforeEach(() => {
  lang.value = 'zh'
  overview = { team, channels: [shared], notices: ['价目提示'], links: [], spikeAlerts: [], funnel: null }
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string) => {
    switch (method) {
      case 'TeamOverview':
        return overview
      case 'TeamShareCandidates':
        return [
          { sourceId: 'custom:a', name: 'A', baseUrl: 'x', presetId: '', shareable: true, blockReason: '', balanceSupported: false, shared: true },
          { sourceId: 'custom:b', name: 'B', baseUrl: 'y', presetId: '', shareable: true, blockReason: '', balanceSupported: true, shared: false },
          { sourceId: 'relay:n', name: 'N', baseUrl: 'z', presetId: '', shareable: false, blockReason: '这个渠道没有填写 API key。', balanceSupported: false, shared: false },
        ]
      case 'TeamMembers':
        return [
          { id: 1, tokenId: 5, nickname: '阿甲', linkCode: 'c', firstIp: '', joinedAt: zero, lastSeenAt: zero, status: 'active',
            usedUsd: 0, remainUsd: 0, quotaUsd: 4, usageUnknown: true },
        ]
      case 'TeamPreviewDigest':
        return { title: '队伍周报「测试队」', body: '在册 1 人' }
      default:
        return null
    }
  })
})

describe('the shared-channel card', () => {
  it('shares one more channel beside the shared ones and offers the confirmation the gate asks for', async () => {
    const root = mountPage(ChannelsCard)
    await until(() => expect(root.querySelectorAll('[data-testid="candidate"]').length).toBe(3))
    const nokey = root.querySelector('[data-testid="candidate"][data-source="relay:n"]')!
    expect(nokey.querySelector('[data-testid="candidate-block"]')?.textContent).toContain('没有填写 API key')
    expect(byTestId(root, 'team-notices')?.textContent).toContain('价目提示')
    expect(byTestId(root, 'channel-reason')?.textContent).toContain('不支持查询余额')
    ;(root.querySelector('[data-testid="candidate"][data-source="custom:b"] [data-testid="candidate-share"]') as HTMLElement).click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('TeamSetSharedChannels', ['custom:a', 'custom:b']))
    byTestId(root, 'channel-ack')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('TeamAckChannelBalance', 7, true))
  })

  it('lists no channels before the team is saved', async () => {
    overview = { ...overview, team: null }
    const root = mountPage(ChannelsCard)
    await until(() => expect(byTestId(root, 'channels-no-team')).not.toBeNull())
    expect(bridge.call).not.toHaveBeenCalledWith('TeamShareCandidates')
  })
})

describe('the member card', () => {
  it('shows unreadable usage, lowers a quota from a spike alert and previews the digest', async () => {
    overview = { ...overview, spikeAlerts: [{ memberId: 1, nickname: '阿甲', deltaUsd: 3, quotaUsd: 4, suggestedQuotaUsd: 2.5, night: false,
      at: '2026-05-01T12:00:00Z', message: '队员「阿甲」用量突增' }] }
    const root = mountPage(MembersCard)
    await until(() => expect(byTestId(root, 'member-usage-unknown')?.textContent).toBe('用量暂不可读'))
    expect(byTestId(root, 'spike-alert')?.textContent).toContain('$2.50')
    byTestId(root, 'spike-lower')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('TeamSetMemberQuota', 1, 2.5))
    byTestId(root, 'digest-preview')!.click()
    await until(() => expect(byTestId(root, 'digest-title')?.textContent).toBe('队伍周报「测试队」'))
  })
})

describe('the English twins', () => {
  it('shows the block and gate reasons in English', async () => {
    lang.value = 'en'
    const root = mountPage(ChannelsCard)
    await until(() => expect(root.querySelector('[data-source="relay:n"] [data-testid="candidate-block"]')?.textContent).toContain('This channel has no API key'))
    expect(byTestId(root, 'channel-reason')?.textContent).toContain('This provider’s balance cannot be read')
    expect(byTestId(root, 'team-notices')?.textContent).toContain('价目提示') // no twin: the program's words
  })
})
