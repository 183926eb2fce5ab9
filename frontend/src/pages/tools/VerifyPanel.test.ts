import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => {
  const listeners = new Map<string, (data: unknown) => void>()
  return {
    call: vi.fn(),
    on: vi.fn((event: string, fn: (data: unknown) => void) => {
      listeners.set(event, fn)
      return () => listeners.delete(event)
    }),
    listeners,
  }
})
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import VerifyPanel from './VerifyPanel.vue'

const step = (level: string, status: string, title: string, extra: object = {}) => ({ level, status, title, ...extra })

const failed = {
  success: false,
  toolId: 'claude',
  toolName: 'Claude Code',
  supported: true,
  steps: [
    step('launch', 'ok', '工具能启动'),
    step('credential', 'ok', '凭据有效'),
    step('model', 'fail', '验证预算不够,没有发请求'),
    step('content', 'skipped', '返回了内容'),
  ],
  failedLevel: 'model',
  code: 'budget_exceeded',
  title: '验证预算不够,没有发请求',
  reason: '按价目表估算,这个模型的一次请求就会超出验证预算。这不是故障,放宽一点预算再试即可。',
  action: { id: 'raiseBudget', label: '放宽预算再试' },
  spentUsd: 0,
  budgetUsd: 0.01,
  requests: 0,
  startedAt: '2026-12-15T19:00:00Z',
  durationMs: 5,
}
const passed = {
  ...failed,
  success: true,
  steps: ['launch', 'credential', 'model', 'content'].map((l) => step(l, 'ok', l)),
  failedLevel: undefined,
  code: undefined,
  title: undefined,
  reason: undefined,
  action: undefined,
  model: 'claude-haiku-4-5',
  spentUsd: 0.000134,
  budgetUsd: 0.05,
  requests: 1,
  startedAt: '2026-12-15T19:01:00Z',
}

beforeEach(() => {
  bridge.call.mockReset()
  bridge.listeners.clear()
})

