import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import GatewayHookupPanel from './GatewayHookupPanel.vue'

const tool = (id: string, over: Record<string, unknown> = {}) => ({
  tool: id,
  installed: false,
  version: '',
  path: '',
  configExists: false,
  healthStatus: 'red',
  healthIssues: ['config file not found'],
  gatewayBound: false,
  connected: false,
  currentEndpoint: '',
  currentModel: '',
  ...over,
})

let bound = false
const snaps = [
  { id: '20260101-000002-pre-connect', tool: 'claude', label: 'pre-connect', createdAt: '2026-01-01T00:00:02+00:00', size: 40 },
  { id: '20260101-000001-pre-deck-setup', tool: 'claude', label: 'pre-deck-setup', createdAt: '2026-01-01T00:00:01+00:00', size: 12 },
]

beforeEach(() => {
  bound = false
  bridge.call.mockReset()
  bridge.call.mockImplementation((method: string, ...args: string[]) => {
    switch (method) {
      case 'RunEnvironmentCheck':
        return Promise.resolve({
          tools: [
            tool('quarn'),
            tool('claude', {
              installed: true,
              version: '2.1.0',
              configExists: true,
              healthStatus: bound ? 'green' : 'yellow',
              healthIssues: bound ? [] : ['ANTHROPIC_API_KEY/ANTHROPIC_AUTH_TOKEN and ANTHROPIC_BASE_URL all empty'],
              gatewayBound: bound,
              currentEndpoint: bound ? 'http://localhost:19090' : '',
            }),
          ],
          runtimes: [{ id: 'nodejs', name: 'Node.js', installed: true, version: '22.1.0', required: true }],
          gatewayRunning: false,
          gatewayUrl: 'http://localhost:19090',
          allToolsBound: bound,
          installedCount: 1,
          boundCount: bound ? 1 : 0,
        })
      case 'AutoConfigureToolsForGateway':
        bound = true
        return Promise.resolve([
          { tool: 'claude', success: true, message: 'configured → http://localhost:19090' },
          { tool: 'codex', success: false, message: 'config write failed: disk full' },
        ])
      case 'DisconnectToolFromGateway':
        bound = false
        return Promise.resolve({ tool: args[0], success: true, message: 'disconnected (restored from snapshot)' })
      case 'AutoFixToolConfig':
        return Promise.resolve({ tool: args[0], success: true, message: 'config is valid, no fix needed' })
      case 'ListToolSnapshots':
        return Promise.resolve(args[0] === 'claude' ? snaps : [])
      case 'RestoreToolSnapshot':
        return Promise.resolve({ tool: args[0], success: true, message: `restored snapshot ${args[1]}` })
      case 'GetToolRuntimes':
        return Promise.resolve([
          { tool: 'claude', installed: true, configPath: '', model: '', endpoint: 'http://localhost:19090', endpointKind: 'kavra-gateway', hasApiKey: true, processRunning: false, connState: 'reachable', latencyMs: 12, checkedAt: '' },
          { tool: 'codex', installed: true, configPath: '', model: '', endpoint: 'https://api.example.test/v1', endpointKind: 'custom', hasApiKey: false, processRunning: false, connState: 'down', probeError: 'connection refused', checkedAt: '' },
        ])
      case 'ExportDiagnostics':
        return Promise.resolve('=== Kavra Deck Environment Report ===\n\nGateway: STOPPED\n')
    }
    return Promise.reject(new Error(`unexpected ${method}`))
  })
})

const text = (root: HTMLElement, id: string) => byTestId(root, id)?.textContent ?? ''

describe('gateway hookup panel', () => {
  it('connects all and shows each outcome, then the check with the new light', async () => {
    const root = mountPage(GatewayHookupPanel)
    await until(() => expect(text(root, 'hookup-tool-claude')).toContain('v2.1.0'))
    const claude = byTestId(root, 'hookup-tool-claude')!
    expect(byTestId(claude, 'hookup-health')?.textContent?.trim()).toBe('有提醒')
    expect(byTestId(claude, 'hookup-health')?.getAttribute('title')).toContain('ANTHROPIC_BASE_URL all empty')
    expect(text(root, 'hookup-tool-quarn')).toMatch(/not installed|未安装/)
    expect(byTestId(byTestId(root, 'hookup-tool-quarn')!, 'hookup-bound')).toBeNull()
    expect(text(root, 'hookup-runtimes')).toContain('Node.js: v22.1.0')

    byTestId(root, 'hookup-connect-all')!.click()
    await until(() => expect(byTestId(root, 'hookup-result-codex')).not.toBeNull())
    expect(text(root, 'hookup-result-claude')).toContain('configured → http://localhost:19090')
    expect(text(root, 'hookup-result-codex')).toMatch(/failed|失败/)
    expect(text(root, 'hookup-result-codex')).toContain('config write failed: disk full')
    await until(() => expect(byTestId(byTestId(root, 'hookup-tool-claude')!, 'hookup-health')?.textContent?.trim()).toBe('正常'))
    expect(text(root, 'hookup-tool-claude')).toContain('http://localhost:19090')
  })

  it('acts on one tool, lists its snapshots and restores the chosen one', async () => {
    const root = mountPage(GatewayHookupPanel)
    await until(() => expect(byTestId(root, 'hookup-disconnect-claude')).not.toBeNull())
    byTestId(root, 'hookup-autofix-claude')!.click()
    await until(() => expect(text(root, 'hookup-result-claude')).toContain('config is valid, no fix needed'))
    expect(bridge.call).toHaveBeenCalledWith('AutoFixToolConfig', 'claude')

    const setupId = snaps[1]!.id
    byTestId(root, 'hookup-snapshots-claude')!.click()
    await until(() => expect(byTestId(root, `hookup-snapshot-${setupId}`)).not.toBeNull())
    expect(text(root, 'hookup-snapshots')).toContain('pre-deck-setup')
    byTestId(byTestId(root, `hookup-snapshot-${setupId}`)!, 'hookup-restore')!.click()
    await until(() => expect(text(root, 'hookup-result-claude')).toContain(`restored snapshot ${setupId}`))
    expect(bridge.call).toHaveBeenCalledWith('RestoreToolSnapshot', 'claude', setupId)

    byTestId(root, 'hookup-disconnect-claude')!.click()
    await until(() => expect(text(root, 'hookup-result-claude')).toContain('disconnected (restored from snapshot)'))
  })

  it('shows the diagnostics report and copies it', async () => {
    const writeText = vi.fn(() => Promise.resolve())
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const root = mountPage(GatewayHookupPanel)
    byTestId(root, 'hookup-report')!.click()
    await until(() => expect(text(root, 'hookup-report-text')).toContain('Gateway: STOPPED'))
    byTestId(root, 'hookup-copy')!.click()
    await until(() => expect(writeText).toHaveBeenCalledWith('=== Kavra Deck Environment Report ===\n\nGateway: STOPPED\n'))
  })

  it('probes the endpoint each tool names and shows its state', async () => {
    const root = mountPage(GatewayHookupPanel)
    byTestId(root, 'hookup-probe')!.click()
    await until(() => expect(byTestId(root, 'hookup-endpoint-codex')).not.toBeNull())
    expect(text(root, 'hookup-endpoint-claude')).toMatch(/reachable.*12 ms/)
    expect(text(root, 'hookup-endpoint-claude')).toMatch(/key set|有密钥/)
    expect(text(root, 'hookup-endpoint-codex')).toMatch(/down.*connection refused/)
    expect(text(root, 'hookup-endpoint-codex')).toMatch(/no key|无密钥/)
  })
})
