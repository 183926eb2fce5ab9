import { beforeEach, describe, expect, it, vi } from 'vitest'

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

import { byTestId, mountPage, until } from './testing'
import LivePage from './LivePage.vue'

const session = (over: Record<string, unknown> = {}) => ({
  sessionId: 'S1',
  tool: 'claude',
  cwd: '/home/ana/my-app',
  projectName: 'my-app',
  startedAt: '2025-05-01T10:00:00Z',
  lastActivity: new Date().toISOString(),
  model: 'claude-sonnet-4-5',
  transcriptPath: '/home/ana/.claude/projects/-home-ana-my-app/S1.jsonl',
  status: 'tool_call',
  pendingTool: { name: 'Bash', preview: 'make test', startedAt: new Date(Date.now() - 65_000).toISOString() },
  recent: [{ time: '2025-05-01T10:00:01Z', kind: 'tool', label: '调用工具 Bash', details: 'make test' }],
  messageCount: 2,
  toolCallCount: 1,
  inputTokens: 10,
  outputTokens: 5,
  cacheCreateTokens: 0,
  cacheReadTokens: 0,
  estimatedUsd: 0.0123,
  bashCommands: ['make test'],
  filesTouched: [{ path: '/home/ana/my-app/a.go', count: 2, kind: 'edit' }],
  ...over,
})

const emptyFrame = {
  at: '2025-05-01T10:00:00Z',
  events: [],
  models: [],
  sources: [],
  totalCostPerMin: 0,
  ambient: 0,
  ambientEnabled: true,
  totals: { windowMinutes: 15, costUsd: 0, savedUsd: 0, turns: 0, tokensIn: 0, tokensOut: 0, cacheRead: 0 },
}

let live: unknown[] = []
let all: unknown[] = []
let tail: unknown[] = []

beforeEach(() => {
  for (const k of Object.keys(bridge.listeners)) delete bridge.listeners[k]
  live = [session()]
  all = [session(), session({ sessionId: 'OLD', status: 'idle', pendingTool: undefined, projectName: 'old' })]
  tail = [{ type: 'user', timestamp: '2025-05-01T10:00:00Z', content: 'run the tests' }]
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    if (method === 'GetLiveSessions') return live
    if (method === 'GetFlowSnapshot') return emptyFrame
    if (method === 'GetFlowAmbient') return true
    if (method === 'ContextDietReport') return { generatedAt: '2025-05-01T10:00:00Z', tools: [] }
    if (method === 'GetAllLiveSessions') return all
    if (method === 'GetSessionTranscript') {
      if (args[0] !== session().transcriptPath) throw new Error('transcript path is outside the allowed CLI session directories')
      return tail
    }
    throw new Error(`unexpected ${method}`)
  })
})

const emit = (event: string) => (bridge.listeners[event] ?? []).forEach((f) => f(undefined))

describe('LivePage', () => {
  it('shows a session with its status, pending call and age, activity, commands, files and cost', async () => {
    const el = mountPage(LivePage)
    await until(() => expect(byTestId(el, 'live-session-claude-S1')).not.toBeNull())
    const card = byTestId(el, 'live-session-claude-S1')!
    expect(byTestId(card, 'live-project')!.textContent).toBe('my-app')
    expect(byTestId(card, 'live-status')!.textContent).toMatch(/等待工具|Tool call/)
    expect(byTestId(card, 'live-pending')!.textContent).toMatch(/Bash[\s\S]*make test[\s\S]*1m\d+s/)
    expect(byTestId(card, 'live-recent')!.textContent).toContain('调用工具 Bash')
    expect(byTestId(card, 'live-bash')!.textContent).toContain('make test')
    expect(byTestId(card, 'live-files')!.textContent).toContain('a.go')
    expect(byTestId(card, 'live-cost')!.textContent).toBe('$0.0123')
    expect(bridge.call).not.toHaveBeenCalledWith('GetAllLiveSessions')
  })

  it('rereads sessions and the open transcript on livesession:update', async () => {
    const el = mountPage(LivePage)
    await until(() => expect(byTestId(el, 'live-open-transcript')).not.toBeNull())
    byTestId(el, 'live-open-transcript')!.click()
    await until(() => expect(byTestId(el, 'live-transcript-events')!.textContent).toContain('run the tests'))
    live = [session({ status: 'running', pendingTool: undefined })]
    tail = [...tail, { type: 'assistant', timestamp: '2025-05-01T10:00:05Z', content: 'all green' }]
    emit('livesession:update')
    await until(() => expect(byTestId(el, 'live-transcript-events')!.textContent).toContain('all green'))
    await until(() => expect(byTestId(el, 'live-pending')).toBeNull())
    expect(byTestId(el, 'live-status')!.textContent).toMatch(/运行中|Running/)
  })

  it('shows every tracked session when asked, and an empty list otherwise', async () => {
    live = []
    const el = mountPage(LivePage)
    await until(() => expect(byTestId(el, 'live-empty')).not.toBeNull())
    byTestId(el, 'live-show-all')!.click()
    await until(() => expect(byTestId(el, 'live-session-claude-OLD')).not.toBeNull())
  })
})
