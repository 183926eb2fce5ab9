import { beforeEach, describe, expect, it, vi } from 'vitest'
import { byTestId, clickConfirmed, mountPage as mount, typeInto, until } from './testing'
import McpPage from './McpPage.vue'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('../bridge', () => bridge)

const click = (root: HTMLElement, id: string) => {
  const el = byTestId(root, id)
  if (!el) throw new Error(`no ${id}`)
  el.click()
}

const builtin = (id: string, name: string) => ({
  id,
  name,
  description: `${name} preset`,
  server: { name: id.replace('builtin-', ''), command: 'npx', args: ['-y', `@x/${id}`], type: 'stdio' },
  tags: ['builtin'],
})
const builtins = [builtin('builtin-filesystem', 'Filesystem'), builtin('builtin-github', 'GitHub')]
const github = {
  id: 'github',
  qualifiedName: '@modelcontextprotocol/server-github',
  name: 'GitHub',
  description: 'Repositories and issues',
  category: 'vcs',
  installCommand: 'npx -y @modelcontextprotocol/server-github',
  configSchema: {
    type: 'object',
    properties: { GITHUB_PERSONAL_ACCESS_TOKEN: { type: 'string', description: 'token' } },
    required: ['GITHUB_PERSONAL_ACCESS_TOKEN'],
  },
  stars: 5200,
  verified: true,
  builtin: true,
  fetchedAt: '0001-01-01T00:00:00Z',
}
const registryEntry = {
  id: 'evil',
  qualifiedName: '-e=x',
  name: 'Evil',
  description: 'from the registry',
  category: '',
  stars: 1,
  verified: false,
  builtin: false,
  fetchedAt: '2026-12-15T10:00:00Z',
}
// Unverified by the registry, but a package name npx may be handed: it can be installed.
const acme = {
  id: 'acme/tool',
  qualifiedName: '@acme/tool',
  name: 'Acme',
  description: 'from the registry',
  category: '',
  installCommand: 'npx -y @acme/tool',
  stars: 3,
  verified: false,
  builtin: false,
  fetchedAt: '2026-12-15T10:00:00Z',
}

// A back end with two built-in presets, one own preset, two market entries and an empty hub;
// records every call.
function backend(overrides: Record<string, (...args: unknown[]) => unknown> = {}) {
  const calls: Array<[string, unknown[]]> = []
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, args])
    if (overrides[method]) return overrides[method]!(...args)
    switch (method) {
      case 'GetBuiltinMCPPresets':
        return builtins
      case 'ListMCPPresets':
        return [{ ...builtin('user-00aa', 'Mine'), tags: null }]
      case 'McpMarketList':
        return [github, registryEntry, acme]
      case 'MCPHubList':
        return []
      case 'MCPHubBuiltinTools':
        return [{ name: 'deck.settings_get', description: 'Read non-secret app settings keys' }]
      default:
        return null
    }
  })
  return calls
}

beforeEach(() => {
  localStorage.clear()
  bridge.call.mockReset()
})

