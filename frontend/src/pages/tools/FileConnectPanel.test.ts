import { beforeEach, describe, expect, it, vi } from 'vitest'
import { h } from 'vue'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import FileConnectPanel from './FileConnectPanel.vue'

const preview = (extra: Record<string, unknown> = {}) => ({
  configPath: '/home/u/.codex/config.toml',
  baseUrl: 'http://127.0.0.1:19090/v1',
  currentProvider: 'mine',
  currentBaseUrl: 'https://example.invalid/v1',
  changes: ['set:model_provider', 'add-provider'],
  legacyMigrated: [],
  warnings: ['model-unset'],
  blocked: false,
  blockReason: '',
  ...extra,
})

const mount = () => mountPage({ render: () => h(FileConnectPanel, { tool: 'codex' }) })

beforeEach(() => {
  bridge.call.mockReset()
})

describe('file connect panel', () => {
  it('shows the changes and warnings before the connect, then connects', async () => {
    const answers: Record<string, unknown[]> = {
      GetCodexConnectPreview: [preview(), preview({ changes: ['update-provider'] })],
      ConnectCodexToGateway: [{ tool: 'codex', changes: ['set:model_provider', 'add-provider'] }],
    }
    bridge.call.mockImplementation(async (m: string) => {
      if (!answers[m]) throw new Error(`unexpected ${m}`)
      return answers[m].shift()
    })
    const root = mount()
    await until(() => expect(byTestId(root, 'file-connect-changes')?.textContent).toContain('添加网关服务商'))
    expect(byTestId(root, 'file-connect-changes')?.textContent).not.toContain('set:model_provider')
    expect(byTestId(root, 'file-connect-changes')?.querySelector('[data-change="add-provider"]')).not.toBeNull()
    expect(byTestId(root, 'file-connect-url')?.textContent).toBe('http://127.0.0.1:19090/v1')
    expect(byTestId(root, 'file-connect-warnings')?.querySelector('[data-warning^="model-unset"]')).not.toBeNull()
    expect(byTestId(root, 'file-connect-warnings')?.textContent).not.toContain('model-unset')
    expect(byTestId(root, 'file-connect-current')?.textContent).toContain('mine')
    expect(bridge.call.mock.calls.map((c) => c[0])).toEqual(['GetCodexConnectPreview'])

    byTestId(root, 'file-connect-apply')!.click()
    await until(() => expect(byTestId(root, 'file-connect-changes')?.textContent).toContain('更新网关服务商'))
    expect(bridge.call.mock.calls.map((c) => c[0])).toEqual([
      'GetCodexConnectPreview',
      'ConnectCodexToGateway',
      'GetCodexConnectPreview',
    ])
  })

  it('shows the blocked reason and offers no connect', async () => {
    bridge.call.mockResolvedValue(preview({ blocked: true, blockReason: 'refusing to rewrite: bad line', changes: [] }))
    const root = mount()
    await until(() => expect(byTestId(root, 'file-connect-blocked')?.textContent).toContain('refusing to rewrite'))
    expect(byTestId(root, 'file-connect-apply')?.hasAttribute('disabled')).toBe(true)
  })

  it('shows a failed disconnect as an error', async () => {
    bridge.call.mockImplementation(async (m: string) =>
      m === 'RestoreOriginalToolConfig' ? { tool: 'codex', success: false, message: 'codex config.toml is not valid TOML' } : preview(),
    )
    const root = mount()
    await until(() => expect(byTestId(root, 'file-connect-changes')).not.toBeNull())
    byTestId(root, 'file-connect-disconnect')!.click()
    await until(() => expect(byTestId(root, 'file-connect-error')?.textContent).toContain('not valid TOML'))
    expect(bridge.call).toHaveBeenCalledWith('RestoreOriginalToolConfig', 'codex')
  })
})

describe('file connect panel for Gemini CLI', () => {
  it('shows both files, the warnings and a blocked settings.json', async () => {
    bridge.call.mockResolvedValue({
      envPath: '/home/u/.gemini/.env',
      settingsPath: '/home/u/.gemini/settings.json',
      baseUrl: 'http://127.0.0.1:19090',
      currentBaseUrl: '',
      warnings: ['project-env', 'folder-trust'],
      blocked: true,
      blockReason: 'settings.json is not plain JSON (comments?)',
    })
    const root = mountPage({ render: () => h(FileConnectPanel, { tool: 'gemini' }) })
    await until(() => expect(byTestId(root, 'file-connect-blocked')?.textContent).toContain('not plain JSON'))
    expect(byTestId(root, 'file-connect-gemini')?.textContent).toContain('/home/u/.gemini/settings.json')
    expect(byTestId(root, 'file-connect-warnings')?.querySelector('[data-warning="folder-trust"]')?.textContent).toContain('受信任')
    expect(byTestId(root, 'file-connect-url')?.textContent).toBe('http://127.0.0.1:19090')
    expect(bridge.call).toHaveBeenCalledWith('GetGeminiConnectPreview')
    expect(byTestId(root, 'file-connect-apply')?.hasAttribute('disabled')).toBe(true)
  })
})
