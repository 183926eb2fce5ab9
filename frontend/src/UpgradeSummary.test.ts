import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('./bridge', () => bridge)

import { byTestId, mountPage, until } from './pages/testing'
import UpgradeSummary from './UpgradeSummary.vue'

const base = {
  currentVersion: '1.1.0',
  from: '1.0.0',
  to: '1.1.0',
  transitionKind: 'upgrade',
  isFirstRunAfterUpgrade: true,
  shouldAutoOpen: true,
  hasReport: true,
  releaseNotes: 'Faster gateway',
  releaseNotesSource: 'fetched',
  migrationsApplied: [{ id: 'gateway-fallbacks-to-relay', introducedIn: '0.9.0', descZh: '网关旧版「备用上游」迁入渠道列表', descEn: 'Moved', changed: true }],
  migrationsFailed: [{ id: 'memory-mcp-to-bridge', introducedIn: '1.0.0', descZh: '个人记忆', descEn: 'Memory', changed: false, error: 'mcpconfig: no' }],
  toolCompatAvailable: false,
  toolCompatFindings: [],
  selftest: { ran: true, ok: true },
  rollbackAvailable: true,
  previousVersion: '1.0.0',
  history: Array.from({ length: 10 }, (_, i) => ({ at: '2026-12-15T10:00:00Z', kind: 'upgrade', from: `0.${i}`, to: `0.${i + 1}` })),
}

function answer(summary: Record<string, unknown>, rollback: () => unknown = () => null) {
  bridge.call.mockImplementation(async (method: string) => {
    if (method === 'GetUpgradeSummary') return summary
    if (method === 'RollbackSelfUpdate') return rollback()
    return null
  })
}

const body = () => document.body

beforeEach(() => bridge.call.mockReset())

describe('upgrade summary', () => {
  it('opens by itself with versions, notes, migrations and history; closing dismisses it', async () => {
    answer(base)
    mountPage(UpgradeSummary)
    await until(() => expect(byTestId(body(), 'upgrade-summary')).not.toBeNull())
    expect(byTestId(body(), 'upgrade-versions')?.textContent).toContain('1.0.0 → 1.1.0')
    expect(byTestId(body(), 'upgrade-notes')?.textContent).toContain('Faster gateway')
    expect(byTestId(body(), 'upgrade-applied')?.textContent).toContain('网关旧版「备用上游」迁入渠道列表')
    expect(byTestId(body(), 'upgrade-migrations-failed')?.textContent).toContain('mcpconfig: no')
    expect(body().querySelectorAll('[data-testid="upgrade-history-row"]').length).toBe(10)
    expect(byTestId(body(), 'upgrade-failed-update')).toBeNull()
    byTestId(body(), 'upgrade-close')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('DismissUpgradeSummary'))
    await until(() => expect(byTestId(body(), 'upgrade-summary')).toBeNull())
  })

  it('stays closed when it should not open', async () => {
    answer({ ...base, shouldAutoOpen: false })
    mountPage(UpgradeSummary)
    await until(() => expect(bridge.call).toHaveBeenCalledWith('GetUpgradeSummary'))
    await new Promise((r) => setTimeout(r, 20))
    expect(byTestId(body(), 'upgrade-summary')).toBeNull()
  })

  it('shows a rejected update and a failed rollback', async () => {
    answer(
      { ...base, failedUpdate: { from: '1.0.0', to: '1.2.0', reason: '新版本启动后立即退出', at: '2026-12-15T10:00:00Z', kind: 'rolled_back' } },
      () => {
        throw new Error('回退失败: no previous binary at /x.previous')
      },
    )
    mountPage(UpgradeSummary)
    await until(() => expect(byTestId(body(), 'upgrade-failed-update')?.textContent).toContain('新版本启动后立即退出'))
    expect(byTestId(body(), 'upgrade-rollback')?.textContent).toContain('1.0.0')
    byTestId(body(), 'upgrade-rollback')!.click()
    await until(() => expect(byTestId(body(), 'upgrade-rollback-error')?.textContent).toContain('回退失败'))
    expect(bridge.call).toHaveBeenCalledWith('RollbackSelfUpdate')
  })

  it('offers no rollback without a previous build', async () => {
    answer({ ...base, rollbackAvailable: false })
    mountPage(UpgradeSummary)
    await until(() => expect(byTestId(body(), 'upgrade-summary')).not.toBeNull())
    expect(byTestId(body(), 'upgrade-rollback')).toBeNull()
  })
})
