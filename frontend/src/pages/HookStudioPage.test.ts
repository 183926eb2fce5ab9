import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import HookStudioPage from './HookStudioPage.vue'

const loads: unknown[] = []
const tests: Array<Record<string, unknown>> = []
const reveals: unknown[] = []
const plans: Array<Record<string, unknown>> = []
const calls: string[] = []
let backups: Array<Record<string, unknown>> = []
let loadFails = false

const snapshot = (projectDir: string) => ({
  projectDir,
  sets: [
    { scope: 'user', file: '/h/.claude/settings.json', exists: true, readOnly: false, hash: 'x',
      events: { Stop: [{ handlers: [{ type: 'command', command: 'echo hi', args: null },
        { type: 'command', command: '/old/kavra-deck', args: ['--hook'], managedKind: 'bridge' }] }] }, eventOrder: ['Stop'] },
    { scope: 'managed', file: '/etc/m.json', exists: true, readOnly: true, hash: 'y', events: {}, eventOrder: [] },
  ],
  errors: [{ code: 'invalid-json', scope: 'project', file: '/p/.claude/settings.json', message: 'JSON 格式错误(第 4 行第 19 列):bad' }],
  issues: [{ code: 'managed-stale', severity: 'warn', message: '指向的程序已经不存在', scope: 'user', file: '/h/.claude/settings.json',
    event: 'Stop', matcherIndex: 0, handlerIndex: 1 }],
  policy: { disableAllHooks: true, disabledBy: 'managed', allowManagedHooksOnly: false },
  bridgeInstalled: false,
})

