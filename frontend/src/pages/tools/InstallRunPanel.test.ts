import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => {
  const listeners = new Map<string, (data: unknown) => void>()
  return {
    call: vi.fn(),
    on: vi.fn((event: string, fn: (data: unknown) => void) => {
      listeners.set(event, fn)
      return () => listeners.delete(event)
    }),
    listeners,
  }
})
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import CoreToolsPanel from './CoreToolsPanel.vue'

const T = (zh: string, en = zh) => ({ zh, en })
const zero = '0001-01-01T00:00:00Z'

const preview = {
  tool: 'gemini',
  selfUpdates: false,
  plan: {
    tool: 'gemini',
    env: {},
    steps: [{ id: 'npm', reason: T('npm 软件源可以访问') }],
    skipped: [
      { id: 'native', code: 'no-native', reason: T('没有官方安装包') },
      { id: 'bun', code: 'npm-unreachable', reason: T('软件源不通') },
      { id: 'winget', code: 'not-windows', reason: T('winget 只在 Windows 上有') },
    ],
  },
}

function info(id: string, state: string, extra: Record<string, unknown> = {}) {
  return { id, tool: 'gemini', state, startedAt: '2026-01-01T00:00:00Z', finishedAt: zero, request: { tool: 'gemini' }, ...extra }
}

function ev(runId: string, seq: number, kind: string, text: string, more: Record<string, unknown> = {}) {
  return { runId, tool: 'gemini', seq, kind, stage: 'install', index: 1, total: 1, text: T(text), percent: -1, at: '', ...more }
}

const failure = {
  class: 'unavailable',
  title: T('下载不了'),
  reason: T('所有下载来源都连不上'),
  next: [
    { action: 'enable-mirror', label: T('切换到国内镜像') },
    { action: 'retry', label: T('重试') },
    { action: 'retry-from', label: T('从 npm 重试'), strategy: 'npm' },
    { action: 'open-url', label: T('打开安装说明'), url: 'https://example.invalid/manual' },
  ],
}

// The back-end as the panel sees it; `status` answers InstallPlanStatus.
function backend(status: Record<string, unknown>) {
  bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
    switch (method) {
      case 'DetectAllTools':
        return Promise.resolve({})
      case 'InstallPlanPreview':
        return Promise.resolve(preview)
      case 'InstallPlanStart':
        return Promise.resolve(info('ip-1-1', 'preparing'))
      case 'InstallPlanRetry':
        return Promise.resolve(info('ip-1-2', 'preparing', { request: { tool: 'gemini', from: args[1] } }))
      case 'InstallPlanStatus':
        return Promise.resolve(status[args[0] as string])
      case 'InstallPlanCancel':
        return Promise.resolve(true)
      case 'EnableCNMirrors':
        return Promise.resolve({ success: true, changed: true, code: 'applied', message: '已切换到国内镜像' })
      default:
        return Promise.reject(new Error(`unexpected ${method}`))
    }
  })
}

const send = (e: unknown) => bridge.listeners.get('installplan:event')?.(e)

beforeEach(() => {
  bridge.call.mockReset()
  bridge.listeners.clear()
})

