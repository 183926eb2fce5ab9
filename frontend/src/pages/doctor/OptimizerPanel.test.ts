import { beforeEach, describe, expect, it, vi } from 'vitest'

type Handler = (data: unknown) => void
const handlers = new Map<string, Handler>()
const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn(),
}))
vi.mock('../../bridge', () => bridge)

import { lang } from '../../i18n'
import { byTestId, mountPage, until } from '../testing'
import OptimizerPanel from './OptimizerPanel.vue'

const item = (id: string, priority: number, key: string, target: string, autoFixable = true) => ({
  id, category: 'tool', priority, title: `optimizer.${key}.title`, description: `optimizer.${key}.desc`,
  action: id, target, autoFixable, status: 'pending',
})
const fixClaude = item('fix-config-claude', 1, 'fixConfig', 'claude')
const connect = item('connect-all-tools', 1, 'connectTools', '')
const git = item('install-git', 2, 'installGit', 'git', false)
const codex = item('install-tool-codex', 3, 'installTool', 'codex')
const analysis = (list: unknown[]) => ({
  optimizations: list,
  fixableCount: list.filter((o) => (o as { autoFixable: boolean }).autoFixable).length,
  totalCount: list.length,
})

function pending<T>() {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => { resolve = r })
  return { promise, resolve }
}

const rows = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>('[data-testid="optimizer-item"]')]
const row = (el: HTMLElement, id: string) => el.querySelector<HTMLElement>(`[data-testid="optimizer-item"][data-id="${id}"]`)
const textIn = (root: HTMLElement | null, id: string) => root?.querySelector(`[data-testid="${id}"]`)?.textContent?.trim() ?? ''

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

