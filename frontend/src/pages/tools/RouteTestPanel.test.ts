import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import RouteTestPanel from './RouteTestPanel.vue'

const calibrated = {
  success: true,
  reason: 'ok',
  message: '已实测可用:Quarn 主模型 claude-sonnet-4-5',
  baseUrl: 'http://127.0.0.1:9/v1',
  tiers: {
    main: 'claude-sonnet-4-5',
    sonnet: 'claude-sonnet-4-5',
    opus: 'claude-sonnet-4-5',
    haiku: 'claude-haiku-4-5',
    subagent: 'claude-sonnet-4-5',
    fable: 'claude-sonnet-4-5',
  },
  probes: [
    { model: 'claude-sonnet-4-5', status: 'ok', http: 200, latencyMs: 41 },
    { model: 'claude-opus-4-5', status: 'no_channel', http: 404, detail: 'no channel for model', latencyMs: 7 },
  ],
  claudeAvailable: true,
  changed: true,
  compat: ['CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS=1'],
  shell: 'powershell',
}
const notCalibrated = { available: false, current: '', savingPct: 0, reason: 'not_calibrated', message: '尚未校准 Quarn 线路' }
const cheaper = {
  available: true,
  current: 'claude-sonnet-4-5',
  suggested: 'claude-haiku-4-5',
  savingPct: 66.7,
  reason: 'ok',
  message: '子 agent 从 claude-sonnet-4-5 切到 claude-haiku-4-5,输出单价约降 67%(估算)',
}
const cheapest = { available: false, current: 'claude-haiku-4-5', savingPct: 0, reason: 'already_cheapest', message: '子 agent 已在用实测可用档位中最便宜的模型' }

beforeEach(() => {
  bridge.call.mockReset()
})

describe('route test panel', () => {
  it('runs, shows probes, tiers and toggles, then applies the cheaper subagent model', async () => {
    let suggestion: unknown = notCalibrated
    bridge.call.mockImplementation((method: string, model?: string) => {
      if (method === 'SuggestCheaperSubagentModel') return Promise.resolve(suggestion)
      if (method === 'CalibrateClaudeCode') {
        suggestion = cheaper
        return Promise.resolve(calibrated)
      }
      if (method === 'ApplySubagentModel') {
        expect(model).toBe('claude-haiku-4-5')
        suggestion = cheapest
        return Promise.resolve(null)
      }
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(RouteTestPanel)
    await until(() => expect(byTestId(root, 'route-test-suggestion')?.textContent).toContain('尚未校准'))
    expect(byTestId(root, 'route-test-apply')).toBeNull()

    byTestId(root, 'route-test-run')?.click()
    await until(() => expect(byTestId(root, 'route-test-message')?.textContent).toContain('主模型 claude-sonnet-4-5'))
    const opus = byTestId(root, 'route-test-probe-1')?.textContent ?? ''
    for (const part of ['claude-opus-4-5', '404', '7 ms', 'no channel for model']) expect(opus).toContain(part)
    expect(byTestId(root, 'route-test-tier-haiku')?.textContent).toContain('claude-haiku-4-5')
    expect(byTestId(root, 'route-test-tier-fable')?.textContent).toContain('claude-sonnet-4-5')
    expect(byTestId(root, 'route-test-compat')?.textContent).toContain('CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS=1')
    expect(byTestId(root, 'route-test-compat')?.textContent).toContain('powershell')
    await until(() => expect(byTestId(root, 'route-test-saving')?.textContent).toContain('66.7%'))

    byTestId(root, 'route-test-apply')?.click()
    await until(() => expect(byTestId(root, 'route-test-notice')?.textContent).toContain('claude-haiku-4-5'))
    await until(() => expect(byTestId(root, 'route-test-suggestion')?.textContent).toContain('最便宜'))
    expect(byTestId(root, 'route-test-apply')).toBeNull()
    expect(bridge.call).toHaveBeenCalledWith('ApplySubagentModel', 'claude-haiku-4-5')
  })

  it('shows a failed run without tiers, and a refused switch', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'SuggestCheaperSubagentModel') return Promise.resolve(cheaper)
      if (method === 'CalibrateClaudeCode')
        return Promise.resolve({
          ...calibrated,
          success: false,
          reason: 'auth',
          message: '网关拒绝了当前密钥(401),请重新登录或重新填写密钥',
          tiers: { main: '', sonnet: '', opus: '', haiku: '', subagent: '', fable: '' },
          probes: [{ model: 'claude-sonnet-4-5', status: 'auth', http: 401, detail: 'bad key', latencyMs: 3 }],
          changed: false,
          compat: [],
          shell: undefined,
        })
      return Promise.reject(new Error('"claude-haiku-4-5" 不是已实测可用的档位模型,请先运行线路实测'))
    })
    const root = mountPage(RouteTestPanel)
    byTestId(root, 'route-test-run')?.click()
    await until(() => expect(byTestId(root, 'route-test-message')?.textContent).toContain('401'))
    expect(byTestId(root, 'route-test-probe-0')?.textContent).toContain('bad key')
    expect(byTestId(root, 'route-test-tiers')).toBeNull()
    expect(byTestId(root, 'route-test-compat')).toBeNull()

    await until(() => expect(byTestId(root, 'route-test-apply')).not.toBeNull())
    byTestId(root, 'route-test-apply')?.click()
    await until(() => expect(byTestId(root, 'route-test-error')?.textContent).toContain('不是已实测可用的档位模型'))
  })
})
