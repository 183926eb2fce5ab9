import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from '../testing'
import ConversationsPage from '../ConversationsPage.vue'
import { takeAssistDraft } from '../../assistDraft'

const session = {
  tool: 'claude',
  sessionID: 'S',
  path: '/t/S.jsonl',
  cwd: '/home/ana/app',
  startedAt: '2025-05-01T10:00:00Z',
  endedAt: '2025-05-01T10:05:00Z',
  messageCount: 2,
  userMessages: 1,
  assistantMessages: 1,
  totalTokens: 1,
  hasErrors: false,
  interrupts: 0,
  toolRejects: 0,
  toolErrors: 0,
  fileModTime: 0,
  fileSize: 1,
}
const targets = [
  { id: 'assist', label: 'assist', installed: true, kind: 'assist' },
  { id: 'claude', label: 'claude', installed: true, kind: 'terminal' },
  { id: 'codex', label: 'codex', installed: true, kind: 'terminal' },
  { id: 'gemini', label: 'gemini', installed: false, kind: 'terminal' },
]
const brief = {
  sourceTool: 'claude',
  sessionId: 'S',
  cwd: '/home/ana/app',
  markdown: '> 这是从另一助手工具的会话接力过来的上下文\n\n## 目标\nX',
  costUsd: 0.0125,
  chars: 321,
  truncated: true,
  createdAt: '2025-05-01T10:06:00Z',
  filePath: '/d/handoff/S.md',
}

function backend(over: Record<string, (...args: unknown[]) => unknown> = {}) {
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    ListConversations: () => [session],
    GetConversation: () => ({ meta: session, events: [] }),
    GetProjectContextFiles: () => [],
    GetDLPHitsForSession: () => [],
    ConversationSearchStatus: () => ({ available: true, files: 0, messages: 0, lastSync: '', syncing: false }),
    SearchConversations: () => [],
    HandoffTargets: () => targets,
    HandoffBuild: () => brief,
    HandoffLaunch: () => null,
    HandoffCancel: () => null,
    ...over,
  }
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    if (!answers[method]) throw new Error(`unexpected call ${method}`)
    return answers[method]!(...args)
  })
}

async function openPanel(): Promise<HTMLElement> {
  const el = mountPage(ConversationsPage)
  await until(() => expect(byTestId(el, 'conversation-row-claude-S')).not.toBeNull())
  byTestId(el, 'conversation-row-claude-S')!.click()
  await until(() => expect(byTestId(el, 'conversation-handoff')).not.toBeNull())
  byTestId(el, 'conversation-handoff')!.click()
  await until(() => expect(byTestId(el, 'handoff-target-codex')).not.toBeNull())
  return el
}

const checked = (el: HTMLElement, id: string) =>
  byTestId(el, `handoff-target-${id}`)!.querySelector('input')!.checked
const disabled = (el: HTMLElement, id: string) =>
  byTestId(el, `handoff-target-${id}`)!.querySelector('input')!.disabled

beforeEach(() => {
  bridge.call.mockReset()
})

describe('hand-off panel', () => {
  it('marks the source, disables missing tools, builds and launches the chosen tool in the folder', async () => {
    backend()
    const el = await openPanel()
    expect(byTestId(el, 'handoff-target-claude')!.textContent).toContain('来源')
    expect(disabled(el, 'gemini')).toBe(true)
    await until(() => expect(checked(el, 'codex')).toBe(true))

    byTestId(el, 'handoff-build')!.click()
    await until(() => expect(byTestId(el, 'handoff-editor')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('HandoffBuild', '/t/S.jsonl', '')
    expect(byTestId(el, 'handoff-cost')!.textContent).toContain('$0.0125')
    expect(byTestId(el, 'handoff-chars')!.textContent).toContain('321')
    expect(byTestId(el, 'handoff-truncated')).not.toBeNull()
    typeInto(el, 'handoff-editor', 'edited brief')
    byTestId(el, 'handoff-launch')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('HandoffLaunch', 'codex', '/home/ana/app'))
    await until(() => expect(byTestId(el, 'handoff-notice')).not.toBeNull())
  })

  it('cancels a running build and shows its answer', async () => {
    let finish: (v: unknown) => void = () => {}
    backend({
      HandoffBuild: () => new Promise((_ok, fail) => (finish = fail)),
      HandoffCancel: () => {
        finish(new Error('cancelled: 已取消生成'))
        return null
      },
    })
    const el = await openPanel()
    byTestId(el, 'handoff-build')!.click()
    await until(() => expect(byTestId(el, 'handoff-cancel')).not.toBeNull())
    byTestId(el, 'handoff-cancel')!.click()
    await until(() => expect(byTestId(el, 'handoff-error')?.textContent).toContain('已取消生成'))
    expect(bridge.call).toHaveBeenCalledWith('HandoffCancel', '/t/S.jsonl')
    expect(byTestId(el, 'handoff-cancel')).toBeNull()
  })

  it('offers the default folder after a bad-cwd refusal, and hands to the assistant panel', async () => {
    backend({
      HandoffLaunch: (_t, cwd) => {
        if (cwd) throw new Error('bad-cwd: 文件夹不存在')
        return null
      },
    })
    const el = await openPanel()
    byTestId(el, 'handoff-build')!.click()
    await until(() => expect(byTestId(el, 'handoff-launch')).not.toBeNull())
    byTestId(el, 'handoff-launch')!.click()
    await until(() => expect(byTestId(el, 'handoff-launch-default')).not.toBeNull())
    byTestId(el, 'handoff-launch-default')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('HandoffLaunch', 'codex', ''))

    byTestId(el, 'handoff-target-assist')!.querySelector('input')!.click()
    await until(() => expect(checked(el, 'assist')).toBe(true))
    byTestId(el, 'handoff-launch')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('HandoffLaunch', 'assist', ''))
    expect(takeAssistDraft()).toBe('工作目录:/home/ana/app\n\n' + brief.markdown)
  })
})
