import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import UpdatesPage from './UpdatesPage.vue'

const summary = {
  checkedAt: '2026-12-15T10:00:00Z',
  selfUpdate: { name: 'deck', currentVersion: '0.1.0', latestVersion: '9.9.9', updateAvailable: true },
  toolUpdates: [{ name: 'codex', currentVersion: '0.9.0', latestVersion: '0.9.0', updateAvailable: false }],
  errorCount: 0,
}
const history = [
  { at: '2026-12-15T09:00:00Z', kind: 'self', name: 'deck', fromVersion: '0.1.0', toVersion: '', outcome: 'failed', error: 'download failed: HTTP 500' },
  { at: '2026-12-14T09:00:00Z', kind: 'tool', name: 'claude', fromVersion: '1.0.0', toVersion: '1.1.0', outcome: 'success' },
]

// The back-end as the page sees it: a state that RunUpdateCheckNow fills and policy changes replace.
function backend(initial: Record<string, unknown>) {
  let state: Record<string, unknown> = { ...initial }
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    GetUpdateCenterState: () => state,
    GetUpdateHistory: () => history,
    RunUpdateCheckNow: () => {
      state = { ...state, lastCheckAt: '2026-12-15T10:00:05Z', lastSummary: summary }
      return summary
    },
    SetUpdateCheckPolicy: (enabled, hours) => {
      if ((hours as number) < 1) throw new Error(`updater: intervalHours must be >= 1, got ${hours}`)
      state = { ...state, policy: { enabled, intervalHours: hours } }
      return null
    },
  }
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => answers[method]!(...args))
}

beforeEach(() => {
  bridge.call.mockReset()
  bridge.on.mockClear()
})

