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

import { byTestId, mountPage, typeInto, until } from './testing'
import BoardPage from './BoardPage.vue'

const main = { path: '/r/app', branch: 'main', head: 'a1', isMain: true, locked: false, prunable: false }
const card = (over: Record<string, unknown>) => ({
  threadId: 't1', title: 'Fix login', cwd: '/r/app.deck-worktrees/fix-login', project: 'app', repoPath: '/r/app',
  worktreePath: '/r/app.deck-worktrees/fix-login', branch: 'deck/fix-login', status: 'running', startedAt: '',
  updatedAt: '', costUsd: 0, budgetUsd: 0, changesCount: 0, live: true, lastText: 'editing login.ts',
  lastPrompt: 'fix the login', interrupted: false, merged: false, ...over,
})

let repos: Array<Record<string, unknown>> = []
let cards: Array<Record<string, unknown>> = []
const calls: unknown[][] = []
const view = () => ({ cards, repos, counts: { total: cards.length, worktree: cards.length, running: 1 } })

beforeEach(() => {
  calls.length = 0
  repos = []
  cards = []
  for (const k of Object.keys(bridge.listeners)) delete bridge.listeners[k]
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, ...args])
    switch (method) {
      case 'BoardSnapshot':
        return view()
      case 'PickDirectory':
        return '/r/app'
      case 'BoardAddRepo':
        if (args[0] === '/r/plain') throw new Error('「/r/plain」不是 git 仓库:并行任务需要 git 来隔离每个任务的改动')
        repos = [{ path: '/r/app', name: 'app', branch: 'main', pinned: true, worktrees: [main] }]
        return view()
      case 'AssistListAssistants':
        return [{ id: '', name: 'Quarn', icon: '', toolType: 'quarn', model: '', supported: true }]
      case 'BoardStartTask':
        if (args[0] && (args[0] as { name: string }).name === 'Fix_1') throw new Error('任务名「Fix_1」不可用')
        cards = [card({ status: 'running' })]
        return cards[0]
      case 'BoardWorktreeDiff':
        return {
          repoPath: '/r/app', worktreePath: args[1], base: 'main', baseDetached: false, branch: 'deck/fix-login',
          ahead: 1, behind: 0, files: [{ path: 'login.ts', added: 3, deleted: 1, status: 'modified', binary: false }],
          added: 3, deleted: 1, dirty: true, dirtyFiles: ['notes.md'], patch: '+fixed line\n', truncated: false,
          mergedIntoBase: false,
        }
      case 'BoardCommitWorktree':
        return { commit: 'abcdef1234567', branch: 'deck/fix-login', message: args[2], files: ['notes.md'] }
      case 'BoardMerge':
        return { ok: false, conflicts: ['login.ts'], commit: '', message: '', base: 'main', branch: 'deck/fix-login',
                 squash: args[2], upToDate: false, merged: 1 }
      case 'CreateAgentWorktree':
        if (args[1] === 'Fix') throw new Error('invalid worktree name "Fix": only lowercase letters, digits, and hyphens are allowed')
        ;(repos[0]!.worktrees as unknown[]).push({ ...main, path: `/r/app.deck-worktrees/${args[1]}`, branch: `deck/${args[1]}`, isMain: false })
        return { path: `/r/app.deck-worktrees/${args[1]}`, branch: `deck/${args[1]}` }
      default:
        return null
    }
  })
})