describe('MCP page', () => {
  it('installs into the chosen tools with the required value and shows one status per tool', async () => {
    const calls = backend({
      McpMarketInstall: () => ({
        success: false,
        message: 'partial install — see statuses',
        statuses: [
          { tool: 'claude_code', ok: true, path: '/h/.claude.json' },
          { tool: 'cursor', ok: false, error: 'mcpmarket: "x" in /h/.cursor/mcp.json is managed by team pack "T"' },
        ],
      }),
    })
    const el = mount(McpPage)
    await until(() => expect(byTestId(el, 'mcp-market-choose-github')).not.toBeNull())
    click(el, 'mcp-market-choose-github')
    await until(() => expect(byTestId(el, 'mcp-install')).not.toBeNull())
    // The token is required: nothing can be installed before it is filled in.
    expect(byTestId(el, 'mcp-install-run')?.hasAttribute('disabled')).toBe(true)
    typeInto(el, 'mcp-install-env-GITHUB_PERSONAL_ACCESS_TOKEN', 'ghp_1')
    byTestId(el, 'mcp-install-target-cursor')?.querySelector<HTMLElement>('.n-checkbox-box, input, .n-checkbox')?.click()
    await until(() => expect(byTestId(el, 'mcp-install-run')?.hasAttribute('disabled')).toBe(false))
    click(el, 'mcp-install-run')
    await until(() => expect(byTestId(el, 'mcp-install-statuses')).not.toBeNull())
    const sent = calls.find(([m]) => m === 'McpMarketInstall')![1]
    expect(sent[0]).toBe('github')
    expect(sent[1]).toEqual({ GITHUB_PERSONAL_ACCESS_TOKEN: 'ghp_1' })
    expect(sent[2]).toEqual(['claude_code', 'cursor'])
    expect(byTestId(el, 'mcp-install-status-claude_code')?.textContent).toContain('已安装')
    expect(byTestId(el, 'mcp-install-status-cursor')?.textContent).toContain('失败')
    expect(byTestId(el, 'mcp-install-statuses')?.textContent).toContain('managed by team pack')
    expect(byTestId(el, 'mcp-install-message')?.textContent).toContain('部分工具没有装上')
    // Choosing another entry replaces the form: one install button, no value carried over.
    click(el, 'mcp-market-choose-acme/tool')
    await until(() => expect(byTestId(el, 'mcp-install')?.textContent).toContain('Acme'))
    expect(el.querySelectorAll('[data-testid="mcp-install-run"]').length).toBe(1)
    expect(byTestId(el, 'mcp-install-env-GITHUB_PERSONAL_ACCESS_TOKEN')).toBeNull()
    expect(byTestId(el, 'mcp-install-statuses')).toBeNull()
  })

  it('marks an unverified registry entry and tells an offline refresh from a failed one', async () => {
    let answer = { success: false, message: 'offline, cached' }
    const calls = backend({ McpMarketRefresh: () => answer })
    const el = mount(McpPage)
    await until(() => expect(byTestId(el, 'mcp-market-unverified-evil')).not.toBeNull())
    // The entry the program refuses offers neither an install nor a preset; an unverified one it accepts does.
    expect(byTestId(el, 'mcp-market-unverified-evil')?.textContent).toContain('不能安装')
    expect(byTestId(el, 'mcp-market-choose-evil')?.hasAttribute('disabled')).toBe(true)
    expect(byTestId(el, 'mcp-market-save-evil')?.hasAttribute('disabled')).toBe(true)
    expect(byTestId(el, 'mcp-market-unverified-acme/tool')?.textContent).not.toContain('不能安装')
    expect(byTestId(el, 'mcp-market-choose-acme/tool')?.hasAttribute('disabled')).toBe(false)
    typeInto(el, 'mcp-market-search', 'git hub')
    // The list narrows to the entries holding every word of the text.
    await until(() => expect(byTestId(el, 'mcp-market-unverified-evil')).toBeNull())
    expect(byTestId(el, 'mcp-market-choose-github')).not.toBeNull()
    click(el, 'mcp-market-refresh')
    await until(() => expect(byTestId(el, 'mcp-market-refresh-offline')?.textContent).toContain('上次缓存'))
    expect(calls.find(([m]) => m === 'McpMarketRefresh')![1]).toEqual(['git hub'])
    answer = { success: false, message: 'mcpmarket: registry answered 503' }
    click(el, 'mcp-market-refresh')
    await until(() => expect(byTestId(el, 'mcp-market-refresh-failed')?.textContent).toContain('503'))
    // The listing is read again after each refresh.
    expect(calls.filter(([m]) => m === 'McpMarketList').length).toBe(3)
  })

  it('applies a preset to the chosen tool and deletes an own preset after asking', async () => {
    const calls = backend()
    const el = mount(McpPage)
    await until(() => expect(byTestId(el, 'mcp-preset-apply-builtin-github')).not.toBeNull())
    click(el, 'mcp-preset-apply-builtin-github')
    await until(() => expect(calls.some(([m]) => m === 'ApplyMCPServerToTool')).toBe(true))
    const [tool, server] = calls.find(([m]) => m === 'ApplyMCPServerToTool')![1] as [string, { name: string }]
    expect(tool).toBe('claude')
    expect(server.name).toBe('github')
    await until(() => expect(byTestId(el, 'mcp-notice')?.textContent).toContain('claude'))
    await clickConfirmed(el, 'mcp-preset-delete-user-00aa')
    await until(() => expect(calls.some(([m, a]) => m === 'DeleteMCPPreset' && a[0] === 'user-00aa')).toBe(true))
    // Built-in presets cannot be deleted.
    expect(byTestId(el, 'mcp-preset-delete-builtin-github')).toBeNull()
  })

  it('shows no own presets when the program answers with the built-in ones', async () => {
    backend({ ListMCPPresets: () => builtins })
    const el = mount(McpPage)
    await until(() => expect(byTestId(el, 'mcp-own-empty')).not.toBeNull())
  })

  it('registers a hub server and shows a check as allowed, not as healthy', async () => {
    let hub: unknown[] = []
    const calls = backend({
      MCPHubRegister: (name) => {
        hub = [{ name, transport: 'stdio', command: 'npx' }]
        return null
      },
      MCPHubList: () => hub,
      MCPHubProbe: () => 'allowed',
    })
    const el = mount(McpPage)
    await until(() => expect(byTestId(el, 'mcp-hub-tools')?.textContent).toContain('deck.settings_get'))
    typeInto(el, 'mcp-hub-name', 'gh')
    typeInto(el, 'mcp-hub-command', 'npx')
    typeInto(el, 'mcp-hub-args', '-y  pkg')
    await until(() => expect(byTestId(el, 'mcp-hub-register')?.hasAttribute('disabled')).toBe(false))
    click(el, 'mcp-hub-register')
    await until(() => expect(byTestId(el, 'mcp-hub-probe-gh')).not.toBeNull())
    expect(calls.find(([m]) => m === 'MCPHubRegister')![1]).toEqual(['gh', 'stdio', 'npx', ['-y', 'pkg']])
    typeInto(el, 'mcp-hub-allowlist', 'gh, other')
    click(el, 'mcp-hub-probe-gh')
    await until(() => expect(byTestId(el, 'mcp-hub-probe-result-gh')?.textContent).toContain('未连接'))
    expect(calls.find(([m]) => m === 'MCPHubProbe')![1]).toEqual(['gh', ['gh', 'other']])
  })
})
