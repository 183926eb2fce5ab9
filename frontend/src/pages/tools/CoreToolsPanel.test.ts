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
import FirstRunCard from './FirstRunCard.vue'

const st = (name: string, installed: boolean, version = '') => ({
  name,
  installed,
  version,
  latestVersion: '',
  updateAvailable: false,
  path: '',
})

beforeEach(() => {
  bridge.call.mockReset()
  bridge.listeners.clear()
})

describe('core tools panel', () => {
  it('installs a missing tool with a progress bar and then offers update and removal', async () => {
    let gemini = false
    let finish: (v: unknown) => void = () => {}
    bridge.call.mockImplementation((method: string, id?: string) => {
      if (method === 'DetectAllTools') return Promise.resolve({ codex: st('codex', true, '0.169.0'), gemini: st('gemini', gemini, '0.9.1') })
      if (method === 'InstallTool') {
        expect(id).toBe('gemini')
        return new Promise((resolve) => (finish = resolve))
      }
      if (method === 'CheckAllUpdates') {
        return Promise.resolve({ codex: { name: 'codex', currentVersion: '0.169.0', latestVersion: '0.170.0', updateAvailable: true } })
      }
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(CoreToolsPanel)
    await until(() => expect(byTestId(root, 'core-version-codex')?.textContent).toContain('0.169.0'))
    for (const id of ['quarn', 'claude', 'codex', 'gemini', 'picoclaw', 'nullclaw', 'zeroclaw', 'openclaw']) {
      expect(byTestId(root, `core-${id}`)).not.toBeNull()
    }
    expect(byTestId(root, 'core-install-codex')).toBeNull()
    expect(byTestId(root, 'core-upgrade-codex')).not.toBeNull()

    byTestId(root, 'core-install-gemini')?.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('InstallTool', 'gemini'))
    bridge.listeners.get('tool:install:progress')?.({ tool: 'gemini', percent: 37 })
    await until(() => expect(byTestId(root, 'core-progress-gemini')?.textContent).toContain('37'))
    gemini = true
    finish({ tool: 'gemini', success: true, version: '0.9.1', message: '安装成功（npm 软件源）' })
    await until(() => expect(byTestId(root, 'core-result-gemini')?.textContent).toContain('安装成功'))
    await until(() => expect(byTestId(root, 'core-remove-gemini')).not.toBeNull())
    expect(byTestId(root, 'core-progress-gemini')).toBeNull()
    // Removal only asks at first; the answer decides.
    byTestId(root, 'core-remove-gemini')!.click()
    await until(() => expect(byTestId(document.body, 'core-remove-gemini-question')?.textContent).toContain('删除「gemini」？'))
    expect(bridge.call).not.toHaveBeenCalledWith('UninstallTool', 'gemini')

    byTestId(root, 'core-check-updates')?.click()
    await until(() => expect(byTestId(root, 'core-update-codex')?.textContent).toContain('0.170.0'))
    expect(byTestId(root, 'core-update-gemini')).toBeNull()
  })

  it('install all reports how many succeeded and shows each failure', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'DetectAllTools') return Promise.resolve({})
      if (method === 'InstallAllTools') {
        return Promise.resolve([
          { tool: 'quarn', success: false, version: '', message: 'install failed: 未知工具' },
          { tool: 'claude', success: true, version: '2.0.14', message: '安装成功' },
        ])
      }
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(CoreToolsPanel)
    await until(() => expect(byTestId(root, 'core-install-all')).not.toBeNull())
    byTestId(root, 'core-install-all')?.click()
    await until(() => expect(byTestId(root, 'core-notice')?.textContent).toContain('1/2'))
    expect(byTestId(root, 'core-result-quarn')?.className).toContain('bad')
    expect(byTestId(root, 'core-result-claude')?.className).toContain('ok')
  })
})

describe('first-run card', () => {
  it('installs the chosen tool through its stages, can cancel, and connects', async () => {
    let finish: (v: unknown) => void = () => {}
    bridge.call.mockImplementation((method: string, tool?: string) => {
      if (method === 'GetFirstRunPlan') return Promise.resolve({ tool: 'quarn', installed: false, lineCheck: true })
      if (method === 'FirstRunInstallTool') {
        expect(tool).toBe('claude')
        return new Promise((resolve) => (finish = resolve))
      }
      if (method === 'CancelFirstRunInstall') return Promise.resolve(true)
      if (method === 'ConnectToolGuarded') return Promise.reject(new Error('services not initialized'))
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(FirstRunCard)
    await until(() => expect(byTestId(root, 'first-run-plan')?.textContent).toContain('quarn'))
    ;(byTestId(root, 'first-run-pick-claude')?.querySelector('input') as HTMLInputElement | null)?.click()
    byTestId(root, 'first-run-install')?.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('FirstRunInstallTool', 'claude'))
    const stage = bridge.listeners.get('firstrun:install-stage')
    stage?.({ tool: 'claude', stage: 'install' })
    stage?.({ tool: 'claude', stage: 'mirror', detail: '正在检测网络和系统…', detailEn: 'Checking network…' })
    stage?.({ tool: 'codex', stage: 'done' })  // another tool's stage is not this card's
    bridge.listeners.get('tool:install:progress')?.({ tool: 'claude', percent: 55 })
    await until(() => expect(byTestId(root, 'first-run-stage')?.textContent).toContain('正在检测网络和系统'))
    expect(byTestId(root, 'first-run-stage')?.textContent).toContain('安装')
    await until(() => expect(byTestId(root, 'first-run-progress')?.textContent).toContain('55'))
    byTestId(root, 'first-run-cancel')?.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('CancelFirstRunInstall'))
    finish(Promise.reject(new Error('cancelled: claude 已取消安装')))
    await until(() => expect(byTestId(root, 'first-run-outcome')?.textContent).toContain('已取消安装'))
    expect(byTestId(root, 'first-run-cancel')).toBeNull()

    byTestId(root, 'first-run-connect')?.click()
    await until(() => expect(byTestId(root, 'first-run-outcome')?.textContent).toContain('没能准备好'))
    expect(byTestId(root, 'error-details')?.textContent).toContain('services not initialized')
  })
})
