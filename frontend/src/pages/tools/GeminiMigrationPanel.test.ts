import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import GeminiMigrationPanel from './GeminiMigrationPanel.vue'

let days = 5
let planError = ''
const longProxy = 'http://p/' + 'x'.repeat(300)
const note = '需手工核对: proxy 值较长，可能是 PAC 脚本或复合配置，Antigravity 可能不支持'

beforeEach(() => {
  days = 5
  planError = ''
  bridge.call.mockReset()
  bridge.call.mockImplementation((method: string) => {
    switch (method) {
      case 'GetGeminiDeprecationStatus':
        return Promise.resolve({ isDeprecated: true, eolDate: '2026-06-18', daysRemaining: days, successorTool: 'antigravity' })
      case 'BuildGeminiMigrationPlan':
        if (planError) return Promise.reject(new Error(planError))
        return Promise.resolve({
          sourcePath: '/h/.gemini/settings.json',
          targetPath: '/h/ag/config.json',
          fields: [
            { geminiField: 'apiKey', antigravityField: 'apiKey', value: 'AIza****', needsManualReview: false },
            { geminiField: 'proxy', antigravityField: 'proxy', value: longProxy, needsManualReview: true, note },
          ],
          proposed: { apiKey: 'AIza****', model: {}, general: {}, proxy: longProxy },
        })
      case 'ApplyGeminiMigration':
        return Promise.resolve({ tool: 'gemini', success: true, message: 'Migration applied — antigravity config written to /h/ag/config.json' })
    }
    return Promise.reject(new Error(`unexpected ${method}`))
  })
})

const text = (root: HTMLElement, id: string) => byTestId(root, id)?.textContent ?? ''

describe('gemini migration panel', () => {
  it.each([
    [5, '还剩 5 天'],
    [0, '今天'],
    [-2, '已过 2 天'],
  ])('says how the end of life stands with %i days', async (d, want) => {
    days = d
    const root = mountPage(GeminiMigrationPanel)
    await until(() => expect(text(root, 'gemini-eol-banner')).toContain(want))
    expect(text(root, 'gemini-eol-banner')).toContain('2026-06-18')
    expect(text(root, 'gemini-eol-banner')).toContain('Antigravity')
  })

  it('previews the plan with the masked key and the review note, then applies it', async () => {
    const root = mountPage(GeminiMigrationPanel)
    await until(() => expect(byTestId(root, 'gemini-eol-banner')).not.toBeNull())
    expect((byTestId(root, 'gemini-migration-apply') as HTMLButtonElement).disabled).toBe(true)
    byTestId(root, 'gemini-migration-preview')!.click()
    await until(() => expect(byTestId(root, 'gemini-migration-plan')).not.toBeNull())
    expect(text(root, 'gemini-migration-target')).toBe('/h/ag/config.json')
    const key = byTestId(root, 'gemini-field-apiKey')!
    expect(text(key, 'gemini-field-value')).toBe('AIza****')
    expect(byTestId(key, 'gemini-field-review')).toBeNull()
    const proxy = byTestId(root, 'gemini-field-proxy')!
    expect(byTestId(proxy, 'gemini-field-review')).not.toBeNull()
    expect(proxy.textContent).toContain(note)

    byTestId(root, 'gemini-migration-apply')!.click()
    await until(() => expect(text(root, 'gemini-migration-result')).toContain('antigravity config written to /h/ag/config.json'))
    expect(bridge.call).toHaveBeenCalledWith('ApplyGeminiMigration')
  })

  it('shows why a plan could not be built and offers no apply', async () => {
    planError = 'failed to parse Gemini config /h/.gemini/settings.json: invalid character'
    const root = mountPage(GeminiMigrationPanel)
    byTestId(root, 'gemini-migration-preview')!.click()
    await until(() => expect(text(root, 'gemini-migration-error')).toContain('failed to parse Gemini config'))
    expect(byTestId(root, 'gemini-migration-plan')).toBeNull()
    expect((byTestId(root, 'gemini-migration-apply') as HTMLButtonElement).disabled).toBe(true)
  })
})
