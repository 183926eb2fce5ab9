import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from '../testing'
import HookBridgeSection from './HookBridgeSection.vue'

let installed = false
let stale = false
let rules: Record<string, boolean> = {}
const calls: Array<[string, unknown[]]> = []
const events = [
  { receivedAt: '2026-12-16T10:00:00.1+08:00', name: 'PostToolUse', matcher: 'Bash', cwd: '/w/shop' },
  { receivedAt: '2026-12-16T10:00:01.1+08:00', name: 'Stop', cwd: '/w/shop' },
]
const day = (date: string, turns: number) => ({ date, turns, subagents: 0, notifications: 0, failures: 0, prompts: 0, corrections: 0 })

beforeEach(() => {
  installed = false
  stale = false
  rules = {}
  calls.length = 0
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, args])
    switch (method) {
      case 'HookBridgeStatus':
        return { installed, events: installed ? ['Stop', 'SessionEnd'] : [], exePath: '/old/kavra-deck',
          currentExePath: '/opt/kavra-deck', stale, devBuild: false, hasSnapshot: false, settingsPath: '/h/settings.json' }
      case 'HookBridgePreview':
        return (args[0] as string[]).map((e) => ({ event: e, command: '/opt/kavra-deck', args: ['--hook'], async: true, timeout: 10 }))
      case 'HookBridgeInstall':
        installed = true
        return null
      case 'HookBridgeUninstall':
        installed = false
        return null
      case 'HookBridgeRecent': {
        const f = args[1] as { event: string; matcher: string }
        return events.filter((e) => !f.event || e.name.toLowerCase() === f.event.trim().toLowerCase())
      }
      case 'HookBridgeStats':
        return { days: [day('2026-12-15', 0), day('2026-12-16', 4)] }
      case 'HookBridgeRules':
        return { rules }
      case 'HookBridgeSetRule':
        rules = { ...rules, [args[0] as string]: args[1] as boolean }
        return { rules }
      default:
        return null
    }
  })
})

const picked = (el: HTMLElement) =>
  [...el.querySelectorAll<HTMLInputElement>('[data-testid="bridge-events"] .n-checkbox--checked')].map((c) => c.textContent?.trim())

describe('hook bridge section', () => {
  it('previews the picked events, installs them and removes the bridge', async () => {
    const el = mountPage(HookBridgeSection)
    await until(() => expect(byTestId(el, 'bridge-state')?.textContent).toContain('未安装'))
    expect(picked(el)).toHaveLength(9)
    expect(picked(el)).not.toContain('PreToolUse')
    byTestId(el, 'bridge-preview')!.click()
    await until(() => expect(el.querySelectorAll('[data-testid="bridge-preview-row"]').length).toBe(9))
    expect(byTestId(el, 'bridge-preview-list')?.textContent).toContain('/opt/kavra-deck --hook')
    byTestId(el, 'bridge-install')!.click()
    await until(() => expect(byTestId(el, 'bridge-state')?.textContent).toContain('已安装'))
    const install = calls.find(([m]) => m === 'HookBridgeInstall')!
    expect((install[1][0] as string[]).length).toBe(9)
    // An installed bridge shows its own events as picked.
    expect(picked(el)).toEqual(['Stop', 'SessionEnd'])
    byTestId(el, 'bridge-uninstall')!.click()
    await until(() => expect(byTestId(el, 'bridge-state')?.textContent).toContain('未安装'))
    expect(byTestId(el, 'bridge-uninstall')).toBeNull()
  })

  it('warns when the handlers name a moved program', async () => {
    installed = true
    stale = true
    const el = mountPage(HookBridgeSection)
    await until(() => expect(byTestId(el, 'bridge-stale')?.textContent).toContain('/opt/kavra-deck'))
    expect(byTestId(el, 'bridge-stale')?.textContent).toContain('/old/kavra-deck')
  })

  it('shows recent events newest first, filters them and draws the days', async () => {
    const el = mountPage(HookBridgeSection)
    await until(() => expect(el.querySelectorAll('[data-testid="bridge-event"]').length).toBe(2))
    const rows = [...el.querySelectorAll('[data-testid="bridge-event"]')].map((r) => r.textContent ?? '')
    expect(rows[0]).toContain('Stop')
    expect(rows[1]).toContain('Bash')
    expect(rows[1]).toContain('shop')
    const bars = [...el.querySelectorAll('[data-testid="bridge-bar"]')]
    expect(bars.map((b) => Number(b.getAttribute('height')))).toEqual([0, 76])
    typeInto(el, 'bridge-filter-event', ' stop')
    byTestId(el, 'bridge-refresh')!.click()
    await until(() => expect(el.querySelectorAll('[data-testid="bridge-event"]').length).toBe(1))
    const recent = calls.filter(([m]) => m === 'HookBridgeRecent').pop()!
    expect(recent[1]).toEqual([50, { event: ' stop', matcher: '' }])
  })

  it('switches a rule through HookBridgeSetRule; friction hints start off', async () => {
    const el = mountPage(HookBridgeSection)
    await until(() => expect(byTestId(el, 'bridge-rule-switch-session_done')).not.toBeNull())
    const sw = (id: string) => byTestId(el, `bridge-rule-switch-${id}`)!
    await until(() => expect(sw('session_done').classList.contains('n-switch--active')).toBe(true))
    expect(sw('friction_hint').classList.contains('n-switch--active')).toBe(false)
    sw('session_done').click()
    await until(() => expect(calls.some(([m, a]) => m === 'HookBridgeSetRule' && a[0] === 'session_done' && a[1] === false)).toBe(true))
    await until(() => expect(sw('session_done').classList.contains('n-switch--active')).toBe(false))
  })
})
