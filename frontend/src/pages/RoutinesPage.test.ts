import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn() }))
const handlers = vi.hoisted(() => new Map<string, (d: unknown) => void>())
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import RoutinesPage from './RoutinesPage.vue'

let stored: Record<string, unknown>[] = []
let runs: Record<string, unknown>[] = []

beforeEach(() => {
  stored = []
  runs = []
  handlers.clear()
  bridge.on.mockReset()
  bridge.on.mockImplementation((event: string, fn: (d: unknown) => void) => {
    handlers.set(event, fn)
    return () => handlers.delete(event)
  })
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'RoutineList':
        return stored
      case 'RoutineSave': {
        const r = { ...(args[0] as Record<string, unknown>), id: 'r1' }
        stored = [r]
        return r
      }
      case 'RoutineRunNow':
        runs = [{ id: 'run1', routineId: 'r1', trigger: 'manual', status: 'running', startedAt: '2026-03-02T10:00:00Z' }]
        stored = [{ ...stored[0], running: true }]
        return runs[0]
      case 'RoutineRuns':
        return runs
      case 'RoutineDelete':
        stored = stored.filter((r) => r.id !== args[0])
        return null
      case 'DistillPendingList':
        return [{ id: 'p1', routineId: 'r9', cwd: '/work/app', count: 2, preview: ['先跑测试', '用 pnpm'], createdAt: '2026-03-02T10:00:00Z' }]
      case 'RoutineTemplates':
        return [
          { id: 'dependency-audit', name: '每周依赖安全审计', description: '每周一审计', schedule: { kind: 'weekly', at: '09:30', weekdays: [1] }, action: { kind: 'assist', prompt: 'p', budgetUsd: 1 }, notify: true },
          { id: 'hook-stop-worklog', name: '完成后整理工作日志', description: 'd', schedule: { kind: 'event', event: { kind: 'cli_hook', hookEvent: 'Stop', cooldownMinutes: 15 } }, action: { kind: 'assist', prompt: 'p' }, notify: true },
        ]
      case 'RoutinePreviewDigest':
        return { title: `digest ${args[0]}`, body: 'line one\nline two', costUsd: 0, calls: 0 }
      default:
        return null
    }
  })
})

describe('Routines page', () => {
  it('lists the templates with their schedules and previews the digest for the chosen window', async () => {
    const el = mountPage(RoutinesPage)
    await until(() => expect(byTestId(el, 'routines-templates')!.textContent).toContain('每周依赖安全审计'))
    const table = byTestId(el, 'routines-templates')!.textContent!
    expect(table).toContain('每周 周一 09:30')
    expect(table).toContain('当CLI 事件 Stop')
    expect(table).toContain('助手任务')
    await until(() => expect(byTestId(el, 'routines-digest')!.textContent).toContain('digest 7'))
    expect(byTestId(el, 'routines-digest')!.textContent).toContain('line two')
    ;(byTestId(el, 'routines-digest-30')!.querySelector('input') as HTMLInputElement).click()
    await until(() => expect(byTestId(el, 'routines-digest')!.textContent).toContain('digest 30'))
    expect(bridge.call).toHaveBeenCalledWith('RoutinePreviewDigest', 30)
  })

  it('makes a routine from a template, runs it, follows its events and shows the history and pending reviews', async () => {
    const el = mountPage(RoutinesPage)
    await until(() => expect(byTestId(el, 'routines-use-hook-stop-worklog')).not.toBeNull())
    expect(byTestId(el, 'routines-pending-p1')!.textContent).toContain('先跑测试')
    byTestId(el, 'routines-use-hook-stop-worklog')!.click()
    await until(() => expect(byTestId(el, 'routine-editor')).not.toBeNull())
    expect(byTestId(el, 'routine-hook-event')!.querySelector('input')!.value).toBe('Stop')
    typeInto(el, 'routine-cwd', '/work/app')
    byTestId(el, 'routine-save')!.click()
    await until(() => expect(byTestId(el, 'routine-run-r1')).not.toBeNull())
    const saved = bridge.call.mock.calls.find((c) => c[0] === 'RoutineSave')![1] as Record<string, any>
    expect(saved.schedule).toEqual({ kind: 'event', event: { kind: 'cli_hook', hookEvent: 'Stop', cooldownMinutes: 15 } })
    expect(saved.action.cwd).toBe('/work/app')
    expect(saved.enabled).toBe(true)
    expect(byTestId(el, 'routines-list')!.textContent).toContain('当CLI 事件 Stop')

    byTestId(el, 'routine-run-r1')!.click()
    await until(() => expect(byTestId(el, 'routine-stop-r1')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('RoutineRunNow', 'r1')
    // The scheduler reports the run's end; the page reads the list and the history again.
    runs = [{ id: 'run1', routineId: 'r1', trigger: 'event', status: 'failed', startedAt: '2026-03-02T10:00:00Z', triggerDetail: 'CLI 事件 · app', error: '助手被停止' }]
    stored = [{ ...stored[0], running: false, lastRun: runs[0] }]
    handlers.get('routine:event')!({ run: runs[0] })
    await until(() => expect(byTestId(el, 'routine-runs')!.textContent).toContain('CLI 事件 · app'))
    expect(byTestId(el, 'routine-runs')!.textContent).toContain('助手被停止')
    await until(() => expect(byTestId(el, 'routine-last-r1')!.textContent).toContain('失败'))
  })

  it('deletes a routine only once asked, naming it and its run history', async () => {
    stored = [{ id: 'r7', name: '每晚整理', enabled: true, notify: true, schedule: { kind: 'daily', at: '23:00' }, action: { kind: 'assist', prompt: 'p' } }]
    const el = mountPage(RoutinesPage)
    await until(() => expect(byTestId(el, 'routine-delete-r7')).not.toBeNull())
    byTestId(el, 'routine-delete-r7')!.click()
    await until(() => expect(byTestId(document.body, 'routine-delete-r7-question')?.textContent).toContain('删除「每晚整理」？'))
    expect(byTestId(document.body, 'routine-delete-r7-question')!.textContent).toContain('运行历史一并删除')
    expect(bridge.call).not.toHaveBeenCalledWith('RoutineDelete', 'r7')
    byTestId(document.body, 'routine-delete-r7-confirm')!.click()
    await until(() => expect(byTestId(el, 'routine-delete-r7')).toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('RoutineDelete', 'r7')
  })

  it('shows why a save was refused', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'RoutineSave') throw new Error('请选择助手要工作的目录')
      if (method === 'RoutineTemplates' || method === 'RoutineList' || method === 'DistillPendingList') return []
      return { title: 't', body: 'b', costUsd: 0, calls: 0 }
    })
    const el = mountPage(RoutinesPage)
    await until(() => expect(byTestId(el, 'routines-new')).not.toBeNull())
    byTestId(el, 'routines-new')!.click()
    await until(() => expect(byTestId(el, 'routine-save')).not.toBeNull())
    byTestId(el, 'routine-save')!.click()
    await until(() => expect(byTestId(el, 'routines-error')!.textContent).toContain('请选择助手要工作的目录'))
  })
})
