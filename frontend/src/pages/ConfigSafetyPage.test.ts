import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { clickConfirmed } from './testing'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))

vi.mock('../bridge', () => bridge)

const mounted: Array<{ unmount(): void; el: HTMLElement }> = []

async function mountPage(): Promise<HTMLElement> {
  vi.resetModules()
  const { createApp } = await import('vue')
  const { default: Page } = await import('./ConfigSafetyPage.vue')
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(Page)
  app.mount(el)
  mounted.push({ unmount: () => app.unmount(), el })
  return el
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })
const byTestId = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const allByTestId = (root: HTMLElement, id: string) => [...root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)]

const drift = {
  id: 'codex-1-1',
  tool: 'codex',
  path: '/home/u/.codex/config.toml',
  detectedAt: '2026-01-01T08:00:00+08:00',
  kind: 'modified',
  prevHash: 'a',
  newHash: 'b',
  acknowledged: false,
}

beforeEach(() => {
  localStorage.clear()
  bridge.call.mockReset()
  bridge.on.mockClear()
})

afterEach(() => {
  for (const m of mounted.splice(0)) {
    m.unmount()
    m.el.remove()
  }
})

describe('config safety page', () => {
  it('shows notices and drift events, and acknowledges them', async () => {
    let notices = [
      {
        id: 'n1',
        kind: 'unreadable',
        file: 'app-registry.json',
        reason: 'x',
        backup: '',
        saved: '',
        at: '',
        message: '「app-registry.json」损坏(x)且没有可用的备份,Deck 只能按空状态启动。',
        nextStep: '请到「接入」页重新接入各工具',
      },
    ]
    let events = [drift]
    bridge.call.mockImplementation((method: string, arg?: unknown) => {
      switch (method) {
        case 'GetStateRecoveryNotices':
          return Promise.resolve(notices)
        case 'AckStateRecoveryNotices':
          notices = []
          return Promise.resolve(null)
        case 'GetDriftWatchStatus':
          return Promise.resolve({ enabled: true, intervalSeconds: 20, watchedCount: 9, lastScanAt: '' })
        case 'GetDriftEvents':
          return Promise.resolve(events)
        case 'AcknowledgeDriftEvent':
          expect(arg).toBe('codex-1-1')
          events = [{ ...drift, acknowledged: true }]
          return Promise.resolve(null)
        case 'GetConfigWriteTargets':
          return Promise.resolve(null) // an empty list may arrive as null
        default:
          return Promise.reject(new Error(`unexpected ${method}`))
      }
    })
    const el = await mountPage()
    await until(() => expect(allByTestId(el, 'notice-item')).toHaveLength(1))
    expect(byTestId(el, 'notice-item')!.textContent).toContain('Deck 只能按空状态启动')
    await until(() => expect(byTestId(el, 'drift-table')!.textContent).toContain('/home/u/.codex/config.toml'))
    expect(byTestId(el, 'drift-status')!.textContent).toContain('20')

    byTestId(el, 'drift-ack')!.click()
    await until(() => expect(byTestId(el, 'drift-ack')).toBeNull())
    byTestId(el, 'notice-ack')!.click()
    await until(() => expect(byTestId(el, 'notice-none')).not.toBeNull())
    expect(bridge.on).toHaveBeenCalledWith('config:drift', expect.any(Function))
  })

  it('reloads the events when config:drift arrives', async () => {
    let events: (typeof drift)[] = []
    bridge.call.mockImplementation((method: string) => {
      if (method === 'GetDriftEvents') return Promise.resolve(events)
      if (method === 'GetDriftWatchStatus')
        return Promise.resolve({ enabled: true, intervalSeconds: 20, watchedCount: 9, lastScanAt: '' })
      if (method === 'GetStateRecoveryNotices' || method === 'GetConfigWriteTargets') return Promise.resolve([])
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const el = await mountPage()
    await until(() => expect(bridge.on).toHaveBeenCalled())
    events = [drift]
    const handler = bridge.on.mock.calls[0]![1] as (d: unknown) => void
    handler(drift)
    await until(() => expect(byTestId(el, 'drift-table')!.textContent).toContain('codex'))
  })
  it('browses the snapshots of a tool: compares one with the file now, restores it and deletes it', async () => {
    let snaps = [{ id: 's1', tool: 'codex', label: 'auto-save', createdAt: '2026-01-01T08:00:00+08:00', size: 12 }]
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      switch (method) {
        case 'GetConfigWriteTargets':
          return [{ tool: 'codex', path: '/h/.codex/config.toml', resolved: '/h/.codex/config.toml', isLink: false, envVar: '', exists: true }]
        case 'ListConfigSnapshots':
          return snaps
        case 'TakeConfigSnapshot':
          snaps = [...snaps, { id: `s${snaps.length + 1}`, tool: 'codex', label: args[1] as string, createdAt: '2026-01-02T08:00:00+08:00', size: 9 }]
          return null
        case 'DeleteConfigSnapshot':
          snaps = snaps.filter((m) => m.id !== args[1])
          return null
        case 'DiffConfigSnapshots':
          return '--- s1\n+++ s2\n- model = "old"\n+ model = "new"\n'
        default:
          return null
      }
    })
    const el = await mountPage()
    await until(() => expect(byTestId(el, 'snapshot-tool')).not.toBeNull())
    byTestId(el, 'snapshot-tool')!.querySelector<HTMLElement>('.n-base-selection')!.click()
    const option = await vi.waitFor(() => {
      const o = [...document.querySelectorAll<HTMLElement>('.n-base-select-option')].find((x) => x.textContent === 'codex')
      if (!o) throw new Error('no option')
      return o
    })
    option.click()
    await until(() => expect(allByTestId(el, 'snapshot-diff')).toHaveLength(1))
    expect(byTestId(el, 'snapshot-table')!.textContent).toContain('自动保存')

    byTestId(el, 'snapshot-diff')!.click()
    await until(() => expect(byTestId(el, 'snapshot-diff-text')?.textContent).toContain('+ model = "new"'))
    // The copy taken for the comparison is gone again and never listed.
    expect(snaps.map((m) => m.id)).toEqual(['s1'])
    expect(bridge.call).toHaveBeenCalledWith('DiffConfigSnapshots', 'codex', 's1', 's2')

    byTestId(el, 'snapshot-restore')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('RestoreConfigSnapshot', 'codex', 's1'))
    await until(() => expect(byTestId(el, 'snapshot-note')).not.toBeNull())
    await clickConfirmed(el, 'snapshot-delete')
    await until(() => expect(allByTestId(el, 'snapshot-diff')).toHaveLength(0))
    expect(byTestId(el, 'snapshot-table')!.textContent).toContain('这个工具还没有快照')
  })

  it('undoes an audit entry that can be undone and says which cannot', async () => {
    let entries = [
      { id: 'a1', timestamp: '2026-01-01T08:00:00Z', principal: 'me', operation: 'model.switch', target: 'm', outcome: 'ok', reversible: true },
      { id: 'a2', timestamp: '2026-01-01T09:00:00Z', principal: 'me', operation: 'relay.delete', target: 'x', outcome: 'ok', reversible: false },
    ] as Array<Record<string, unknown>>
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'ListAuditEntries') return entries
      if (method === 'UndoAuditEntry') {
        entries = entries.map((e) => (e.id === args[0] ? { ...e, undoneAt: '2026-01-01T10:00:00Z' } : e))
        return null
      }
      return null
    })
    const el = await mountPage()
    await until(() => expect(allByTestId(el, 'audit-undo')).toHaveLength(1))
    expect(byTestId(el, 'audit-table')!.textContent).toContain('不可撤销')
    byTestId(el, 'audit-undo')!.click()
    await until(() => expect(byTestId(el, 'audit-table')!.textContent).toContain('已撤销'))
    expect(allByTestId(el, 'audit-undo')).toHaveLength(0)
  })
})
