import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import HookStudioPage from './HookStudioPage.vue'

const loads: unknown[] = []
let loadFails = false

const snapshot = (projectDir: string) => ({
  projectDir,
  sets: [
    { scope: 'user', file: '/h/.claude/settings.json', exists: true, readOnly: false, hash: 'x',
      events: { Stop: [{ handlers: [{ type: 'command' }, { type: 'command' }] }] }, eventOrder: ['Stop'] },
    { scope: 'managed', file: '/etc/m.json', exists: true, readOnly: true, hash: 'y', events: {}, eventOrder: [] },
  ],
  errors: [{ code: 'invalid-json', scope: 'project', file: '/p/.claude/settings.json', message: 'JSON 格式错误(第 4 行第 19 列):bad' }],
  issues: [{ code: 'managed-stale', severity: 'warn', message: '指向的程序已经不存在', event: 'Stop', matcherIndex: 0, handlerIndex: 1 }],
  policy: { disableAllHooks: true, disabledBy: 'managed', allowManagedHooksOnly: false },
  bridgeInstalled: false,
})

beforeEach(() => {
  loads.length = 0
  loadFails = false
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'HookStudioLoad':
        loads.push(args[0])
        if (loadFails) throw new Error('no-home: 找不到用户目录,无法确定设置文件位置')
        return snapshot(args[0] as string)
      case 'HookStudioRecipes':
        return {
          categories: [{ id: 'notify', label: '提醒', labelEn: 'Notifications' }],
          recipes: [{ id: 'notify-on-stop', category: 'notify', title: '完成后桌面提醒', titleEn: 'x', desc: '', descEn: '',
            event: 'Stop', risk: '', riskEn: '', missing: 1, installable: false, blockedMsg: '需要先安装「自动化桥」',
            requirements: [{ id: 'jq', label: 'jq', found: false, installZh: '安装 jq', installEn: 'Install jq' }] }],
          bridgeInstalled: false,
        }
      default:
        return null
    }
  })
})

describe('hook studio page', () => {
  it('shows scopes, load errors, findings and recipes, and reloads for a project', async () => {
    const el = mountPage(HookStudioPage)
    await until(() => expect(byTestId(el, 'studio-set-0')?.textContent).toContain('2 个 handler'))
    expect(byTestId(el, 'studio-set-1')?.textContent).toContain('只读')
    expect(byTestId(el, 'studio-load-error-0')?.textContent).toContain('第 4 行第 19 列')
    expect(byTestId(el, 'studio-issue-managed-stale')?.textContent).toContain('Stop')
    expect(byTestId(el, 'studio-disabled')?.textContent).toContain('managed')
    await until(() => expect(byTestId(el, 'recipe-notify-on-stop-blocked')?.textContent).toContain('自动化桥'))
    expect(byTestId(el, 'recipe-notify-on-stop-req-jq')?.textContent).toContain('✗')
    expect(loads).toEqual([''])

    typeInto(el, 'studio-project', '  /work/proj ')
    byTestId(el, 'studio-load')!.click()
    await until(() => expect(loads).toEqual(['', '/work/proj']))
  })

  it('shows the no-home answer and still lists the recipes', async () => {
    loadFails = true
    const el = mountPage(HookStudioPage)
    await until(() => expect(byTestId(el, 'studio-error')?.textContent).toContain('no-home'))
    await until(() => expect(byTestId(el, 'recipe-notify-on-stop')).not.toBeNull())
    expect(byTestId(el, 'studio-set-0')).toBeNull()
  })
})
