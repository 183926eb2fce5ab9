import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from '../testing'
import ContextFilesPanel from './ContextFilesPanel.vue'

const tmpl = '# Project Context\n\nDescribe your project.\n'
const path = '/h/.claude/CLAUDE.md'
let disk: string | undefined
let applyAnswer: Record<string, unknown> | null
let undoAnswers: Array<Record<string, unknown>>

// The button renders enabled a tick after the edit, as a user would see it.
async function clickPreview(root: HTMLElement): Promise<void> {
  await until(() => expect(byTestId(root, 'context-editor-preview')?.hasAttribute('disabled')).toBe(false))
  byTestId(root, 'context-editor-preview')!.click()
}

const textOf = (root: HTMLElement) => byTestId(root, 'context-editor-text')?.querySelector('textarea')?.value

beforeEach(() => {
  disk = undefined
  applyAnswer = null
  undoAnswers = []
  bridge.call.mockReset()
  bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
    switch (method) {
      case 'GetContextFile':
        if (args[0] !== 'claude') return Promise.reject(new Error(`unknown tool: ${args[0]}`))
        return Promise.resolve({ tool: 'claude', scope: args[1], path, content: disk ?? tmpl, exists: disk !== undefined })
      case 'BuildContextFilePlan': {
        const [p, content] = args as [string, string]
        if (content.length > 20) return Promise.reject(new Error('上下文文件内容过大(21 字节,上限 20):请精简后再保存'))
        return Promise.resolve({
          id: 'plan-1',
          intent: 'save-context-file',
          description: `保存上下文文件 ${p}`,
          createdAt: '',
          changes: [{ path: p, kind: disk === undefined ? 'create' : 'update', before: disk ?? '', after: content, mode: 420, diffSummary: '+1 -0', unifiedDiff: `+${content}` }],
        })
      }
      case 'ApplyContextFilePlan': {
        if (applyAnswer) return Promise.resolve(applyAnswer)
        const plan = args[0] as { id: string; changes: Array<{ after: string }> }
        disk = plan.changes[0]?.after
        return Promise.resolve({ planID: plan.id, txID: 'tx-1', success: true, phase: 'done', startedAt: '', rollbackDone: false })
      }
      case 'UndoContextFileSave': {
        const next = undoAnswers.shift()
        if (next) return Promise.resolve(next)
        disk = undefined
        return Promise.resolve({ success: true, removed: [path], rolledBack: false })
      }
    }
    return Promise.reject(new Error(`unexpected ${method}`))
  })
})

describe('context files panel', () => {
  it('opens the template, previews the diff, applies and undoes the save', async () => {
    const root = mountPage(ContextFilesPanel)
    byTestId(root, 'contextfiles-user-claude')!.click()
    await until(() => expect(textOf(root)).toBe(tmpl))
    expect(bridge.call).toHaveBeenCalledWith('GetContextFile', 'claude', 'user')
    expect(byTestId(root, 'context-editor-path')?.textContent).toBe(path)
    expect(byTestId(root, 'context-editor-template')).not.toBeNull()
    expect(byTestId(root, 'context-editor-apply')?.hasAttribute('disabled')).toBe(true)

    typeInto(root, 'context-editor-text', '# mine\n')
    await clickPreview(root)
    await until(() => expect(byTestId(root, 'context-editor-diff')?.textContent).toContain('+# mine'))
    expect(bridge.call).toHaveBeenCalledWith('BuildContextFilePlan', path, '# mine\n')
    expect(byTestId(root, 'context-editor-plan')?.textContent).toContain('create')

    byTestId(root, 'context-editor-apply')!.click()
    await until(() => expect(byTestId(root, 'context-editor-saved')).not.toBeNull())
    expect(disk).toBe('# mine\n')
    expect(byTestId(root, 'context-editor-template')).toBeNull()
    expect(byTestId(root, 'context-editor-plan')).toBeNull()

    byTestId(root, 'context-editor-undo')!.click()
    await until(() => expect(byTestId(root, 'context-editor-undone')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('UndoContextFileSave', 'tx-1', false)
    // The created file is gone: the template is shown again.
    expect(textOf(root)).toBe(tmpl)
    expect(byTestId(root, 'context-editor-template')).not.toBeNull()
    expect(byTestId(root, 'context-editor-undo')).toBeNull()
  })

  it('shows a refused apply with its texts and a refused plan as an error', async () => {
    disk = 'old\n'
    const root = mountPage(ContextFilesPanel)
    byTestId(root, 'contextfiles-user-claude')!.click()
    await until(() => expect(textOf(root)).toBe('old\n'))
    // Nothing to preview while the text is the file's own.
    expect(byTestId(root, 'context-editor-preview')?.hasAttribute('disabled')).toBe(true)

    typeInto(root, 'context-editor-text', 'x'.repeat(21))
    await clickPreview(root)
    await until(() => expect(byTestId(root, 'context-editor-error')?.textContent).toContain('上下文文件内容过大'))

    typeInto(root, 'context-editor-text', 'new\n')
    await clickPreview(root)
    await until(() => expect(byTestId(root, 'context-editor-plan')).not.toBeNull())
    applyAnswer = {
      planID: 'plan-1',
      success: false,
      phase: 'pending',
      startedAt: '',
      rollbackDone: false,
      whatHappened: '文件在预览之后被改动过,为了不覆盖那次改动,没有写入。',
      whatExpected: '保存时文件应与预览时一致。',
      rawError: `${path} changed after the preview`,
    }
    byTestId(root, 'context-editor-apply')!.click()
    await until(() => expect(byTestId(root, 'context-editor-failed')?.textContent).toContain('文件在预览之后被改动过'))
    expect(byTestId(root, 'context-editor-failed')?.textContent).toContain('changed after the preview')
    expect(byTestId(root, 'context-editor-undo')).toBeNull()
    expect(disk).toBe('old\n')
  })

  it('offers a forced undo after a conflict and shows the restored text', async () => {
    disk = 'a\n'
    const root = mountPage(ContextFilesPanel)
    byTestId(root, 'contextfiles-user-claude')!.click()
    await until(() => expect(textOf(root)).toBe('a\n'))
    typeInto(root, 'context-editor-text', 'b\n')
    await clickPreview(root)
    await until(() => expect(byTestId(root, 'context-editor-plan')).not.toBeNull())
    byTestId(root, 'context-editor-apply')!.click()
    await until(() => expect(byTestId(root, 'context-editor-undo')).not.toBeNull())

    undoAnswers = [
      { success: false, conflicts: [{ path, reason: 'changed since the save' }], rolledBack: false },
      { success: true, restored: [path], overwritten: { [path]: 'c\n' }, rolledBack: false },
    ]
    byTestId(root, 'context-editor-undo')!.click()
    await until(() => expect(byTestId(root, 'context-editor-undo-failed')?.textContent).toContain('changed since the save'))
    byTestId(root, 'context-editor-undo-force')!.click()
    await until(() => expect(byTestId(root, 'context-editor-undone')).not.toBeNull())
    expect(bridge.call).toHaveBeenLastCalledWith('UndoContextFileSave', 'tx-1', true)
    expect(textOf(root)).toBe('a\n')
  })

  it('says why a tool cannot be opened', async () => {
    const root = mountPage(ContextFilesPanel)
    byTestId(root, 'contextfiles-user-gemini')!.click()
    await until(() => expect(byTestId(root, 'contextfiles-error')?.textContent).toContain('unknown tool: gemini'))
    expect(byTestId(root, 'context-editor')).toBeNull()
  })
})