describe('task board page', () => {
  it('pins a picked repository and makes a task worktree in it', async () => {
    const el = mountPage(BoardPage)
    await until(() => expect(byTestId(el, 'board-empty')).not.toBeNull())
    await until(() => expect(byTestId(el, 'board-pick')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'board-pick')!.click()
    await until(() => expect(byTestId(el, 'board-add')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'board-add')!.click()
    await until(() => expect(byTestId(el, 'board-repo-app')?.textContent).toContain('main'))
    expect(calls).toContainEqual(['BoardAddRepo', '/r/app'])

    typeInto(el, 'board-wt-name-app', 'Fix')
    await until(() => expect(byTestId(el, 'board-wt-create-app')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'board-wt-create-app')!.click()
    await until(() => expect(byTestId(el, 'board-error')?.textContent).toContain('invalid worktree name "Fix"'))

    typeInto(el, 'board-wt-name-app', ' fix-login ')
    await until(() => expect(byTestId(el, 'board-wt-create-app')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'board-wt-create-app')!.click()
    await until(() => expect(byTestId(el, 'board-wt-deck/fix-login')).not.toBeNull())
    expect(calls).toContainEqual(['CreateAgentWorktree', '/r/app', 'fix-login'])
    expect(byTestId(el, 'board-notice')?.textContent).toContain('deck/fix-login')
  })

  it('shows why a folder cannot be pinned', async () => {
    const el = mountPage(BoardPage)
    await until(() => expect(byTestId(el, 'board-empty')).not.toBeNull())
    typeInto(el, 'board-folder', '/r/plain')
    await until(() => expect(byTestId(el, 'board-add')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'board-add')!.click()
    await until(() => expect(byTestId(el, 'board-error')?.textContent).toContain('不是 git 仓库'))
  })

  it('groups cards by status and refreshes on board:changed', async () => {
    cards = [card({}), card({ threadId: 't2', title: 'Old', status: 'stopped', interrupted: true, lastText: '' })]
    const el = mountPage(BoardPage)
    await until(() => expect(byTestId(el, 'board-col-running')?.textContent).toContain('Fix login'))
    expect(byTestId(el, 'board-col-running')?.textContent).toContain('editing login.ts')
    expect(byTestId(el, 'board-col-stopped')?.textContent).toContain('已中断')
    expect(byTestId(el, 'board-col-stopped')?.textContent).toContain('fix the login')

    cards = [card({ status: 'idle', merged: true })]
    for (const fn of bridge.listeners['board:changed'] ?? []) fn(null)
    await until(() => expect(byTestId(el, 'board-col-idle')?.textContent).toContain('已合并'))
    expect(byTestId(el, 'board-col-running')?.textContent).not.toContain('Fix login')
  })

  it('starts a task in the pinned repository from the form', async () => {
    repos = [{ path: '/r/app', name: 'app', branch: 'main', pinned: true, worktrees: [main] }]
    const el = mountPage(BoardPage)
    await until(() => expect(byTestId(el, 'board-task-form')).not.toBeNull())
    typeInto(el, 'board-task-name', 'Fix_1')
    typeInto(el, 'board-task-prompt', 'fix the login')
    await until(() => expect(byTestId(el, 'board-task-start')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'board-task-start')!.click()
    await until(() => expect(byTestId(el, 'board-error')?.textContent).toContain('任务名「Fix_1」不可用'))

    typeInto(el, 'board-task-name', 'fix-login')
    await until(() => expect(byTestId(el, 'board-task-start')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'board-task-start')!.click()
    await until(() => expect(byTestId(el, 'board-notice')?.textContent).toContain('deck/fix-login'))
    expect(calls).toContainEqual(['BoardStartTask', {
      repoPath: '/r/app', name: 'fix-login', prompt: 'fix the login', assistantId: '', budgetUsd: 0, preflight: false,
    }])
    await until(() => expect(byTestId(el, 'board-col-running')?.textContent).toContain('Fix login'))
  })

  it('reviews, commits, shows merge conflicts and removes a task worktree', async () => {
    cards = [card({ status: 'idle' })]
    const wt = '/r/app.deck-worktrees/fix-login'
    const el = mountPage(BoardPage)
    await until(() => expect(byTestId(el, 'board-review-t1')).not.toBeNull())
    byTestId(el, 'board-review-t1')!.click()
    await until(() => expect(byTestId(el, 'board-diff-patch')?.textContent).toContain('+fixed line'))
    expect(byTestId(el, 'board-diff-file-login.ts')?.textContent).toContain('+3')
    expect(byTestId(el, 'board-diff-dirty')?.textContent).toContain('notes.md')
    expect(calls).toContainEqual(['BoardWorktreeDiff', '/r/app', wt])

    typeInto(el, 'board-commit-message', 'notes')
    await until(() => expect(byTestId(el, 'board-commit')?.classList.contains('n-button--loading')).toBe(false))
    byTestId(el, 'board-commit')!.click()
    await until(() => expect(byTestId(el, 'board-notice')?.textContent).toContain('abcdef12'))
    expect(calls).toContainEqual(['BoardCommitWorktree', '/r/app', wt, 'notes'])

    byTestId(el, 'board-merge-squash')!.click()  // off: a merge commit
    await until(() => expect(byTestId(el, 'board-merge')?.classList.contains('n-button--loading')).toBe(false))
    byTestId(el, 'board-merge')!.click()
    await until(() => expect(byTestId(el, 'board-conflicts')?.textContent).toContain('login.ts'))
    expect(calls).toContainEqual(['BoardMerge', '/r/app', wt, false, ''])
    expect(byTestId(el, 'board-error')?.textContent).toContain('冲突')

    await until(() => expect(byTestId(el, 'board-remove')?.classList.contains('n-button--loading')).toBe(false))
    // The click only asks, naming the worktree; nothing is removed before the answer.
    byTestId(el, 'board-remove')!.click()
    await until(() => expect(byTestId(document.body, 'board-remove-question')?.textContent).toContain(`删除「${wt}」？`))
    expect(byTestId(document.body, 'board-remove-question')!.textContent).toContain('分支保留')
    expect(calls.some((c) => c[0] === 'RemoveWorktree')).toBe(false)
    byTestId(document.body, 'board-remove-confirm')!.click()
    await until(() => expect(byTestId(el, 'board-review')).toBeNull())
    expect(calls).toContainEqual(['RemoveWorktree', '/r/app', wt, false])
  })

  it('refreshes once after a burst of assistant updates', async () => {
    const el = mountPage(BoardPage)
    await until(() => expect(byTestId(el, 'board-empty')).not.toBeNull())
    const snapshots = () => calls.filter((c) => c[0] === 'BoardSnapshot').length
    const before = snapshots()
    cards = [card({ status: 'idle' })]
    for (let i = 0; i < 5; i++) for (const fn of bridge.listeners['assist:event'] ?? []) fn({ threadId: 't1' })
    await until(() => expect(byTestId(el, 'board-col-idle')?.textContent).toContain('Fix login'))
    expect(snapshots()).toBe(before + 1)
  })
})
