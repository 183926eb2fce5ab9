import { beforeEach, describe, expect, it, vi } from 'vitest'

type Handler = (data: unknown) => void
const handlers = new Map<string, Handler>()
const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn(),
}))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, until } from './testing'
import StarterPacksPage from './StarterPacksPage.vue'

const card = (id: string, readyTool: string) => ({
  id, title: `${id} 标题`, summary: '摘要', audience: '新手', tools: ['claude', 'codex'], skills: ['文档协作写作'],
  mcp: ['长期记忆'], guard: true, hasPreset: true, sources: [`https://example.invalid/${id}`], readyTool, applied: false,
  rulesPreview: '# 守则',
})
const view = {
  token: 'tok-1', packId: 'writing-office', packTitle: '写作办公', tool: 'claude', needsTool: false, preferredTools: ['claude', 'codex'],
  items: [
    { kind: 'tool', id: 'claude', title: '使用已安装的工具', status: 'keep', reason: 'claude' },
    { kind: 'skill', id: 'xlsx', title: 'Excel 表格', status: 'skip', reason: '官方来源里没找到这个技能（缺少 SKILL.md）。' },
    { kind: 'guard', id: 'guard', title: '危险命令拦截', status: 'skip', reason: '现有的配置文件格式有问题', retry: true },
  ],
  files: [{ path: '/h/.claude/CLAUDE.md', kind: 'create', summary: '+9 -0', diff: '+<!-- begin -->\n', truncated: true }],
  warnings: ['关闭助手窗口'], hasChanges: true, partial: true,
}
const text = (root: HTMLElement, id: string) => byTestId(root, id)?.textContent?.trim() ?? ''

function pending<T>() {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => { resolve = r })
  return { promise, resolve }
}

beforeEach(() => {
  localStorage.clear()
  lang.value = 'zh'
  handlers.clear()
  bridge.call.mockReset()
  bridge.on.mockReset()
  bridge.on.mockImplementation((event: string, fn: Handler) => {
    handlers.set(event, fn)
    return () => handlers.delete(event)
  })
})

