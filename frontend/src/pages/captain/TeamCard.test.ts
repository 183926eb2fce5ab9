import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { lang } from '../../i18n'
import { byTestId, mountPage, until } from '../testing'
import TeamCard from './TeamCard.vue'
import { fieldOf, teamFailureEn } from './team'

const saved = {
  name: '测试队', message: '周末也能用', reach: 'lan', publicUrl: '', paused: false, pauseReason: '', budgetUsd: 25,
  defaultMemberQuotaUsd: 2, defaultModels: ['m1', 'm2'], minBalanceCny: 5, minBalanceUsd: 1, keepAwake: false,
  publicRiskAckAt: '0001-01-01T00:00:00Z', createdAt: '2026-01-02T03:04:05Z', updatedAt: '2026-01-02T03:04:05Z',
}
let team: Record<string, unknown> | null = null

beforeEach(() => {
  lang.value = 'zh'
  team = null
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, arg: unknown) => {
    if (method === 'TeamOverview') return { team, budget: { grantedUsd: team?.budgetUsd ?? 0, remainingUsd: 20 } }
    if (method === 'TeamSave') {
      const s = arg as { name: string }
      if ([...s.name].length > 32) throw new Error('队名最多 32 个字。下一步:缩短队名后再保存')
      team = { ...saved, ...(arg as object) }
      return team
    }
    if (method === 'TeamSetPaused') {
      team = { ...team, paused: arg, pauseReason: arg ? 'manual' : '' }
      return null
    }
    return null
  })
})

const inputOf = (root: HTMLElement, id: string) => byTestId(root, id)!.querySelector('input, textarea') as HTMLInputElement
const type = (el: HTMLInputElement, v: string) => {
  el.value = v
  el.dispatchEvent(new Event('input'))
}

describe('the team card', () => {
  it('shows a refused name beside the name and keeps the form', async () => {
    const root = mountPage(TeamCard)
    await until(() => expect(bridge.call).toHaveBeenCalledWith('TeamOverview'))
    type(inputOf(root, 'team-name'), '队'.repeat(33))
    type(inputOf(root, 'team-message'), '周末也能用')
    byTestId(root, 'team-save')!.click()
    await until(() => expect(byTestId(root, 'team-name-error')?.textContent).toContain('队名最多 32 个字'))
    expect(byTestId(root, 'team-name-error')?.textContent).toContain('下一步：缩短队名后再保存')
    expect(inputOf(root, 'team-message').value).toBe('周末也能用')
    expect(inputOf(root, 'team-name').value).toBe('队'.repeat(33))
    lang.value = 'en'
    await until(() => expect(byTestId(root, 'team-name-error')?.textContent).toContain('A team name has at most 32 characters'))
  })

  it('loads the saved team and switches the pause', async () => {
    team = { ...saved }
    const root = mountPage(TeamCard)
    await until(() => expect(inputOf(root, 'team-name').value).toBe('测试队'))
    expect(inputOf(root, 'team-models').value).toBe('m1, m2')
    expect(byTestId(root, 'team-budget-remaining')?.textContent).toBe('20')
    ;(byTestId(root, 'team-pause') as HTMLElement).click()
    await until(() => expect(byTestId(root, 'team-pause-reason')?.getAttribute('data-reason')).toBe('manual'))
    expect(bridge.call).toHaveBeenCalledWith('TeamSetPaused', true)
  })

  it('places each refusal at its field', () => {
    expect(fieldOf('队名不能为空')).toBe('name')
    expect(fieldOf('金额必须是不小于 0 的数字')).toBe('amount')
    expect(fieldOf('团队资料包来源无效:资料包来源类型不认识')).toBe('pack')
    expect(fieldOf('官方中转(Kavra)还没开放')).toBe('reach')
    expect(fieldOf('设置已保存,但预算同步到队伍引擎失败:x')).toBe('general')
    expect(teamFailureEn('某个新问题', '稍后')).toEqual({ msg: '某个新问题', hint: '稍后' })
  })
})