describe('optimizer panel', () => {
  it('lists the suggestions with their texts, colours and fix buttons', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'AnalyzeOptimizations') return Promise.resolve(analysis([fixClaude, connect, git, codex]))
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(OptimizerPanel)
    await until(() => expect(rows(el)).toHaveLength(4))
    expect(rows(el).map((r) => r.dataset.id)).toEqual(['fix-config-claude', 'connect-all-tools', 'install-git', 'install-tool-codex'])
    expect(rows(el).map((r) => textIn(r, 'optimizer-title'))).toEqual(['修复 claude 配置', '连接工具到网关', '安装 Git', '安装 codex'])
    expect(textIn(row(el, 'connect-all-tools'), 'optimizer-desc')).toBe('部分已安装工具尚未配置使用本地网关。连接后可实现统一 API 路由。')
    expect(rows(el).map((r) => `${r.dataset.tone}:${textIn(r, 'optimizer-priority')}`)).toEqual(
      ['error:紧急', 'error:紧急', 'warning:建议', 'default:可选'])
    expect(row(el, 'install-git')!.querySelector('[data-testid="optimizer-fix"]')).toBeNull()
    expect(rows(el).filter((r) => r.querySelector('[data-testid="optimizer-fix"]'))).toHaveLength(3)
    expect(textIn(el, 'optimizer-fix-all')).toBe('全部修复')
    expect(textIn(el, 'optimizer-fixable-count')).toBe('3 项可自动修复')

    lang.value = 'en'
    await until(() => expect(textIn(row(el, 'fix-config-claude'), 'optimizer-title')).toBe('Fix claude configuration'))
    expect(textIn(row(el, 'connect-all-tools'), 'optimizer-title')).toBe('Connect tools to gateway')
    expect(textIn(el, 'optimizer-fix-all')).toBe('Fix All')
  })

  it('offers fix-all only with more than one auto-fixable suggestion, and says when nothing is left', async () => {
    let list: unknown[] = [fixClaude, git]
    bridge.call.mockImplementation((method: string) => {
      if (method === 'AnalyzeOptimizations') return Promise.resolve(analysis(list))
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(OptimizerPanel)
    await until(() => expect(rows(el)).toHaveLength(2))
    expect(byTestId(el, 'optimizer-fix-all')).toBeNull()
    list = []
    byTestId(el, 'optimizer-analyze')!.click()
    await until(() => expect(textIn(el, 'optimizer-all-good')).toBe('所有问题已解决！'))
    expect(rows(el)).toHaveLength(0)
  })

  it('fixes one row, shows its outcome and analyses again', async () => {
    let list: unknown[] = [fixClaude, codex]
    const applied = pending<unknown>()
    bridge.call.mockImplementation((method: string, id?: string) => {
      if (method === 'AnalyzeOptimizations') return Promise.resolve(analysis(list))
      if (method === 'ApplyOptimization' && id === 'fix-config-claude') return applied.promise
      if (method === 'ApplyOptimization' && id === 'install-tool-codex') {
        return Promise.resolve({ id, status: 'failed', error: '缺少运行时' })
      }
      throw new Error(`unexpected ${method} ${id}`)
    })
    const el = mountPage(OptimizerPanel)
    await until(() => expect(rows(el)).toHaveLength(2))
    ;(row(el, 'fix-config-claude')!.querySelector('[data-testid="optimizer-fix"]') as HTMLElement).click()
    await until(() => expect(textIn(row(el, 'fix-config-claude'), 'optimizer-fix')).toBe('修复中...'))
    expect(row(el, 'install-tool-codex')!.querySelector('[data-testid="optimizer-fix"]')!.hasAttribute('disabled')).toBe(true)
    list = [codex]
    applied.resolve({ id: 'fix-config-claude', status: 'success', message: 'fixed broken JSON (reset to template, old config saved as snapshot)' })
    await until(() => expect(row(el, 'fix-config-claude')).toBeNull())
    expect(bridge.call.mock.calls.filter((c) => c[0] === 'AnalyzeOptimizations')).toHaveLength(2)
    expect(el.querySelector('[data-testid="optimizer-done"][data-id="fix-config-claude"]')?.textContent).toContain(
      'fixed broken JSON (reset to template, old config saved as snapshot)')

    ;(row(el, 'install-tool-codex')!.querySelector('[data-testid="optimizer-fix"]') as HTMLElement).click()
    await until(() => expect(textIn(row(el, 'install-tool-codex'), 'optimizer-result')).toBe('缺少运行时'))
  })

  it('fixes all with the activity progress, a skipped item with its reason', async () => {
    let list: unknown[] = [fixClaude, git, codex]
    const all = pending<unknown>()
    bridge.call.mockImplementation((method: string) => {
      if (method === 'AnalyzeOptimizations') return Promise.resolve(analysis(list))
      if (method === 'ApplyAllOptimizations') return all.promise
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(OptimizerPanel)
    await until(() => expect(rows(el)).toHaveLength(3))
    byTestId(el, 'optimizer-fix-all')!.click()
    await until(() => expect(textIn(el, 'optimizer-fix-all')).toBe('修复中...'))
    handlers.get('activity:event')!({ id: 'apply-all-optimizations', phase: 'progress', progress: 33, detailZh: 'install-git', detailEn: 'install-git' })
    handlers.get('activity:event')!({ id: 'other', phase: 'progress', progress: 90, detailZh: 'x', detailEn: 'x' })
    await until(() => expect(textIn(el, 'optimizer-progress')).toContain('install-git'))
    expect(el.querySelector('[data-testid="optimizer-progress"] [role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('33')
    list = [git]
    all.resolve([
      { id: 'fix-config-claude', status: 'success', message: 'fixed' },
      { id: 'install-git', status: 'skipped', error: 'not auto-fixable' },
      { id: 'install-tool-codex', status: 'success', message: '安装成功' },
    ])
    await until(() => expect(rows(el)).toHaveLength(1))
    expect(textIn(row(el, 'install-git'), 'optimizer-result')).toBe('已跳过: not auto-fixable')
    expect(byTestId(el, 'optimizer-progress')).toBeNull()
    expect(byTestId(el, 'optimizer-fix-all')).toBeNull()
  })
})
