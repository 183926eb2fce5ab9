import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, clickConfirmed, mountPage, typeInto, until } from './testing'
import AgentHooksPage from './AgentHooksPage.vue'

type Hook = { event: string; matcher: string; command: string; args?: string[]; managed: boolean }
let hooks: Hook[] = []
let guardInstalled = false
let guardMatcher = 'Bash|PowerShell'
let snapshot = false
const calls: Array<[string, unknown[]]> = []

const guardHook = (): Hook => ({ event: 'PreToolUse', matcher: guardMatcher, command: '/opt/kavra-deck', args: ['--bashguard'], managed: true })

beforeEach(() => {
  hooks = [{ event: 'Stop', matcher: '', command: '/bin/notify', managed: false }]
  guardInstalled = false
  guardMatcher = 'Bash|PowerShell'
  snapshot = false
  calls.length = 0
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, args])
    switch (method) {
      case 'ClaudeHookEvents':
        return ['PreToolUse', 'PostToolUse', 'Stop']
      case 'BashGuardListRules':
        return [{ id: 'git-reset-hard', pattern: 'x', severity: 'high', reasonZh: '丢弃改动', reasonEn: 'discards work' }]
      case 'ListClaudeHooks':
        return guardInstalled ? [guardHook(), ...hooks] : hooks
      case 'HasClaudeHooksSnapshot':
        return snapshot
      case 'BashGuardClaudeStatus':
        return guardInstalled
          ? { tool: 'claude', installed: true, hookCmd: '/opt/kavra-deck --bashguard', configPath: '/h/settings.json',
              matcher: guardMatcher, needsUpgrade: guardMatcher !== 'Bash|PowerShell', coversPowerShell: guardMatcher === 'Bash|PowerShell' }
          : { tool: 'claude', installed: false, hookCmd: '', configPath: '/h/settings.json', needsUpgrade: false, coversPowerShell: false }
      case 'BashGuardRecentBlocks':
        return []
      case 'BashGuardInstallClaude':
        guardInstalled = true
        guardMatcher = 'Bash|PowerShell'
        return null
      case 'BashGuardPreviewUpgrade':
        return { matcher: 'Bash|PowerShell', command: '/opt/kavra-deck', args: ['--bashguard'] }
      case 'AddClaudeHook': {
        const e = args[0] as Hook
        hooks.push({ ...e, managed: false })
        snapshot = true
        return null
      }
      case 'RemoveClaudeHook': {
        const k = args[0] as Hook
        if (k.command === '/opt/kavra-deck') throw new Error('hooksmgr: refusing to remove a Deck-managed hook')
        hooks = hooks.filter((h) => h.command !== k.command)
        snapshot = true
        return null
      }
      case 'GetClaudeHooks':
        return { Stop: [{ hooks: [{ type: 'command', command: '/bin/notify' }] }] }
      case 'SaveClaudeHooks':
        hooks = [{ event: 'SessionEnd', matcher: '', command: '/bin/bye', managed: false }]
        return null
      case 'BashGuardTestCommandForShell':
        return { allowed: false, rule: { id: 'ps-remove-item-root', pattern: '', severity: 'critical', reasonZh: '删除根目录', reasonEn: 'root' }, normalizedCommand: String(args[0]) }
      default:
        return null
    }
  })
})