beforeEach(() => {
  loads.length = 0
  tests.length = 0
  reveals.length = 0
  plans.length = 0
  calls.length = 0
  backups = []
  loadFails = false
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push(`${method}:${JSON.stringify(args)}`)
    switch (method) {
      case 'HookStudioPlan': {
        const c = args[0] as Record<string, unknown>
        plans.push(c)
        if (c.kind === 'remove-handler') return { success: false, code: 'stale', message: '文件在计划之后被改动过', fix: '重新读取' }
        return { success: true, plan: { id: 'p1', kind: c.kind, scope: c.scope, event: c.event, file: '/h/.claude/settings.json',
          fileExists: true, summary: '在 PreToolUse 添加 hook', summaryEn: 'Add a hook', added: 2, removed: 0, beforeHash: 'x', afterHash: 'z',
          issues: [{ code: 'matcher-ignored', severity: 'warn', message: 'm' }],
          diff: [{ op: '…', count: 4 }, { op: ' ', text: '  "hooks": {' }, { op: '+', text: '    "PreToolUse": [' }] } }
      }
      case 'HookStudioApply':
        backups = [{ id: '20261216-070000-000-user', scope: 'user', target: '/h/.claude/settings.json', summary: '在 PreToolUse 添加 hook',
          summaryEn: 'Add', kind: 'add-handler', reverted: false, targetExists: true, drifted: true }]
        return { success: true, backupId: '20261216-070000-000-user', file: '/h/.claude/settings.json' }
      case 'HookStudioBackups':
        return backups
      case 'HookStudioRevert':
        return args[1] ? { success: true, file: '/h/.claude/settings.json' } : { success: false, code: 'drifted', message: '文件之后又被改过', fix: '强制还原' }
      case 'HookStudioLoad':
        loads.push(args[0])
        if (loadFails) throw new Error('no-home: 找不到用户目录,无法确定设置文件位置')
        return snapshot(args[0] as string)
      case 'HookStudioRecipes':
        return {
          categories: [{ id: 'notify', label: '提醒', labelEn: 'Notifications' }],
          recipes: [{ id: 'notify-on-stop', category: 'notify', title: '完成后桌面提醒', titleEn: 'x', desc: '', descEn: '',
            event: 'Stop', risk: '', riskEn: '', missing: 1, installable: false, blockedMsg: '需要先安装「自动化桥」',
            requirements: [{ id: 'jq', label: 'jq', found: false, installZh: '安装 jq', installEn: 'Install jq' }] },
          { id: 'subagent-log', category: 'notify', title: '子代理日志', titleEn: 'y', desc: '', descEn: '', event: 'SubagentStop',
            risk: '', riskEn: '', missing: 1, installable: true, requirements: [] }],
          bridgeInstalled: false,
        }
      case 'HookStudioSpec':
        return { events: [
          { name: 'PreToolUse', matcherSupported: true, matcherTargetZh: '工具名', matcherHintZh: '写工具名', matcherValues: ['Bash', 'Edit'] },
          { name: 'Stop', matcherSupported: false },
        ] }
      case 'HookStudioReveal':
        reveals.push(args[0])
        if (args[0] !== '/h/.claude/settings.json') throw new Error('只能打开 hooks 设置文件或备份所在的目录')
        return null
      case 'HookStudioTest': {
        const req = args[0] as Record<string, unknown>
        tests.push(req)
        if (req.sampleOnly) return { success: true, payload: '{"hook_event_name":"Stop"}', ran: false, runnable: false, explain: [] }
        if (!req.confirmed) {
          return { success: false, code: 'confirm-required', message: '试运行会在本机真的执行这条 hook,请先确认', fix: '确认后再运行',
            payload: req.payload, ran: false, runnable: true, explain: [] }
        }
        return { success: true, payload: req.payload, ran: true, runnable: true, kind: 'command', runner: 'bash', display: 'echo hi',
          exitCode: 2, stdout: 'out', stderr: 'why', durationMs: 12, timeoutSec: 60, outcome: 'block',
          explain: [{ code: 'exit2-block', tone: 'err', message: '退出码 2:阻止结束' }] }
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

  it('marks managed handlers and shows their findings, and reveals a settings folder', async () => {
    const el = mountPage(HookStudioPage)
    await until(() => expect(byTestId(el, 'studio-handler-0-Stop-0-1')).not.toBeNull())
    expect(byTestId(el, 'studio-managed-0-Stop-0-1')?.textContent).toContain('只读')
    expect(byTestId(el, 'studio-managed-0-Stop-0-0')).toBeNull()
    expect(byTestId(el, 'studio-handler-0-Stop-0-1')?.textContent).toContain('managed-stale')
    expect(byTestId(el, 'studio-handler-0-Stop-0-0')?.textContent).not.toContain('managed-stale')
    byTestId(el, 'studio-reveal-0')!.click()
    await until(() => expect(reveals).toEqual(['/h/.claude/settings.json']))
    byTestId(el, 'studio-reveal-1')!.click()
    await until(() => expect(byTestId(el, 'studio-reveal-error')?.textContent).toContain('只能打开'))
  })

  it('tests a saved handler: sample first, nothing runs before the confirmation', async () => {
    const el = mountPage(HookStudioPage)
    await until(() => expect(byTestId(el, 'studio-test-0-Stop-0-0')).not.toBeNull())
    byTestId(el, 'studio-test-0-Stop-0-0')!.click()
    await until(() => expect(byTestId(el, 'bench-payload')?.querySelector('textarea')?.value).toBe('{"hook_event_name":"Stop"}'))
    expect(tests[0]).toMatchObject({ scope: 'user', event: 'Stop', matcherIndex: 0, handlerIndex: 0, sampleOnly: true, file: '/h/.claude/settings.json' })

    byTestId(el, 'bench-run')!.click()
    await until(() => expect(byTestId(el, 'bench-code-confirm-required')?.textContent).toContain('请先确认'))
    expect(tests[1]).toMatchObject({ confirmed: false, payload: '{"hook_event_name":"Stop"}' })

    byTestId(el, 'bench-confirm')!.querySelector<HTMLElement>('.n-checkbox-box, input, .n-checkbox')!.click()
    typeInto(el, 'bench-payload', '{"x":1}')
    byTestId(el, 'bench-run')!.click()
    await until(() => expect(byTestId(el, 'bench-outcome')?.textContent).toContain('block'))
    expect(tests[2]).toMatchObject({ confirmed: true, payload: '{"x":1}' })
    expect(byTestId(el, 'bench-explain-exit2-block')?.textContent).toContain('退出码 2')
    expect(byTestId(el, 'bench-status')?.textContent).toContain('退出码 2')
    expect(byTestId(el, 'bench-stderr')?.textContent).toBe('why')
  })

  it('edits a handler with the matcher help and tests it on the bench', async () => {
    const el = mountPage(HookStudioPage)
    await until(() => expect(byTestId(el, 'editor-matcher-help')?.textContent).toContain('工具名'))
    const chip = Array.from(byTestId(el, 'editor-matcher-help')!.querySelectorAll<HTMLElement>('.n-tag')).find((t) => t.textContent?.includes('Bash'))
    chip!.click()
    typeInto(el, 'editor-command', 'exit 2')
    byTestId(el, 'editor-test')!.click()
    await until(() => expect(tests.length).toBe(1))
    expect(tests[0]).toMatchObject({ event: 'PreToolUse', matcher: 'Bash', sampleOnly: true,
      handler: { type: 'command', command: 'exit 2', args: null } })
  })

  it('plans the edited handler, shows the diff, applies it and reverts its backup with force', async () => {
    const el = mountPage(HookStudioPage)
    await until(() => expect(byTestId(el, 'editor-matcher-help')).not.toBeNull())
    typeInto(el, 'editor-matcher', 'Bash')
    typeInto(el, 'editor-command', 'echo hi')
    byTestId(el, 'editor-plan')!.click()
    await until(() => expect(byTestId(el, 'plan-diff')?.textContent).toContain('+     "PreToolUse": ['))
    expect(plans[0]).toMatchObject({ kind: 'add-handler', scope: 'user', event: 'PreToolUse', matcher: 'Bash', expectedHash: 'x',
      handler: { type: 'command', command: 'echo hi', args: null } })
    expect(byTestId(el, 'plan-diff')?.textContent).toContain('4 行未改动')
    expect(byTestId(el, 'plan-counts')?.textContent).toBe('+2 −0')
    expect(byTestId(el, 'plan-issue-matcher-ignored')).not.toBeNull()
    const loadsBefore = loads.length
    byTestId(el, 'plan-apply')!.click()
    await until(() => expect(byTestId(el, 'plan-applied')?.textContent).toContain('20261216-070000-000-user'))
    expect(calls).toContain('HookStudioApply:["p1"]')
    await until(() => expect(byTestId(el, 'backup-0')?.textContent).toContain('在 PreToolUse 添加 hook'))
    await until(() => expect(loads.length).toBe(loadsBefore + 1))

    byTestId(el, 'backup-0-revert')!.click()
    await until(() => expect(byTestId(el, 'plan-code-drifted')).not.toBeNull())
    byTestId(el, 'backup-0-force')!.click()
    await until(() => expect(calls).toContain('HookStudioRevert:["20261216-070000-000-user",true]'))
    await until(() => expect(byTestId(el, 'plan-applied')?.textContent).toContain('已还原'))
  })

  it('removes and edits only handlers it may change, and installs a recipe through a plan', async () => {
    const el = mountPage(HookStudioPage)
    await until(() => expect(byTestId(el, 'studio-remove-0-Stop-0-0')).not.toBeNull())
    expect(byTestId(el, 'studio-remove-0-Stop-0-1')).toBeNull()
    expect(byTestId(el, 'studio-edit-0-Stop-0-1')).toBeNull()
    byTestId(el, 'studio-remove-0-Stop-0-0')!.click()
    await until(() => expect(byTestId(el, 'plan-code-stale')?.textContent).toContain('被改动'))
    expect(plans[0]).toMatchObject({ kind: 'remove-handler', scope: 'user', event: 'Stop', matcherIndex: 0, handlerIndex: 0 })

    byTestId(el, 'studio-edit-0-Stop-0-0')!.click()
    await until(() => expect(byTestId(el, 'editor-editing')).not.toBeNull())
    expect(byTestId(el, 'editor-command')?.querySelector('textarea')?.value).toBe('echo hi')
    typeInto(el, 'editor-command', 'echo bye')
    byTestId(el, 'editor-plan')!.click()
    await until(() => expect(plans.length).toBe(2))
    expect(plans[1]).toMatchObject({ kind: 'update-handler', scope: 'user', event: 'Stop', matcherIndex: 0, handlerIndex: 0,
      handler: { command: 'echo bye' } })

    byTestId(el, 'recipe-subagent-log-install')!.click()
    await until(() => expect(plans.length).toBe(3))
    expect(plans[2]).toMatchObject({ scope: 'user', recipeId: 'subagent-log', ignoreMissing: true })
    expect(plans[2]?.handler).toBeUndefined()
  })
})
