import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import ProjectMemoryPage from './ProjectMemoryPage.vue'

const candidates = [
  { id: 'aaaaaaaaaaaa', kind: 'decision', text: '用 SQLite', evidence: '按时间查', selected: true },
  { id: 'bbbbbbbbbbbb', kind: 'lesson', text: '先关库', selected: true },
]

function backend(over: Record<string, (...args: unknown[]) => unknown> = {}) {
  let backups: unknown[] = []
  let pending = [{ id: 'run-1', routineId: 'r', cwd: '/p/app', target: 'claude', days: 1, count: 1, preview: ['先关库'], file: 'CLAUDE.md', createdAt: '' }]
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    DistillProjects: () => [{ cwd: '/p/app', name: 'app', sessions: 2, lastAt: '2025-05-01T10:00:00Z' }],
    DistillPendingList: () => pending,
    DistillPendingDismiss: () => {
      pending = []
      return null
    },
    ProjectMemoryTargets: () => [
      { target: 'quarn', path: '/p/app/QUARN.md', exists: false, entries: 0 },
      { target: 'claude', path: '/p/app/CLAUDE.md', exists: true, entries: 0 },
    ],
    ProjectMemoryBackups: () => backups,
    DistillPreview: () => ({ cwd: '/p/app', sources: [{}], text: '[用户] hi', chars: 7, truncated: false }),
    DistillRun: () => ({ candidates, costUsd: 0.0125, chars: 7, truncated: false, summary: '提炼出 2 条候选(决策 1·约定 0·教训 1·待办 0·事实 0)', sources: [] }),
    ProjectMemoryPlan: (_c, _t, list) => ({
      id: 'p1',
      intent: 'project-memory',
      description: `写入 ${(list as { selected: boolean }[]).filter((c) => c.selected).length} 条`,
      changes: [{ path: '/p/app/CLAUDE.md', unifiedDiff: '+- [决策 2025-05-01] 用 SQLite' }],
      sideEffects: ['写入前自动备份原文件'],
    }),
    ProjectMemoryApply: () => {
      backups = [{ id: 'b1', target: 'claude', path: '/p/app/CLAUDE.md', takenAt: '2025-05-01T10:00:00+08:00', existed: true, size: 10 }]
      return { success: true, phase: 'done' }
    },
    ProjectMemoryPlanRestore: () => ({ id: 'p2', intent: 'project-memory-restore', description: '还原', changes: [{ path: '/p/app/CLAUDE.md' }] }),
    ...over,
  }
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    if (!answers[method]) throw new Error(`unexpected call ${method}`)
    return answers[method]!(...args)
  })
}

beforeEach(() => {
  bridge.call.mockReset()
})

describe('project memory page', () => {
  it('runs, ticks off a candidate, plans, applies and lists the backup', async () => {
    backend()
    const el = mountPage(ProjectMemoryPage)
    await until(() => expect(byTestId(el, 'projectmemory-project-app')).not.toBeNull())
    byTestId(el, 'projectmemory-project-app')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-target-claude')!.querySelector('input')!.checked).toBe(true))
    byTestId(el, 'projectmemory-preview')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-excerpt')?.textContent).toContain('[用户] hi'))
    byTestId(el, 'projectmemory-run')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-summary')?.textContent).toContain('提炼出 2 条候选'))
    expect(bridge.call).toHaveBeenCalledWith('DistillRun', '/p/app', 7, '')
    byTestId(el, 'projectmemory-candidate-bbbbbbbbbbbb')!.querySelector<HTMLElement>('.n-checkbox')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-plan')?.textContent).toContain('1 条'))
    byTestId(el, 'projectmemory-plan')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-diff')?.textContent).toContain('用 SQLite'))
    const sent = bridge.call.mock.calls.find((c) => c[0] === 'ProjectMemoryPlan')!
    expect(sent[2]).toBe('claude')
    expect((sent[3] as { selected: boolean }[]).map((c) => c.selected)).toEqual([true, false])
    byTestId(el, 'projectmemory-apply')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-backup')).not.toBeNull())
    expect(byTestId(el, 'projectmemory-applied')?.textContent).toContain('已写入')
    byTestId(el, 'projectmemory-restore-b1')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-plan-view')?.textContent).toContain('还原'))
  })

  it('shows the refusal of a stale plan and dismisses a pending record', async () => {
    backend({ ProjectMemoryApply: () => ({ success: false, phase: 'validate', whatHappened: '文件在预览之后被修改过,请重新预览后再应用。' }) })
    const el = mountPage(ProjectMemoryPage)
    await until(() => expect(byTestId(el, 'projectmemory-pending-run-1')).not.toBeNull())
    byTestId(el, 'projectmemory-pending-dismiss-run-1')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-no-pending')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('DistillPendingDismiss', 'run-1')

    byTestId(el, 'projectmemory-project-app')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-run')).not.toBeNull())
    byTestId(el, 'projectmemory-run')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-plan')).not.toBeNull())
    await until(() => expect(byTestId(el, 'projectmemory-candidate-aaaaaaaaaaaa')).not.toBeNull())
    byTestId(el, 'projectmemory-plan')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-apply')).not.toBeNull())
    byTestId(el, 'projectmemory-apply')!.click()
    await until(() => expect(byTestId(el, 'projectmemory-applied')?.textContent).toContain('文件在预览之后被修改过'))
  })
})