describe('starter packs page', () => {
  it('shows the cards, previews with progress and cancel, then the items, files and discard', async () => {
    const preview = pending<unknown>()
    const calls: unknown[][] = []
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      calls.push([method, ...args])
      if (method === 'StarterPacksAvailable') return Promise.resolve(true)
      if (method === 'ListStarterPacks') return Promise.resolve([card('web-frontend', 'claude'), card('writing-office', '')])
      if (method === 'PreviewStarterPack') return preview.promise
      return Promise.resolve(null)
    })
    const el = mountPage(StarterPacksPage)
    await until(() => expect(byTestId(el, 'starter-card-writing-office')).not.toBeNull())
    expect(text(el, 'starter-ready-web-frontend')).toContain('Claude Code')
    expect(text(el, 'starter-ready-writing-office')).toBe('请先安装一个支持的工具')
    expect(byTestId(el, 'starter-card-web-frontend')!.textContent).toContain('https://example.invalid/web-frontend')

    ;(byTestId(el, 'starter-preview-web-frontend') as HTMLButtonElement).click()
    await until(() => expect(byTestId(el, 'starter-progress')).not.toBeNull())
    expect(calls).toContainEqual(['PreviewStarterPack', 'web-frontend', 'claude', 'zh'])
    handlers.get('activity:event')!({ id: 'starter-pack-preview', phase: 'start', titleZh: '准备场景包（从官方来源获取技能）', titleEn: 'x' })
    await until(() => expect(text(el, 'starter-progress')).toContain('准备场景包（从官方来源获取技能）'))
    ;(byTestId(el, 'starter-cancel') as HTMLButtonElement).click()
    expect(calls).toContainEqual(['CancelStarterPackPreview'])

    preview.resolve(view)
    await until(() => expect(byTestId(el, 'starter-view')).not.toBeNull())
    expect(byTestId(el, 'starter-progress')).toBeNull()
    expect(text(el, 'starter-item-xlsx')).toContain('官方来源里没找到这个技能（缺少 SKILL.md）。')
    expect(text(el, 'starter-item-xlsx')).toContain('跳过')
    expect(byTestId(byTestId(el, 'starter-item-xlsx')!, 'starter-retry')).toBeNull()
    expect(text(byTestId(el, 'starter-item-guard')!, 'starter-retry')).toContain('重新预览')
    expect(text(el, 'starter-diff')).toBe('+<!-- begin -->')
    expect(byTestId(el, 'starter-truncated')).not.toBeNull()
    expect(byTestId(el, 'starter-partial')).not.toBeNull()
    expect(text(el, 'starter-warning')).toBe('关闭助手窗口')

    ;(byTestId(el, 'starter-discard') as HTMLButtonElement).click()
    await until(() => expect(byTestId(el, 'starter-view')).toBeNull())
    expect(calls).toContainEqual(['DiscardStarterPackPreview', 'tok-1'])
  })

  it('says so when starter packs are off and lists nothing', async () => {
    const methods: string[] = []
    bridge.call.mockImplementation((method: string) => {
      methods.push(method)
      if (method === 'StarterPacksAvailable') return Promise.resolve(false)
      return Promise.resolve([])
    })
    const el = mountPage(StarterPacksPage)
    await until(() => expect(byTestId(el, 'starter-unavailable')).not.toBeNull())
    expect(methods).toEqual(['StarterPacksAvailable'])
    expect(el.querySelectorAll('[data-testid^="starter-card-"]').length).toBe(0)
  })

  it('applies a preview, marks the card, and restores with a copy kept after a refusal', async () => {
    let applied = false
    let restoredOnce = false
    const calls: unknown[][] = []
    const record = (status: string) => ({
      id: 'sp-1', packId: 'web-frontend', packTitle: '网页前端', tool: 'claude', appliedAt: '2026-01-01T00:00:00.000Z',
      status, fileCount: 3, restorable: status === 'applied',
    })
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      calls.push([method, ...args])
      if (method === 'StarterPacksAvailable') return Promise.resolve(true)
      if (method === 'ListStarterPacks') {
        const c = card('web-frontend', 'claude')
        return Promise.resolve([applied ? { ...c, applied: true, appliedId: 'sp-1', incomplete: true, missingCount: 1, missing: ['前端设计'] } : c])
      }
      if (method === 'ListStarterPackRecords') return Promise.resolve(applied ? [record(restoredOnce ? 'restored' : 'applied')] : [])
      if (method === 'PreviewStarterPack') return Promise.resolve({ ...view, packId: 'web-frontend' })
      if (method === 'ApplyStarterPack') {
        applied = true
        return Promise.resolve({ success: true, recordId: 'sp-1', packId: 'web-frontend', files: ['/h/.claude/CLAUDE.md'], title: '场景包已应用，随时可以一键还原' })
      }
      if (method === 'RestoreStarterPack' && args[2] === false) {
        return Promise.resolve({ success: false, needsForce: true, conflicts: [{ path: '/h/.claude/CLAUDE.md', reason: '改过' }], newerPacks: ['写作办公'],
          restored: 0, removed: 0, title: '有文件在应用之后被改过，还原会覆盖这些改动', reason: '之后又应用了：写作办公。先还原它们通常就能解决。' })
      }
      if (method === 'RestoreStarterPack') {
        restoredOnce = true
        return Promise.resolve({ success: true, restored: 1, removed: 2, keptCopy: true, keptPath: '/d/kept/sp-1-x', title: '已还原到应用之前的样子' })
      }
      return Promise.resolve(null)
    })
    const el = mountPage(StarterPacksPage)
    await until(() => expect(byTestId(el, 'starter-preview-web-frontend')).not.toBeNull())
    ;(byTestId(el, 'starter-preview-web-frontend') as HTMLButtonElement).click()
    await until(() => expect(byTestId(el, 'starter-apply')).not.toBeNull())
    ;(byTestId(el, 'starter-apply') as HTMLButtonElement).click()
    await until(() => expect(text(el, 'starter-outcome')).toContain('场景包已应用'))
    expect(calls).toContainEqual(['ApplyStarterPack', 'tok-1', 'zh'])
    expect(byTestId(el, 'starter-view')).toBeNull()
    expect(text(el, 'starter-written')).toContain('/h/.claude/CLAUDE.md')
    await until(() => expect(byTestId(el, 'starter-incomplete-web-frontend')).not.toBeNull())
    expect(text(el, 'starter-missing-web-frontend')).toContain('缺少：前端设计')

    ;(byTestId(el, 'starter-restore-sp-1') as HTMLButtonElement).click()
    await until(() => expect(byTestId(el, 'starter-restore-force')).not.toBeNull())
    expect(text(el, 'starter-conflicts')).toContain('/h/.claude/CLAUDE.md')
    expect(text(el, 'starter-restore-reason')).toContain('写作办公')
    ;(byTestId(el, 'starter-restore-force') as HTMLButtonElement).click()
    await until(() => expect(text(el, 'starter-kept')).toContain('/d/kept/sp-1-x'))
    expect(calls).toContainEqual(['RestoreStarterPack', 'sp-1', 'zh', true])
    expect(text(el, 'starter-record-status')).toBe('已还原')
    expect(byTestId(el, 'starter-restore-sp-1')).toBeNull()
  })

  it('sends the user back to preview when the preview went stale', async () => {
    const calls: unknown[][] = []
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      calls.push([method, ...args])
      if (method === 'StarterPacksAvailable') return Promise.resolve(true)
      if (method === 'ListStarterPacks') return Promise.resolve([card('web-frontend', 'claude')])
      if (method === 'PreviewStarterPack') return Promise.resolve({ ...view, packId: 'web-frontend' })
      if (method === 'ApplyStarterPack') {
        return Promise.resolve({ success: false, stale: true, packId: 'web-frontend', title: '预览之后文件被改动了，请重新预览', reason: '没有写入任何内容。' })
      }
      return Promise.resolve([])
    })
    const el = mountPage(StarterPacksPage)
    await until(() => expect(byTestId(el, 'starter-preview-web-frontend')).not.toBeNull())
    ;(byTestId(el, 'starter-preview-web-frontend') as HTMLButtonElement).click()
    await until(() => expect(byTestId(el, 'starter-apply')).not.toBeNull())
    ;(byTestId(el, 'starter-apply') as HTMLButtonElement).click()
    await until(() => expect(byTestId(el, 'starter-preview-again')).not.toBeNull())
    expect(text(el, 'starter-outcome-reason')).toBe('没有写入任何内容。')
    ;(byTestId(el, 'starter-preview-again') as HTMLButtonElement).click()
    await until(() => expect(calls.filter((c) => c[0] === 'PreviewStarterPack').length).toBe(2))
    await until(() => expect(byTestId(el, 'starter-outcome')).toBeNull())
  })
})
