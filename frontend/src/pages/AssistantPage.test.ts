import { beforeEach, describe, expect, it, vi } from 'vitest'
import { setAssistDraft } from '../assistDraft'

const bridge = vi.hoisted(() => {
  const listeners: Record<string, Array<(data: unknown) => void>> = {}
  return {
    listeners,
    call: vi.fn(),
    on: vi.fn((event: string, fn: (data: unknown) => void) => {
      ;(listeners[event] ??= []).push(fn)
      return () => {
        listeners[event] = (listeners[event] ?? []).filter((f) => f !== fn)
      }
    }),
  }
})
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import AssistantPage from './AssistantPage.vue'

const range = { n: 0, p50: 0, p90: 0, insufficient: true }
const report = (over: Record<string, unknown> = {}) => ({
  checks: [
    { id: 'cwd', status: 'ok', title: '工作目录' },
    { id: 'git', status: 'warn', title: '不是 git 仓库', detail: '无法还原' },
  ],
  cannotDo: ['还原改动'],
  estimate: { cost: range, turns: range, tokens: range, scope: 'all', suggestedBudgetUsd: 2, budgetBasis: 'default' },
  blocked: false,
  plan: '1. Edit a.txt',
  willTouch: ['a.txt'],
  planCostUsd: 0.01,
  ...over,
})
const thread = (over: Record<string, unknown> = {}) => ({
  id: 't1', sessionId: 's1', cwd: '/r/app', assistantId: '', title: 'Fix a.txt', status: 'planning',
  firstPrompt: 'Fix a.txt', lastPrompt: 'Fix a.txt', costUsd: 0, turns: 0, budgetUsd: 2, startedAt: '', updatedAt: '',
  live: true, preflight: report({ plan: '', willTouch: [] }), ...over,
})

const calls: unknown[][] = []
let history: unknown[] = []

beforeEach(() => {
  calls.length = 0
  history = []
  for (const k of Object.keys(bridge.listeners)) delete bridge.listeners[k]
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, ...args])
    switch (method) {
      case 'AssistListAssistants':
        return [{ id: '', name: 'Quarn', icon: '✨', toolType: 'quarn', model: '', supported: true }]
      case 'AssistGetSettings':
        return { preflightByDefault: true, ignoreEnvApiKey: false, lastCwd: '/r/app' }
      case 'AssistListThreads':
        return history
      case 'AssistStart':
        return thread({ updatedAt: '2026-01-01T00:00:01Z' })
      case 'AssistRun':
        return thread({ status: 'running', preflight: report() })
      case 'AssistAllowTool':
        return thread({ id: args[0], status: 'running', preflight: undefined })
      case 'AssistPreviewRestore':
        return { changes: [{ path: 'a.txt', kind: 'modified', added: 1, removed: 1, restorable: true }], notRestorable: null }
      case 'AssistFileDiff':
        return '-two\n+TWO\n'
      case 'AssistRestoreCheckpoint':
        return { restored: args[1] }
      case 'CaptureScreen':
        return { imagePath: '/d/captures/1.png', takenAt: '', bytes: 3, workspacePath: `${args[0]}/.kavra/captures/1.png` }
      case 'AssistGetThread':
        return { thread: thread({ id: args[0], status: 'idle', preflight: undefined }), events: [{ threadId: args[0], seq: 1, kind: 'text', at: '', text: 'old reply' }] }
      default:
        return null
    }
  })
})

const emit = (event: string, data: unknown) => {
  for (const fn of bridge.listeners[event] ?? []) fn(data)
}

