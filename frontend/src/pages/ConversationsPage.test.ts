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
    ConversationSearchStatus: () => ({ available: true, files: 7, messages: 42, lastSync: '2025-05-01T10:00:00Z', syncing: false }),
    SearchConversations: () => [],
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

  it('edits a project CLAUDE.md from the instruction files and shows it saved', async () => {
    let claude = '# rules\n'
    backend({
      GetProjectContextFiles: () => [
        { path: '/home/ana/my-app/QUARN.md', name: 'QUARN.md', content: 'q', size: 300000, truncated: true },
        { path: '/home/ana/my-app/CLAUDE.md', name: 'CLAUDE.md', content: claude, size: claude.length, truncated: false },
        { path: '/home/ana/my-app/AGENTS.md', name: 'AGENTS.md', content: 'a', size: 1, truncated: false },
      ],
      BuildContextFilePlan: (p, content) => ({
        id: 'p1',
        intent: 'save-context-file',
        description: `保存上下文文件 ${p}`,
        createdAt: '',
        changes: [{ path: p, kind: 'update', before: claude, after: content, mode: 420, diffSummary: '+1 -1', unifiedDiff: `-# rules\n+${content}` }],
      }),
      ApplyContextFilePlan: (plan) => {
        claude = (plan as { changes: Array<{ after: string }> }).changes[0]!.after
        return { planID: 'p1', txID: 'tx-1', success: true, phase: 'done', startedAt: '', rollbackDone: false }
      },
    })
    const el = mountPage(ConversationsPage)
    await until(() => expect(byTestId(el, 'conversation-row-claude-S')).not.toBeNull())
    byTestId(el, 'conversation-row-claude-S')!.click()
    await until(() => expect(byTestId(el, 'conversation-context-edit-CLAUDE.md')).not.toBeNull())
    // A file shown cut is never edited from its cut; other tools' files are not context files here.
    expect(byTestId(el, 'conversation-context-edit-QUARN.md')).toBeNull()
    expect(byTestId(el, 'conversation-context-edit-AGENTS.md')).toBeNull()

    byTestId(el, 'conversation-context-edit-CLAUDE.md')!.click()
    await until(() => expect(byTestId(el, 'context-editor-text')?.querySelector('textarea')?.value).toBe('# rules\n'))
    typeInto(el, 'context-editor-text', '# better rules\n')
    await until(() => expect(byTestId(el, 'context-editor-preview')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'context-editor-preview')!.click()
    await until(() => expect(byTestId(el, 'context-editor-diff')?.textContent).toContain('+# better rules'))
    byTestId(el, 'context-editor-apply')!.click()
    await until(() => expect(byTestId(el, 'context-editor-saved')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('BuildContextFilePlan', '/home/ana/my-app/CLAUDE.md', '# better rules\n')
    // The panel reads the files again and shows the saved text.
    await until(() => expect(byTestId(el, 'conversation-context-CLAUDE.md')?.querySelector('pre')?.textContent).toBe('# better rules\n'))
    expect(byTestId(el, 'context-editor-undo')).not.toBeNull()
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

  it('searches the messages after a pause, groups the hits and highlights the match', async () => {
    const hit = (sessionId: string, snippet: string, role = 'user') => ({
      tool: 'claude',
      sessionId,
      cwd: '/home/ana/my-app',
      path: `/t/${sessionId}.jsonl`,
      messageUuid: 'm',
      role,
      at: '2025-05-01T10:00:00Z',
      snippet,
    })
    backend({
      SearchConversations: (q) =>
        q === '部署'
          ? [
              hit('S', '先\u0001部署\u0002网关'),
              hit('S', '\u0001部署\u0002 two', 'assistant'),
              hit('S', '\u0001部署\u0002 three'),
              hit('S', '\u0001部署\u0002 four'),
              hit('rollout-1', '…再\u0001部署\u0002…'),
            ]
          : [],
    })
    const el = mountPage(ConversationsPage)
    await until(() => expect(byTestId(el, 'conversations-fts-status')?.textContent).toContain('42'))
    // One character asks nothing; quick typing asks once, for the last text, trimmed.
    typeInto(el, 'conversations-fts-input', '部')
    typeInto(el, 'conversations-fts-input', '部署 ')
    typeInto(el, 'conversations-fts-input', ' 部署 ')
    await until(() => expect(el.querySelectorAll('[data-testid="conversations-fts-group"]').length).toBe(2))
    const searches = bridge.call.mock.calls.filter((c) => c[0] === 'SearchConversations')
    expect(searches).toEqual([['SearchConversations', '部署', 60]])
    // Three hits per conversation at first; the rest on request.
    const first = el.querySelectorAll('[data-testid="conversations-fts-group"]')[0] as HTMLElement
    expect(first.querySelectorAll('[data-testid="conversations-fts-hit"]').length).toBe(3)
    expect(first.querySelector('[data-testid="conversations-fts-hit"]')?.textContent).toContain('先部署网关')
    const mark = first.querySelector('[data-testid="conversations-fts-mark"]')
    expect(mark?.tagName).toBe('MARK')
    expect(mark?.textContent).toBe('部署')
    ;(first.querySelector('[data-testid="conversations-fts-more"]') as HTMLElement).click()
    await until(() => expect(first.querySelectorAll('[data-testid="conversations-fts-hit"]').length).toBe(4))
    // A hit opens its conversation.
    byTestId(el, 'conversations-fts-open-claude-S')!.click()
    await until(() => expect(byTestId(el, 'conversation-viewer-id')?.textContent).toContain('S'))
    // Cleared below two characters: the hits go and no new search is made.
    typeInto(el, 'conversations-fts-input', 'x')
    await until(() => expect(byTestId(el, 'conversations-fts-group')).toBeNull())
    expect(bridge.call.mock.calls.filter((c) => c[0] === 'SearchConversations').length).toBe(1)
  })

  it('shows why search is unavailable and what a failed search said', async () => {
    backend({
      ConversationSearchStatus: () => ({ available: false, files: 0, messages: 0, lastSync: '0001-01-01T00:00:00Z', syncing: false, error: 'no such module: fts5' }),
      SearchConversations: () => {
        throw new Error('全文搜索不可用:数据库不支持 FTS5')
      },
    })
    const el = mountPage(ConversationsPage)
    await until(() => expect(byTestId(el, 'conversations-fts-status')?.textContent).toContain('no such module: fts5'))
    typeInto(el, 'conversations-fts-input', 'abc')
    await until(() => expect(byTestId(el, 'conversations-fts-error')?.textContent).toContain('数据库不支持 FTS5'))
  })

  it('exports the open conversation and forks it at a message', async () => {
    backend({
      GetConversation: () => ({
        meta: rows[0],
        events: [
          { type: 'user', messageUUID: 'u-1', timestamp: '2025-05-01T10:00:00Z', content: 'deploy it' },
          { type: 'meta', messageUUID: 'x-1', timestamp: '0001-01-01T00:00:00Z' },
        ],
      }),
      ExportConversation: (_tool, _id, format) => `/data/conversation-exports/claude-S.${format === 'json' ? 'json' : 'md'}`,
      ForkConversation: () => ({ newSessionID: 'new-id', newPath: '/t/new-id.jsonl', parentPath: '/t/S.jsonl', forkPointUUID: 'u-1', messagesKept: 1 }),
    })
    const el = mountPage(ConversationsPage)
    await until(() => expect(byTestId(el, 'conversation-row-claude-S')).not.toBeNull())
    byTestId(el, 'conversation-row-claude-S')!.click()
    await until(() => expect(byTestId(el, 'conversation-fork-u-1')).not.toBeNull())
    expect(byTestId(el, 'conversation-fork-x-1')).toBeNull()

    byTestId(el, 'conversation-export-markdown')!.click()
    await until(() => expect(byTestId(el, 'conversation-action-notice')?.textContent).toContain('claude-S.md'))
    byTestId(el, 'conversation-export-redact')!.click()
    byTestId(el, 'conversation-export-json')!.click()
    await until(() => expect(byTestId(el, 'conversation-action-notice')?.textContent).toContain('claude-S.json'))
    const exports = bridge.call.mock.calls.filter((c) => c[0] === 'ExportConversation')
    expect(exports).toEqual([
      ['ExportConversation', 'claude', 'S', 'markdown', false],
      ['ExportConversation', 'claude', 'S', 'json', true],
    ])

    byTestId(el, 'conversation-fork-u-1')!.click()
    await until(() => expect(byTestId(el, 'conversation-action-notice')?.textContent).toContain('new-id'))
    expect(bridge.call).toHaveBeenCalledWith('ForkConversation', 'claude', 'S', 'u-1')
  })

  it('says what a failed export said', async () => {
    backend({ ExportConversation: () => { throw new Error('export: mkdir output dir: denied') } })
    const el = mountPage(ConversationsPage)
    await until(() => expect(byTestId(el, 'conversation-row-claude-S')).not.toBeNull())
    byTestId(el, 'conversation-row-claude-S')!.click()
    await until(() => expect(byTestId(el, 'conversation-export-json')).not.toBeNull())
    byTestId(el, 'conversation-export-json')!.click()
    await until(() => expect(byTestId(el, 'conversation-action-error')?.textContent).toContain('mkdir output dir'))
  })
})
