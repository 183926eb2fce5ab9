import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import ConversationsPage from './ConversationsPage.vue'

type Row = Record<string, unknown> & { tool: string; sessionID: string; hasDLPHits?: boolean }
const row = (tool: string, sessionID: string, extra: Record<string, unknown> = {}): Row => ({
  tool,
  sessionID,
  path: `/t/${sessionID}.jsonl`,
  startedAt: '2025-05-01T10:00:00Z',
  endedAt: '2025-05-01T10:05:00Z',
  messageCount: 3,
  userMessages: 1,
  assistantMessages: 1,
  totalTokens: 42,
  hasErrors: false,
  interrupts: 0,
  toolRejects: 0,
  toolErrors: 0,
  fileModTime: 0,
  fileSize: 10,
  schemaV: 3,
  ...extra,
})

const rows = [
  row('claude', 'S', { cwd: '/home/ana/my-app', firstPrompt: 'deploy it', hasDLPHits: true }),
  row('codex', 'rollout-1'),
]

function backend(over: Record<string, (...args: unknown[]) => unknown> = {}) {
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    ListConversations: (f) => {
      const filter = f as { tool?: string; onlyDLPHits?: boolean; startAfter?: string }
      return rows.filter((r) => (!filter.tool || r.tool === filter.tool) && (!filter.onlyDLPHits || r.hasDLPHits))
    },
    GetConversation: (tool, id) => ({
      meta: rows.find((r) => r.tool === tool && r.sessionID === id),
      events:
        id === 'S'
          ? [
              { type: 'meta', timestamp: '0001-01-01T00:00:00Z', raw: { type: 'queue-operation' } },
              { type: 'user', timestamp: '2025-05-01T10:00:00Z', content: 'deploy it' },
              { type: 'tool_use', timestamp: '2025-05-01T10:00:01Z', content: 'ok', toolName: 'Bash', toolArgs: { command: 'make' } },
            ]
          : null,
    }),
    GetProjectContextFiles: () => [
      { path: '/home/ana/my-app/CLAUDE.md', name: 'CLAUDE.md', content: 'rules', size: 300000, truncated: true },
    ],
    GetDLPHitsForSession: (tool) =>
      tool === 'claude'
        ? [{ id: 'e1', timestamp: '2025-05-01T10:00:02Z', operation: 'dlp.block', target: '/v1/messages', outcome: 'ok' }]
        : [],
    ReindexConversations: () => ({ scanned: 2, added: 1, updated: 0, removed: 0, errors: 0 }),
    ...over,
  }
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => answers[method]!(...args))
}

beforeEach(() => {
  bridge.call.mockReset()
})

describe('conversations page', () => {
  it('lists, filters by tool and DLP hits, and sends the filter the back-end reads', async () => {
    backend()
    const el = mountPage(ConversationsPage)
    await until(() => expect(byTestId(el, 'conversation-row-codex-rollout-1')).not.toBeNull())
    expect(byTestId(el, 'conversation-row-claude-S')?.textContent).toContain('/home/ana/my-app')
    expect(byTestId(el, 'conversation-row-claude-S')?.querySelector('[data-testid="conversation-dlp-tag"]')).not.toBeNull()

    byTestId(el, 'conversations-only-dlp')!.click()
    typeInto(el, 'conversations-folder', ' my-app ')
    const from = byTestId(el, 'conversations-from') as HTMLInputElement
    from.value = '2025-05-01'
    from.dispatchEvent(new Event('input', { bubbles: true }))
    byTestId(el, 'conversations-apply')!.click()
    await until(() => expect(byTestId(el, 'conversation-row-codex-rollout-1')).toBeNull())
    const last = bridge.call.mock.calls.filter((c) => c[0] === 'ListConversations').at(-1)![1]
    expect(last.onlyDLPHits).toBe(true)
    expect(last.cwdSubstring).toBe('my-app')
    // A picked day goes out as a full RFC 3339 time, never the bare date the back-end refuses.
    expect(last.startAfter).toMatch(/^2025-0[45]-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/)
    expect(new Date(last.startAfter).getDate()).toBe(1)
  })

  it('opens a conversation with its events, instruction files and DLP entries', async () => {
    backend()
    const el = mountPage(ConversationsPage)
    await until(() => expect(byTestId(el, 'conversation-row-claude-S')).not.toBeNull())
    byTestId(el, 'conversation-row-claude-S')!.click()
    await until(() => expect(el.querySelectorAll('[data-testid="conversation-event"]').length).toBe(2))
    expect(byTestId(el, 'conversation-events')?.textContent).toContain('→ Bash {"command":"make"}')
    // Record lines of other shapes show only when asked for.
    byTestId(el, 'conversation-show-meta')!.click()
    await until(() => expect(el.querySelectorAll('[data-testid="conversation-event"]').length).toBe(3))
    await until(() => expect(byTestId(el, 'conversation-dlp-entry')).not.toBeNull())
    expect(byTestId(el, 'conversation-context-CLAUDE.md')?.textContent).toContain('300000')
    expect(byTestId(el, 'conversation-context-truncated')).not.toBeNull()
    expect(bridge.call).toHaveBeenCalledWith('GetProjectContextFiles', '/home/ana/my-app')

    // A transcript without a readable line says so; no folder means no file lookup.
    byTestId(el, 'conversation-row-codex-rollout-1')!.click()
    await until(() => expect(byTestId(el, 'conversation-no-events')).not.toBeNull())
    expect(byTestId(el, 'conversation-no-dlp')).not.toBeNull()
    expect(bridge.call.mock.calls.filter((c) => c[0] === 'GetProjectContextFiles').length).toBe(1)
  })

  it('shows the back-end error and the reindex counts', async () => {
    backend({
      ListConversations: (f) => {
        if ((f as { model?: string }).model === 'bad') throw new Error('invalid startAfter "x": nope')
        return []
      },
    })
    const el = mountPage(ConversationsPage)
    await until(() => expect(byTestId(el, 'conversations-empty')).not.toBeNull())
    byTestId(el, 'conversations-reindex')!.click()
    await until(() => expect(byTestId(el, 'conversations-notice')?.textContent).toContain('新增 1'))
    typeInto(el, 'conversations-model', 'bad')
    byTestId(el, 'conversations-apply')!.click()
    await until(() => expect(byTestId(el, 'conversations-error')?.textContent).toContain('invalid startAfter'))
  })
})