describe('install run panel', () => {
  it('shows the plan, follows the run live and ends installed', async () => {
    backend({ 'ip-1-1': info('ip-1-1', 'succeeded', { result: { success: true, cancelled: false, version: '0.9.1' } }) })
    const root = mountPage(CoreToolsPanel)
    await until(() => expect(byTestId(root, 'core-run-gemini')).not.toBeNull())
    // Installed tools and tools without plans have no background install.
    expect(byTestId(root, 'core-run-quarn')).toBeNull()
    byTestId(root, 'core-run-gemini')?.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('InstallPlanStart', 'gemini'))
    await until(() => expect(byTestId(root, 'run-routes')).not.toBeNull())
    expect(byTestId(root, 'run-route-npm')?.textContent).toContain('npm 软件源可以访问')
    // The reason's code stays out of the text, on the row for scripts.
    expect(byTestId(root, 'run-skip-bun')?.getAttribute('data-code')).toBe('npm-unreachable')
    expect(byTestId(root, 'run-skip-native')?.getAttribute('data-code')).toBe('no-native')
    expect(byTestId(root, 'run-skip-native')?.textContent).not.toContain('no-native')
    // A route this system cannot have is not offered at all.
    expect(byTestId(root, 'run-skip-winget')).toBeNull()
    expect(root.textContent).not.toContain('winget')

    // Another run's and another tool's events stay out of the list.
    send(ev('ip-9-9', 1, 'stage', '别的运行'))
    send({ ...ev('ip-1-1', 1, 'stage', '别的工具'), tool: 'claude' })
    send(ev('ip-1-1', 1, 'stage', '正在检测网络', { percent: 5 }))
    send(ev('ip-1-1', 2, 'progress', '下载中', { download: { via: 'builtin', done: 40, total: 100, percent: 40 } }))
    await until(() => expect(byTestId(root, 'run-progress')?.textContent).toContain('40'))
    send(ev('ip-1-1', 3, 'stage', '正在安装', { strategy: 'npm' }))
    await until(() => expect(byTestId(root, 'run-steps')?.querySelectorAll('li').length).toBe(2))
    const list = byTestId(root, 'run-steps')?.textContent ?? ''
    expect(list).toContain('正在检测网络')
    expect(list).toContain('正在安装')
    expect(list).not.toContain('别的')
    expect(list).not.toContain('下载中')

    bridge.call.mockClear()
    send(ev('ip-1-1', 4, 'succeeded', '已安装', { version: '0.9.1' }))
    await until(() => expect(byTestId(root, 'run-success')?.textContent).toContain('0.9.1'))
    expect(bridge.call).toHaveBeenCalledWith('InstallPlanStatus', 'ip-1-1')
    // The panel tells the list to detect again and has nothing left to cancel.
    await until(() => expect(bridge.call).toHaveBeenCalledWith('DetectAllTools'))
    expect(byTestId(root, 'run-cancel')).toBeNull()
    expect(byTestId(root, 'run-progress')?.textContent).toContain('100')
  })

  it('a failure shows its title, reason and next steps, each doing its own thing', async () => {
    backend({ 'ip-1-1': info('ip-1-1', 'failed', { result: { success: false, cancelled: false, failure } }) })
    const root = mountPage(CoreToolsPanel)
    await until(() => expect(byTestId(root, 'core-run-gemini')).not.toBeNull())
    byTestId(root, 'core-run-gemini')?.click()
    await until(() => expect(byTestId(root, 'run-state')).not.toBeNull())
    send(ev('ip-1-1', 0, 'failed', '下载不了', { failure }))
    await until(() => expect(byTestId(root, 'run-failure')).not.toBeNull())
    expect(byTestId(root, 'run-failure')?.textContent).toContain('下载不了')
    expect(byTestId(root, 'run-failure-reason')?.textContent).toBe('所有下载来源都连不上')
    const link = byTestId(root, 'run-next-open-url') as HTMLAnchorElement | null
    expect(link?.getAttribute('href')).toBe('https://example.invalid/manual')
    expect(link?.getAttribute('rel')).toContain('noopener')

    byTestId(root, 'run-next-enable-mirror')?.click()
    await until(() => expect(byTestId(root, 'run-notice')?.textContent).toContain('已切换到国内镜像'))

    byTestId(root, 'run-next-retry-from-npm')?.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('InstallPlanRetry', 'ip-1-1', 'npm'))
    // The new run replaces the failed one: its failure is gone and it can be cancelled.
    await until(() => expect(byTestId(root, 'run-failure')).toBeNull())
    byTestId(root, 'run-cancel')?.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('InstallPlanCancel', 'ip-1-2'))
  })

  it('a run that ends before its start call answers is still shown finished', async () => {
    backend({ 'ip-1-1': info('ip-1-1', 'cancelled', { result: { success: false, cancelled: true } }) })
    let answer: (v: unknown) => void = () => {}
    const base = bridge.call.getMockImplementation()!
    bridge.call.mockImplementation((method: string, ...args: unknown[]) =>
      method === 'InstallPlanStart' ? new Promise((r) => (answer = r)) : base(method, ...args),
    )
    const root = mountPage(CoreToolsPanel)
    await until(() => expect(byTestId(root, 'core-run-gemini')).not.toBeNull())
    byTestId(root, 'core-run-gemini')?.click()
    await until(() => expect(bridge.listeners.has('installplan:event')).toBe(true))
    send(ev('ip-1-1', 0, 'cancelled', '已取消'))
    answer(info('ip-1-1', 'preparing'))
    await until(() => expect(byTestId(root, 'run-state')?.textContent).toContain('已取消'))
    byTestId(root, 'run-close')?.click()
    await until(() => expect(byTestId(root, 'run-panel')).toBeNull())
  })
})