describe('agent hooks page', () => {
  it('adds a handler with its arguments and removes another', async () => {
    const el = mountPage(AgentHooksPage)
    await until(() => expect(el.querySelectorAll('[data-testid="hook-row"]').length).toBe(1))
    typeInto(el, 'hook-matcher', 'Bash')
    typeInto(el, 'hook-command', '/usr/bin/lint')
    typeInto(el, 'hook-args', ' --fast  -q ')
    await until(() => expect(byTestId(el, 'hook-add')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'hook-add')!.click()
    await until(() => expect(el.querySelectorAll('[data-testid="hook-row"]').length).toBe(2))
    const add = calls.find(([m]) => m === 'AddClaudeHook')!
    expect(add[1][0]).toMatchObject({ event: 'PreToolUse', matcher: 'Bash', command: '/usr/bin/lint', args: ['--fast', '-q'] })
    await until(() => expect(byTestId(el, 'hooks-restore')?.hasAttribute('disabled')).toBe(false))
    await clickConfirmed(el, 'hook-remove-0')
    await until(() => expect(el.querySelectorAll('[data-testid="hook-row"]').length).toBe(1))
    expect(calls.find(([m]) => m === 'RemoveClaudeHook')![1][0]).toEqual({ event: 'Stop', matcher: '', command: '/bin/notify', args: [] })
  })

  it('installs the guard and offers no removal of its handler', async () => {
    const el = mountPage(AgentHooksPage)
    await until(() => expect(byTestId(el, 'guard-install')).not.toBeNull())
    byTestId(el, 'guard-install')!.click()
    await until(() => expect(byTestId(el, 'guard-uninstall')).not.toBeNull())
    expect(byTestId(el, 'guard-state')?.textContent).toContain('已安装')
    await until(() => expect(el.querySelectorAll('[data-testid="hook-row"]').length).toBe(2))
    expect(el.querySelectorAll('[data-testid="hook-row"]')[0]?.textContent).toContain('Deck 管理')
    expect(byTestId(el, 'hook-remove-0')).toBeNull()
  })

  it('previews an upgrade before rewriting a Bash-only guard', async () => {
    guardInstalled = true
    guardMatcher = 'Bash'
    const el = mountPage(AgentHooksPage)
    await until(() => expect(byTestId(el, 'guard-no-ps')).not.toBeNull())
    byTestId(el, 'guard-upgrade')!.click()
    await until(() => expect(byTestId(el, 'guard-preview')?.textContent).toContain('/opt/kavra-deck --bashguard'))
    expect(calls.some(([m]) => m === 'BashGuardInstallClaude')).toBe(false)
    byTestId(el, 'guard-upgrade-confirm')!.click()
    await until(() => expect(byTestId(el, 'guard-no-ps')).toBeNull())
    expect(calls.some(([m]) => m === 'BashGuardInstallClaude')).toBe(true)
  })

  it('judges a command on the test bench', async () => {
    const el = mountPage(AgentHooksPage)
    await until(() => expect(byTestId(el, 'guard-test-input')).not.toBeNull())
    typeInto(el, 'guard-test-input', 'Remove-Item -Recurse C:\\')
    await until(() => expect(byTestId(el, 'guard-test')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'guard-test')!.click()
    await until(() => expect(byTestId(el, 'guard-test-result')?.textContent).toContain('ps-remove-item-root'))
  })

  it('edits the whole hooks value as JSON and refuses what is not an object', async () => {
    const el = mountPage(AgentHooksPage)
    await until(() => expect(byTestId(el, 'hooks-raw-open')).not.toBeNull())
    byTestId(el, 'hooks-raw-open')!.click()
    await until(() => expect(byTestId(el, 'hooks-raw')?.querySelector('textarea')?.value).toContain('/bin/notify'))
    typeInto(el, 'hooks-raw', '[1, 2]')
    byTestId(el, 'hooks-raw-save')!.click()
    await until(() => expect(byTestId(el, 'hooks-error')?.textContent).toContain('JSON 对象'))
    expect(calls.some(([m]) => m === 'SaveClaudeHooks')).toBe(false)
    typeInto(el, 'hooks-raw', '{"SessionEnd": [{"hooks": [{"type": "command", "command": "/bin/bye"}]}]}')
    byTestId(el, 'hooks-raw-save')!.click()
    await until(() => expect(el.querySelector('[data-testid="hook-row"]')?.textContent).toContain('/bin/bye'))
    expect(calls.find(([m]) => m === 'SaveClaudeHooks')![1][0]).toEqual({ SessionEnd: [{ hooks: [{ type: 'command', command: '/bin/bye' }] }] })
  })
})
