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
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import ToolsPage from './ToolsPage.vue'

const rowIds = (root: HTMLElement) => [...root.querySelectorAll('tbody tr')].map((r) => r.getAttribute('data-testid'))

const item = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  tool: {
    id,
    name,
    vendor: `${name} Inc`,
    category: 'open-source',
    tier: 'compat',
    status: 'active',
    lastVersion: '',
  },
  detect: { installed: false, version: '', path: '', binary: '', configFound: false, error: '', checkedAt: '' },
  isNew: false,
  isCore: false,
  installCommand: `npm i -g ${id}`,
  canInstall: true,
  canConnect: false,
  ...extra,
})

const view = (tools: unknown[]) => ({
  tools,
  counts: { installed: 1, available: 2, new: 0, eol: 0 },
  checkedAt: '2026-06-01T10:00:00Z',
  platform: 'linux',
})

const mount = () => mountPage(ToolsPage)

beforeEach(() => {
  bridge.call.mockReset()
  bridge.listeners.clear()
  localStorage.clear()
})

describe('tools page', () => {
  it('lists the catalogue, filters it and refreshes on toolreg:updated', async () => {
    let tools = [
      item('qwen-code', 'Qwen Code', { detect: { installed: true, version: '0.1.0' }, canConnect: true }),
      item('aider', 'Aider'),
      item('claude', 'Claude Code', { isCore: true, canInstall: false, tool: { id: 'claude', name: 'Claude Code', vendor: 'Anthropic', category: 'vendor-official', tier: 'core', status: 'active', lastVersion: '' } }),
    ]
    bridge.call.mockImplementation(async (method: string) => (method === 'ToolRegistryList' ? view(tools) : null))
    const el = mount()
    await until(() => expect(rowIds(el)).toEqual(['tool-row-qwen-code', 'tool-row-aider', 'tool-row-claude']))
    expect(bridge.call).toHaveBeenCalledWith('ToolRegistryList', false)
    expect(byTestId(el, 'tool-state-qwen-code')?.textContent).toContain('已安装')
    expect(byTestId(el, 'tool-launch-qwen-code')).not.toBeNull()
    expect(byTestId(el, 'tool-connect-qwen-code')).not.toBeNull()
    expect(byTestId(el, 'tool-install-claude')).toBeNull() // core tools install on their own page
    expect(byTestId(el, 'tools-counts')?.textContent).toContain('已安装 1')

    const search = byTestId(el, 'tools-search')!.querySelector('input')!
    search.value = 'anthropic'
    search.dispatchEvent(new Event('input'))
    await until(() => expect(rowIds(el)).toEqual(['tool-row-claude']))
    search.value = ''
    search.dispatchEvent(new Event('input'))

    tools = [...tools, item('goose', 'Goose')]
    bridge.listeners.get('toolreg:updated')!({ installed: 1, available: 3, new: 0, eol: 0 })
    await until(() => expect(rowIds(el)).toContain('tool-row-goose'))

    byTestId(el, 'tools-refresh')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('ToolRegistryList', true))
  })

  it('previews the install command and reports a refused install', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'ToolRegistryList') return view([item('aider', 'Aider')])
      if (method === 'ToolRegistryInstallCommand') return 'pip install aider-install'
      if (method === 'ToolRegistryInstall') throw new Error('unsupported-install: no command')
      return null
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'tool-command-aider')).not.toBeNull())
    byTestId(el, 'tool-command-aider')!.click()
    await until(() => expect(byTestId(el, 'tools-command')?.textContent).toContain('pip install aider-install'))
    byTestId(el, 'tool-install-aider')!.click()
    await until(() => expect(byTestId(el, 'tools-error')?.textContent).toContain('unsupported-install'))
  })

  it('connects with a model and undoes the connection with the ids it got', async () => {
    const plan = {
      toolId: 'qwen-code',
      toolName: 'Qwen Code',
      assignments: [
        { name: 'OPENAI_BASE_URL', value: 'http://localhost:19090/v1', masked: '', role: 'base-url', secret: false, shared: true, current: '', unchanged: false, usedBy: [] },
        { name: 'OPENAI_API_KEY', value: '', masked: '', role: 'key', secret: true, shared: true, current: '', unchanged: false, usedBy: ['Aider'] },
      ],
      protocol: 'openai-chat',
      gatewayUrl: 'http://localhost:19090',
      hint: 'reads OPENAI_*',
      tokenPending: true,
      sharedToken: true,
      needsTerminalRestart: true,
      modelEnv: 'OPENAI_MODEL',
      defaultModel: '',
      modelPrefix: '',
    }
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'ToolRegistryList') return view([item('qwen-code', 'Qwen Code', { canConnect: true })])
      if (method === 'ToolRegistryConnectPlan') return plan
      if (method === 'ToolRegistryConnectApply')
        return { toolId: 'qwen-code', applied: ['OPENAI_BASE_URL'], rollbackIds: ['id-1', 'id-2'], unchanged: [], hint: 'written', incomplete: false, missing: [] }
      if (method === 'ToolRegistryConnectRevert') return { toolId: 'qwen-code', reverted: ['OPENAI_BASE_URL'], kept: [], hint: '' }
      return null
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'tool-connect-qwen-code')).not.toBeNull())
    byTestId(el, 'tool-connect-qwen-code')!.click()
    await until(() => expect(byTestId(el, 'connect-var-OPENAI_API_KEY')?.textContent).toContain('Aider'))
    const model = byTestId(el, 'connect-model')!.querySelector('input')!
    model.value = 'gpt-5'
    model.dispatchEvent(new Event('input'))
    byTestId(el, 'connect-apply')!.click()
    await until(() => expect(byTestId(el, 'tools-notice')?.textContent).toContain('written'))
    expect(bridge.call).toHaveBeenCalledWith('ToolRegistryConnectApply', 'qwen-code', 'gpt-5')
    expect(JSON.parse(localStorage.getItem('kavra-deck.toolreg.rollbackIds')!)).toEqual({ 'qwen-code': ['id-1', 'id-2'] })

    byTestId(el, 'tool-revert-qwen-code')!.click()
    await until(() => expect(byTestId(el, 'tool-revert-qwen-code')).toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('ToolRegistryConnectRevert', 'qwen-code', ['id-1', 'id-2'])
    expect(byTestId(el, 'tools-notice')?.textContent).toContain('OPENAI_BASE_URL')
  })
})