describe('assistant page', () => {
  it('takes a brief a hand-off left for it once', async () => {
    setAssistDraft('Continue the migration from step 3')
    let el = mountPage(AssistantPage)
    await until(() =>
      expect(byTestId(el, 'assist-prompt')!.querySelector('textarea')!.value).toBe('Continue the migration from step 3'),
    )
    el = mountPage(AssistantPage)
    await until(() => expect(calls.some((c) => c[0] === 'AssistGetSettings')).toBe(true))
    expect(byTestId(el, 'assist-prompt')!.querySelector('textarea')!.value).toBe('')
  })

  it('attaches a screenshot staged in the working folder to the task box', async () => {
    const el = mountPage(AssistantPage)
    await until(() => expect(calls.some((c) => c[0] === 'AssistGetSettings')).toBe(true))
    typeInto(el, 'assist-prompt', 'Fix the layout')
    await until(() => expect(byTestId(el, 'capture-button')).not.toBeNull())
    byTestId(el, 'capture-button')!.click()
    await until(() =>
      expect(byTestId(el, 'assist-prompt')!.querySelector('textarea')!.value).toBe(
        'Fix the layout\n截图: /r/app/.kavra/captures/1.png',
      ),
    )
    expect(calls).toContainEqual(['CaptureScreen', '/r/app'])
  })

  it('starts a planned task, shows its checklist and plan, and executes it', async () => {
    const el = mountPage(AssistantPage)
    await until(() => expect(calls.some((c) => c[0] === 'AssistGetSettings')).toBe(true))
    typeInto(el, 'assist-prompt', 'Fix a.txt')
    await until(() => expect(byTestId(el, 'assist-start')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'assist-start')!.click()
    await until(() => expect(byTestId(el, 'assist-check-cwd')).not.toBeNull())
    expect(calls).toContainEqual(['AssistStart', { prompt: 'Fix a.txt', cwd: '/r/app', assistantId: '', preflight: true, budgetUsd: 0 }])
    expect(byTestId(el, 'assist-check-git')?.getAttribute('data-status')).toBe('warn')
    expect(byTestId(el, 'assist-cannot-do')?.textContent).toContain('还原改动')
    expect(byTestId(el, 'assist-estimate')?.textContent).toContain('2.00')
    expect(byTestId(el, 'assist-execute')).toBeNull()

    // The plan run's batch: the plan, its files and the approval it waits for.
    emit('assist:event', {
      threadId: 't1',
      thread: thread({ status: 'awaiting', preflight: report() }),
      events: [{ threadId: 't1', seq: 1, kind: 'text', at: '', text: 'Here is my plan.' }],
    })
    // A batch for another thread changes nothing here.
    emit('assist:event', { threadId: 'other', thread: thread({ id: 'other', status: 'error' }), events: [] })
    await until(() => expect(byTestId(el, 'assist-will-touch-a.txt')).not.toBeNull())
    expect(byTestId(el, 'assist-status')?.getAttribute('data-status')).toBe('awaiting')
    expect(byTestId(el, 'assist-plan')?.textContent).toContain('1. Edit a.txt')
    expect(byTestId(el, 'assist-events')?.textContent).toContain('Here is my plan.')
    byTestId(el, 'assist-execute')!.click()
    await until(() => expect(calls).toContainEqual(['AssistRun', 't1', 0]))
    await until(() => expect(byTestId(el, 'assist-stop')).not.toBeNull())
  })

  it('offers to allow a denied tool and shows the change list with a diff and a confirmed restore', async () => {
    history = [{ kind: 'thread', threadId: 't9', sessionId: 's9', cwd: '/r/app', project: 'app', title: 'Old task', firstPrompt: 'x', lastPrompt: 'x', updatedAt: '2026-01-01T00:00:00Z', status: 'idle', runningInTerminal: false }]
    const el = mountPage(AssistantPage)
    await until(() => expect(byTestId(el, 'assist-open-t9')).not.toBeNull())
    byTestId(el, 'assist-open-t9')!.click()
    await until(() => expect(byTestId(el, 'assist-events')?.textContent).toContain('old reply'))

    emit('assist:event', {
      threadId: 't9',
      thread: thread({ id: 't9', status: 'idle', preflight: undefined }),
      events: [{ threadId: 't9', seq: 2, kind: 'result', at: '', denials: [{ toolName: 'Bash', toolUseId: 'u1' }] }],
    })
    await until(() => expect(byTestId(el, 'assist-allow-Bash')).not.toBeNull())
    byTestId(el, 'assist-allow-Bash')!.click()
    await until(() => expect(calls).toContainEqual(['AssistAllowTool', 't9', 'Bash']))
    await until(() => expect(byTestId(el, 'assist-stop')).not.toBeNull())

    emit('assist:event', { threadId: 't9', thread: thread({ id: 't9', status: 'idle', preflight: undefined }), events: [] })
    await until(() => expect(byTestId(el, 'assist-changes')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'assist-changes')!.click()
    await until(() => expect(byTestId(el, 'assist-change-a.txt')).not.toBeNull())
    byTestId(el, 'assist-diff-a.txt')!.click()
    await until(() => expect(byTestId(el, 'assist-diff')?.textContent).toContain('+TWO'))

    byTestId(el, 'assist-change-a.txt')!.querySelector<HTMLElement>('.n-checkbox')!.click()
    await until(() => expect(byTestId(el, 'assist-restore')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'assist-restore')!.click()
    expect(calls.some((c) => c[0] === 'AssistRestoreCheckpoint')).toBe(false)
    const confirm = await vi.waitFor(() => {
      const b = [...document.querySelectorAll<HTMLElement>('.n-popconfirm button')].find((x) => /确认|Confirm/.test(x.textContent ?? ''))
      if (!b) throw new Error('no confirm button')
      return b
    })
    confirm.click()
    await until(() => expect(calls).toContainEqual(['AssistRestoreCheckpoint', 't9', ['a.txt'], true]))
    await until(() => expect(byTestId(el, 'assist-notice')?.textContent).toContain('1'))
  })

  it('keeps a folder typed before the settings arrive', async () => {
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    const base = bridge.call.getMockImplementation()!
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'AssistGetSettings') await gate
      return base(method, ...args)
    })
    const el = mountPage(AssistantPage)
    typeInto(el, 'assist-cwd', '/typed/here')
    release()
    await until(() => expect(calls.some((c) => c[0] === 'AssistListAssistants')).toBe(true))
    typeInto(el, 'assist-prompt', 'go')
    await until(() => expect(byTestId(el, 'assist-start')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'assist-start')!.click()
    await until(() => expect(calls.find((c) => c[0] === 'AssistStart')?.[1]).toMatchObject({ cwd: '/typed/here' }))
  })

  it('takes the updates a run sent before its start call answered', async () => {
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    const base = bridge.call.getMockImplementation()!
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'AssistStart') await gate
      return base(method, ...args)
    })
    const el = mountPage(AssistantPage)
    await until(() => expect(calls.some((c) => c[0] === 'AssistListAssistants')).toBe(true))
    typeInto(el, 'assist-prompt', 'Fix a.txt')
    await until(() => expect(byTestId(el, 'assist-start')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'assist-start')!.click()
    await until(() => expect(bridge.call.mock.calls.some((c) => c[0] === 'AssistStart')).toBe(true))
    emit('assist:event', {
      threadId: 't1',
      thread: thread({ status: 'awaiting', preflight: report(), updatedAt: '2026-01-01T00:00:02Z' }),
      events: [{ threadId: 't1', seq: 1, kind: 'text', at: '', text: 'Here is my plan.' }],
    })
    release()
    await until(() => expect(byTestId(el, 'assist-will-touch-a.txt')).not.toBeNull())
    expect(byTestId(el, 'assist-status')?.getAttribute('data-status')).toBe('awaiting')
    expect(byTestId(el, 'assist-events')?.textContent).toContain('Here is my plan.')
  })

  it('keeps the end of a run that arrived before the run call answered', async () => {
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    const base = bridge.call.getMockImplementation()!
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'AssistRun') {
        await gate
        calls.push([method, ...args])
        return thread({ status: 'running', preflight: report(), updatedAt: '2026-01-01T00:00:03.100000000Z' })
      }
      return base(method, ...args)
    })
    const el = mountPage(AssistantPage)
    await until(() => expect(calls.some((c) => c[0] === 'AssistListAssistants')).toBe(true))
    typeInto(el, 'assist-prompt', 'Fix a.txt')
    await until(() => expect(byTestId(el, 'assist-start')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'assist-start')!.click()
    await until(() => expect(byTestId(el, 'assist-check-cwd')).not.toBeNull())
    emit('assist:event', { threadId: 't1', thread: thread({ status: 'awaiting', preflight: report(), updatedAt: '2026-01-01T00:00:02Z' }), events: [] })
    await until(() => expect(byTestId(el, 'assist-execute')).not.toBeNull())
    byTestId(el, 'assist-execute')!.click()
    await until(() => expect(bridge.call.mock.calls.some((c) => c[0] === 'AssistRun')).toBe(true))
    emit('assist:event', { threadId: 't1', thread: thread({ status: 'idle', preflight: report(), updatedAt: '2026-01-01T00:00:03.200000000Z' }), events: [] })
    release()
    await until(() => expect(calls.some((c) => c[0] === 'AssistRun')).toBe(true))
    await until(() => expect(byTestId(el, 'assist-execute')).toBeNull())
    expect(byTestId(el, 'assist-status')?.getAttribute('data-status')).toBe('idle')
    expect(byTestId(el, 'assist-changes')?.hasAttribute('disabled')).toBe(false)
  })

  it('continues a session from the history', async () => {
    history = [{ kind: 'session', sessionId: 'sess-1', cwd: '/r/app', project: 'app', title: 'Terminal work', firstPrompt: 'x', lastPrompt: 'y', updatedAt: '2026-01-01T00:00:00Z', runningInTerminal: true }]
    const el = mountPage(AssistantPage)
    await until(() => expect(byTestId(el, 'assist-resume-sess-1')).not.toBeNull())
    expect(byTestId(el, 'assist-history-sess-1')?.textContent).toContain('终端中运行')
    const input = byTestId(el, 'assist-history-sess-1')!.querySelector('input')!
    input.value = 'keep going'
    input.dispatchEvent(new Event('input', { bubbles: true }))
    await until(() => expect(byTestId(el, 'assist-resume-sess-1')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'assist-resume-sess-1')!.click()
    await until(() => expect(calls).toContainEqual(['AssistResume', 'sess-1', '/r/app', 'keep going']))
  })
})