describe('updates page', () => {
  it('shows the policy, no results yet, and the history newest first', async () => {
    backend({ policy: { enabled: false, intervalHours: 6 } })
    const el = mountPage(UpdatesPage)
    await until(() => expect(el.querySelectorAll('[data-testid="updates-history-row"]').length).toBe(2))
    expect(byTestId(el, 'updates-no-results')).not.toBeNull()
    expect(byTestId(el, 'updates-last-check')?.textContent).toContain('从未检查')
    expect((byTestId(el, 'updates-hours')?.querySelector('input') as HTMLInputElement).value).toBe('6')
    expect(byTestId(el, 'updates-enabled')?.getAttribute('aria-checked')).toBe('false')
    const rows = [...el.querySelectorAll('[data-testid="updates-history-row"]')].map((r) => r.textContent ?? '')
    expect(rows[0]).toContain('kavra-deck')
    expect(rows[0]).toContain('失败')
    expect(rows[0]).toContain('download failed: HTTP 500')
    expect(rows[1]).toContain('1.0.0 → 1.1.0')
    expect(bridge.call).toHaveBeenCalledWith('GetUpdateHistory', 50)
  })

  it('checks now and lists the program and the tools', async () => {
    backend({ policy: { enabled: true, intervalHours: 24 } })
    const el = mountPage(UpdatesPage)
    await until(() => expect(byTestId(el, 'updates-check')).not.toBeNull())
    byTestId(el, 'updates-check')!.click()
    await until(() => expect(byTestId(el, 'updates-result-deck')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('RunUpdateCheckNow')
    const deck = byTestId(el, 'updates-result-deck')!.textContent ?? ''
    expect(deck).toContain('kavra-deck')
    expect(deck).toContain('9.9.9')
    expect(deck).toContain('有新版本')
    expect(byTestId(el, 'updates-result-codex')?.textContent).toContain('已是最新')
    expect(byTestId(el, 'updates-last-check')?.textContent).not.toContain('从未检查')
  })

  it('says a check that could not reach the release feed failed, never that the program is up to date', async () => {
    backend({
      policy: { enabled: true, intervalHours: 24 },
      lastCheckAt: '2026-12-15T10:00:05Z',
      lastSummary: { checkedAt: '2026-12-15T10:00:00Z', errorCount: 0, selfUpdate: { name: 'deck', currentVersion: '0.1.0', latestVersion: 'unknown (offline)', updateAvailable: false } },
    })
    const el = mountPage(UpdatesPage)
    await until(() => expect(byTestId(el, 'updates-result-deck')).not.toBeNull())
    const row = byTestId(el, 'updates-result-deck')!.textContent ?? ''
    expect(row).toContain('检查失败（离线）')
    expect(row).not.toContain('已是最新')
    expect(row).not.toContain('unknown (offline)')
  })

  it('saves the policy and shows a refusal as it came', async () => {
    backend({ policy: { enabled: true, intervalHours: 24 } })
    const el = mountPage(UpdatesPage)
    await until(() => expect(byTestId(el, 'updates-save')).not.toBeNull())
    byTestId(el, 'updates-enabled')!.click()
    byTestId(el, 'updates-save')!.click()
    await until(() => expect(byTestId(el, 'updates-notice')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('SetUpdateCheckPolicy', false, 24)

    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'SetUpdateCheckPolicy') throw new Error('updater: intervalHours must be >= 1, got 0')
      if (method === 'GetUpdateCenterState') return { policy: { enabled: false, intervalHours: 24 } }
      return null
    })
    byTestId(el, 'updates-save')!.click()
    await until(() =>
      expect(byTestId(el, 'updates-error')?.textContent).toContain('updater: intervalHours must be >= 1, got 0'),
    )
  })

  it('shows a failed check and reloads on update:available', async () => {
    backend({ policy: { enabled: true, intervalHours: 24 }, lastCheckAt: '2026-12-15T08:00:00Z', lastSummary: { ...summary, errorCount: 1 } })
    const el = mountPage(UpdatesPage)
    await until(() => expect(byTestId(el, 'updates-error-count')?.textContent).toContain('1'))
    expect(bridge.on).toHaveBeenCalledWith('update:available', expect.any(Function))

    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'RunUpdateCheckNow') throw new Error('update check failed via GitHub: GitHub API returned HTTP 500 for a/b')
      if (method === 'GetUpdateCenterState') return { policy: { enabled: true, intervalHours: 24 } }
      return null
    })
    byTestId(el, 'updates-check')!.click()
    await until(() => expect(byTestId(el, 'updates-error')?.textContent).toContain('GitHub API returned HTTP 500'))

    const listener = bridge.on.mock.calls.find(([event]) => event === 'update:available')![1]
    bridge.call.mockImplementation(async (method: string) =>
      method === 'GetUpdateCenterState' ? { policy: { enabled: true, intervalHours: 24 }, lastSummary: summary } : null,
    )
    listener(summary)
    await until(() => expect(byTestId(el, 'updates-result-deck')).not.toBeNull())
  })

  it('updates the program now, or says why it cannot', async () => {
    backend({ policy: { enabled: true, intervalHours: 24 }, lastSummary: summary })
    const answer = bridge.call.getMockImplementation()!
    let readiness: Record<string, unknown> = { scope: 'all-users', exePath: '/opt/kavra-deck/kavra-deck', canApply: false, nextStepKey: 'updater.notWritable.allUsers.next' }
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'InspectSelfUpdate') return readiness
      if (method === 'ApplySelfUpdate') throw new Error('update signature check failed: no release-signing key in this build')
      return answer(method, ...args)
    })
    const el = mountPage(UpdatesPage)
    await until(() => expect(byTestId(el, 'updates-not-writable')?.textContent).toContain('管理员权限'))
    expect(byTestId(el, 'updates-readiness')?.textContent).toContain('/opt/kavra-deck/kavra-deck')
    expect((byTestId(el, 'updates-apply') as HTMLButtonElement).disabled).toBe(true)

    readiness = { scope: 'portable', exePath: '/home/u/kavra-deck', canApply: true }
    bridge.on.mock.calls.find(([event]) => event === 'update:available')![1](summary)
    await until(() => expect((byTestId(el, 'updates-apply') as HTMLButtonElement).disabled).toBe(false))
    expect(byTestId(el, 'updates-not-writable')).toBeNull()
    byTestId(el, 'updates-apply')!.click()
    await until(() =>
      expect(byTestId(el, 'updates-apply-error')?.textContent).toContain('update signature check failed: no release-signing key in this build'),
    )
    expect(bridge.call).toHaveBeenCalledWith('ApplySelfUpdate')
  })

  it('offers no update without a newer version', async () => {
    backend({ policy: { enabled: true, intervalHours: 24 } })
    const el = mountPage(UpdatesPage)
    await until(() => expect(byTestId(el, 'updates-self-current')).not.toBeNull())
    expect((byTestId(el, 'updates-apply') as HTMLButtonElement).disabled).toBe(true)
  })
})
