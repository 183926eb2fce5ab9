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
import RuntimePanel from './RuntimePanel.vue'

const deps = (bunInstalled: boolean) => ({
  allMet: bunInstalled,
  runtimes: [
    { id: 'nodejs', name: 'Node.js', installed: true, version: '24.21.0', path: '/n', required: true, tools: ['openclaw'] },
    { id: 'bun', name: 'Bun', installed: bunInstalled, version: '', path: '', required: true, tools: ['openclaw', 'quarn'] },
    { id: 'none', name: 'Standalone', installed: true, version: '', path: '', required: false, tools: ['claude'] },
  ],
})

beforeEach(() => {
  bridge.call.mockReset()
  bridge.listeners.clear()
})

describe('runtime panel', () => {
  it('lists the needed runtimes and installs a missing one with a progress bar', async () => {
    let bun = false
    let finish: (v: unknown) => void = () => {}
    bridge.call.mockImplementation((method: string, id?: string) => {
      if (method === 'CheckDependencies') return Promise.resolve(deps(bun))
      if (method === 'InstallDependency') {
        expect(id).toBe('bun')
        return new Promise((resolve) => (finish = resolve))
      }
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(RuntimePanel)
    await until(() => expect(byTestId(root, 'runtime-bun')).not.toBeNull())
    expect(byTestId(root, 'runtime-none')).toBeNull()  // tools that need nothing are no runtime
    expect(byTestId(root, 'runtime-nodejs')?.textContent).toContain('24.21.0')
    expect(byTestId(root, 'runtime-install-nodejs')).toBeNull()
    expect(byTestId(root, 'runtime-bun')?.textContent).toContain('openclaw, quarn')

    byTestId(root, 'runtime-install-bun')?.click()
    await until(() => expect(byTestId(root, 'runtime-progress-bun')).not.toBeNull())
    bridge.listeners.get('tool:install:progress')?.({ tool: 'bun', percent: 42 })
    await until(() => expect(byTestId(root, 'runtime-progress-bun')?.textContent).toContain('42'))

    bun = true
    finish({ runtimeId: 'bun', success: true, version: '', message: '已安装至 /r/bun/bun' })
    await until(() => expect(byTestId(root, 'runtime-notice')?.textContent).toContain('/r/bun/bun'))
    await until(() => expect(byTestId(root, 'runtime-install-bun')).toBeNull())
    expect(byTestId(root, 'runtime-progress-bun')).toBeNull()
  })

  it('shows a failed install with its message', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'CheckDependencies') return Promise.resolve(deps(false))
      return Promise.resolve({ runtimeId: 'bun', success: false, version: '', message: '文件指纹与官方不一致（integrity check failed）' })
    })
    const root = mountPage(RuntimePanel)
    await until(() => expect(byTestId(root, 'runtime-install-bun')).not.toBeNull())
    byTestId(root, 'runtime-install-bun')?.click()
    await until(() => expect(byTestId(root, 'runtime-error')?.textContent).toContain('integrity check failed'))
    expect(byTestId(root, 'runtime-install-bun')).not.toBeNull()
  })
})
