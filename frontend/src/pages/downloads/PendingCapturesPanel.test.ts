import { describe, expect, it, vi } from 'vitest'
import { h } from 'vue'

vi.mock('../../bridge', () => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))

import { byTestId, mountPage, until } from '../testing'
import PendingCapturesPanel from './PendingCapturesPanel.vue'
import type { EngineLink } from './engine'
import { pendingChanged } from './capture'

// The engine's line as the panel uses it: calls answered from a list, events pushed by the test.
function fakeLink(items: { transactionId: string; url: string; fileName: string; referrer: string; createdAt: string }[]) {
  const listeners = new Set<(e: Record<string, unknown>) => void>()
  const calls: [string, unknown][] = []
  const link = {
    connected: true,
    calls,
    push: (e: Record<string, unknown>) => listeners.forEach((fn) => fn(e)),
    onEvent: (fn: (e: Record<string, unknown>) => void) => {
      listeners.add(fn)
      return () => listeners.delete(fn)
    },
    call: async (method: string, params?: { transactionIds: string[] }) => {
      calls.push([method, params])
      if (method === 'agent.capture.list') return items.map((i) => ({ ...i }))
      const ids = params!.transactionIds
      for (const id of ids) items.splice(items.findIndex((i) => i.transactionId === id), 1)
      return method === 'agent.capture.confirm' ? { taskIds: ids.map((i) => 'task-' + i), failed: [] } : { rejected: ids.length }
    },
  }
  return link
}

describe('links waiting for the OK', () => {
  it('tells the engine event that changes the list', () => {
    expect(pendingChanged({ service: 'agent', event: { type: 'pendingCapturesChanged', data: [] } })).toBe(true)
    expect(pendingChanged({ service: 'daemon', event: { type: 'pendingCapturesChanged' } })).toBe(false)
    expect(pendingChanged({ service: 'agent', event: { type: 'daemon' } })).toBe(false)
  })

  it('confirms one, rejects the rest, and follows the engine\'s announcements', async () => {
    const items = [
      { transactionId: 'a', url: 'https://x/a.zip', fileName: '', referrer: 'https://page.example/', createdAt: 't' },
      { transactionId: 'b', url: 'https://x/b.zip', fileName: 'b.zip', referrer: '', createdAt: 't' },
      { transactionId: 'c', url: 'https://x/c.zip', fileName: '', referrer: '', createdAt: 't' },
    ]
    const link = fakeLink(items)
    const root = mountPage({ render: () => h(PendingCapturesPanel, { link: link as unknown as EngineLink, running: true }) })
    await until(() => expect(root.querySelectorAll('[data-testid="dl-pending-item"]').length).toBe(3))
    expect(root.textContent).toContain('https://page.example/')
    ;(root.querySelector('[data-url="https://x/b.zip"] [data-testid="dl-pending-confirm"]') as HTMLElement).click()
    await until(() => expect(root.querySelectorAll('[data-testid="dl-pending-item"]').length).toBe(2))
    expect(link.calls).toContainEqual(['agent.capture.confirm', { transactionIds: ['b'] }])

    // A capture that arrives elsewhere shows once the engine announces it.
    items.push({ transactionId: 'd', url: 'https://x/d.zip', fileName: '', referrer: '', createdAt: 't' })
    link.push({ service: 'agent', event: { type: 'pendingCapturesChanged', data: [] } })
    await until(() => expect(root.querySelectorAll('[data-testid="dl-pending-item"]').length).toBe(3))
    byTestId(root, 'dl-pending-reject-all')!.click()
    await until(() => expect(byTestId(root, 'dl-pending-empty')).toBeTruthy())
    expect(link.calls).toContainEqual(['agent.capture.reject', { transactionIds: ['a', 'c', 'd'] }])
  })
})
