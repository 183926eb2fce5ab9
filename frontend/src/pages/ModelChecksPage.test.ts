import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => {
  const listeners = new Map<string, (data: unknown) => void>()
  return {
    listeners,
    call: vi.fn(),
    on: vi.fn((event: string, fn: (data: unknown) => void) => {
      listeners.set(event, fn)
      return () => listeners.delete(event)
    }),
  }
})
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import ModelChecksPage from './ModelChecksPage.vue'


const health = (id: string, status: string, models: string[] = []) => ({
  providerId: id,
  providerName: id.toUpperCase(),
  status,
  latencyMs: 12,
  models,
  testedAt: '2026-10-01T08:00:00Z',
})
const verdict = (id: string, requested: string, reported: string, v: string) => ({
  providerId: id,
  providerName: id,
  requestedModel: requested,
  reportedModel: reported,
  verdict: v,
  latencyMs: 5,
  testedAt: '2026-10-01T08:00:00Z',
})

const mount = () => mountPage(ModelChecksPage)

beforeEach(() => {
  bridge.call.mockReset()
  bridge.listeners.clear()
})

describe('model checks page', () => {
  it('shows the last runs, then a new health run as its results arrive', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'GetLastHealthCheckResults') return [health('relay:old', 'ok', ['a'])]
      if (method === 'GetLastModelAuthResults') return [verdict('relay:old', 'gpt-4', 'gpt-4o-mini', 'mismatch')]
      return null
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'model-health-relay:old')).not.toBeNull())
    expect(byTestId(el, 'model-auth-mismatches')?.textContent).toContain('1')

    byTestId(el, 'model-health-run')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('RunModelHealthCheck', true))
    expect(byTestId(el, 'model-health-relay:old')).toBeNull()
    bridge.listeners.get('model:test:progress')!(health('relay:r1', 'auth'))
    await until(() => expect(byTestId(el, 'model-health-relay:r1')?.textContent).toContain('Key 被拒'))
    bridge.listeners.get('model:test:done')!([health('relay:r1', 'auth'), health('custom:c', 'ok', ['m1', 'm2'])])
    await until(() => expect(byTestId(el, 'model-health-summary')?.textContent).toBe('1/2'))
  })

  it('reports a run that cannot start', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'RunModelHealthCheck') throw new Error('model tester not initialized')
      return []
    })
    const el = mount()
    ;(byTestId(el, 'model-checks-custom')!.querySelector('input') ?? byTestId(el, 'model-checks-custom')!).click()
    byTestId(el, 'model-health-run')!.click()
    await until(() => expect(byTestId(el, 'model-checks-error')?.querySelector('[data-testid="error-text"]')?.textContent).toMatch(/没能准备好/))
    expect(byTestId(el, 'error-details')?.textContent).toContain('model tester not initialized')
    expect(bridge.call).toHaveBeenCalledWith('RunModelHealthCheck', false)
  })
})