describe('verify panel', () => {
  it('fills the steps from progress events and shows the failure with its next step', async () => {
    const history: unknown[] = []
    let finish: (v: unknown) => void = () => {}
    const budgets: number[] = []
    bridge.call.mockImplementation((method: string, id?: string, usd?: number) => {
      if (method === 'VerifyHistory') return Promise.resolve(history.slice())
      if (method === 'VerifyToolWithBudget') {
        expect(id).toBe('claude')
        budgets.push(usd ?? -1)
        return new Promise((resolve) => (finish = resolve))
      }
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(VerifyPanel)
    await until(() => expect(bridge.call).toHaveBeenCalledWith('VerifyHistory', 'claude'))
    byTestId(root, 'verify-start')?.click()
    await until(() => expect(byTestId(root, 'verify-cancel')).not.toBeNull())

    const progress = bridge.listeners.get('verify:progress')
    progress?.({ toolId: 'claude', step: step('launch', 'ok', '工具能启动', { detail: 'claude 2.1.347' }) })
    progress?.({ toolId: 'codex', step: step('credential', 'fail', 'other tool') })
    progress?.({ toolId: 'claude', step: step('credential', 'pending', '正在核对密钥…') })
    await until(() => expect(byTestId(root, 'verify-step-launch')?.dataset.status).toBe('ok'))
    expect(byTestId(root, 'verify-step-launch')?.textContent).toContain('claude 2.1.347')
    expect(byTestId(root, 'verify-step-credential')?.textContent).toContain('正在核对密钥')
    expect(byTestId(root, 'verify-step-credential')?.textContent).not.toContain('other tool')

    history.unshift(failed)
    finish(failed)
    await until(() => expect(byTestId(root, 'verify-failure')).not.toBeNull())
    expect(byTestId(root, 'verify-failure')?.textContent).toContain('验证预算不够')
    expect(byTestId(root, 'verify-reason')?.textContent).toContain('放宽一点预算')
    expect(byTestId(root, 'verify-spent')?.textContent).toContain('0.000000 / 0.01 USD · 0')
    expect(byTestId(root, 'verify-step-model')?.dataset.status).toBe('fail')

    // Raising the budget runs again with a larger cap, never above 0.1.
    byTestId(root, 'verify-action')?.click()
    await until(() => expect(budgets).toHaveLength(2))
    expect(budgets[0]).toBeCloseTo(0.01)
    expect(budgets[1]).toBeGreaterThan(0.01)
    expect(budgets[1]).toBeLessThanOrEqual(0.1)
    history.unshift(passed)
    finish(passed)
    await until(() => expect(byTestId(root, 'verify-spent')?.textContent).toContain('0.000134 / 0.05 USD · 1'))
    expect(byTestId(root, 'verify-failure')).toBeNull()
    await until(() => expect(root.querySelectorAll('[data-testid="verify-history-row"]')).toHaveLength(2))
    expect(root.querySelectorAll('[data-testid="verify-history-row"]')[0]?.textContent).toContain('claude-haiku-4-5')
  })

  it('cancels the running verification of the chosen tool', async () => {
    let finish: (v: unknown) => void = () => {}
    bridge.call.mockImplementation((method: string) => {
      if (method === 'VerifyHistory') return Promise.resolve([])
      if (method === 'VerifyToolWithBudget') return new Promise((resolve) => (finish = resolve))
      if (method === 'VerifyCancel') {
        finish({ ...failed, code: 'canceled', title: '已取消', reason: '验证被中止了,没有产生后续花费。', action: { id: 'retry', label: '重试' } })
        return Promise.resolve(true)
      }
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(VerifyPanel)
    byTestId(root, 'verify-start')?.click()
    await until(() => expect(byTestId(root, 'verify-cancel')).not.toBeNull())
    byTestId(root, 'verify-cancel')?.click()
    await until(() => expect(byTestId(root, 'verify-failure')?.textContent).toContain('已取消'))
    expect(bridge.call).toHaveBeenCalledWith('VerifyCancel', 'claude')
    expect(byTestId(root, 'verify-action')?.textContent).toContain('重试')
  })

  it('shows the last stored result of the chosen tool, an unsupported route and its advisories', async () => {
    const unsupported = {
      ...failed,
      toolId: 'codex',
      supported: false,
      steps: [
        step('launch', 'ok', '工具能启动'),
        ...['credential', 'model', 'content'].map((l) =>
          step(l, 'skipped', l, { code: 'verify_unsupported', reason: '用官方账号登录的工具暂时不能代测,可在终端里发一句话确认。' }),
        ),
      ],
      failedLevel: undefined,
      code: undefined,
      title: undefined,
      reason: undefined,
      action: undefined,
      secondaryAction: { id: 'reconnect', label: '重新接入' },
      advisories: [{ id: 'key_conflict', title: '环境变量里的密钥会盖过配置文件里的密钥', detail: '两处的密钥不同。' }],
    }
    bridge.call.mockImplementation((method: string, id?: string) => {
      if (method === 'VerifyHistory') return Promise.resolve(id === 'codex' ? [unsupported] : [])
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(VerifyPanel)
    await until(() => expect(bridge.call).toHaveBeenCalledWith('VerifyHistory', 'claude'))
    expect(byTestId(root, 'verify-unsupported')).toBeNull()
    // Choosing another tool shows its last stored result.
    const select = byTestId(root, 'verify-tool')
    select?.querySelector<HTMLElement>('.n-base-selection')?.click()
    await until(() => expect(document.querySelector('.n-base-select-option')).not.toBeNull())
    const codex = [...document.querySelectorAll<HTMLElement>('.n-base-select-option')].find((o) => o.textContent?.includes('Codex'))
    codex?.click()
    await until(() => expect(byTestId(root, 'verify-unsupported')?.textContent).toContain('用官方账号登录'))
    expect(byTestId(root, 'verify-secondary-action')?.textContent).toContain('重新接入')
    expect(byTestId(root, 'verify-advisory-key_conflict')?.textContent).toContain('两处的密钥不同')
    expect(byTestId(root, 'verify-failure')).toBeNull()
  })
})
