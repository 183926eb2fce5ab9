import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import RoutinesPage from './RoutinesPage.vue'

beforeEach(() => {
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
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
})
