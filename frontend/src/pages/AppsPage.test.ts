import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import AppsPage from './AppsPage.vue'


const app = (id: string, tier: number, kind = 'builtin', connected = false) => ({
  id,
  name: id.toUpperCase(),
  kind,
  tier,
  token: `sk-deck-${id.padEnd(32, '0')}`,
  icon: id,
  description: '',
  createdAt: '2026-01-01T00:00:00Z',
  lastSeenAt: '0001-01-01T00:00:00Z',
  connected,
})

const mount = () => mountPage(AppsPage)

beforeEach(() => bridge.call.mockReset())

describe('apps page', () => {
  it('lists apps by group with masked tokens that can be shown', async () => {
    let list = [app('mine', 4, 'user', true), app('cursor', 2), app('codex', 1)]
    bridge.call.mockImplementation(async (method: string) => (method === 'GetRegisteredApps' ? list : null))
    const el = mount()
    await until(() => expect(byTestId(el, 'app-row-codex')).not.toBeNull())
    const rows = [...el.querySelectorAll('tbody tr')].map((r) => r.getAttribute('data-testid'))
    expect(rows).toEqual(['app-row-codex', 'app-row-cursor', 'app-row-mine'])
    expect(byTestId(el, 'apps-connected')?.textContent).toContain('1')
    expect(byTestId(el, 'app-token-codex')?.textContent).toBe('sk-deck-…0000')
    byTestId(el, 'app-reveal-codex')!.click()
    await until(() => expect(byTestId(el, 'app-token-codex')?.textContent).toBe(app('codex', 1).token))
    // Only the user's own apps can be deleted.
    expect(byTestId(el, 'app-delete-codex')).toBeNull()
    expect(byTestId(el, 'app-delete-mine')).not.toBeNull()

    list = list.map((a) => (a.id === 'codex' ? { ...a, token: 'sk-deck-ffffffffffffffffffffffffffffffff' } : a))
    byTestId(el, 'app-reset-codex')!.click()
    await until(() =>
      expect(byTestId(el, 'app-token-codex')?.textContent).toBe('sk-deck-ffffffffffffffffffffffffffffffff'),
    )
    expect(bridge.call).toHaveBeenCalledWith('ResetAppToken', 'codex')
  })

  it('says an app that never called is not used yet, and deletes one only once asked', async () => {
    let list = [
      { ...app('mine', 4, 'user', true), name: 'Build bot' },
      { ...app('codex', 1, 'builtin', true), lastSeenAt: '2026-01-02T03:04:05Z' },
    ]
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'DeleteApp') list = list.filter((a) => a.id !== 'mine')
      return method === 'GetRegisteredApps' ? list : null
    })
    const el = mount()
    await until(() => expect(byTestId(el, 'app-row-mine')).not.toBeNull())
    expect(byTestId(el, 'app-state-mine')!.textContent).toContain('尚未使用')
    expect(byTestId(el, 'app-state-codex')!.textContent).toContain('已接入')

    byTestId(el, 'app-delete-mine')!.click()
    await until(() => expect(byTestId(document.body, 'app-delete-mine-question')?.textContent).toContain('删除「Build bot」？'))
    expect(bridge.call).not.toHaveBeenCalledWith('DeleteApp', 'mine')
    byTestId(document.body, 'app-delete-mine-confirm')!.click()
    await until(() => expect(byTestId(el, 'app-row-mine')).toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('DeleteApp', 'mine')
  })

  it('registers a trimmed name and refuses a blank or taken one before asking', async () => {
    bridge.call.mockImplementation(async (method: string) => (method === 'GetRegisteredApps' ? [app('codex', 1)] : null))
    const el = mount()
    await until(() => expect(byTestId(el, 'app-row-codex')).not.toBeNull())
    const register = byTestId(el, 'app-register')!
    for (const [name, taken] of [['   ', false], [' codex ', true]] as const) {
      typeInto(el, 'app-new-name', name)
      await until(() => expect(register.hasAttribute('disabled')).toBe(true))
      expect(byTestId(el, 'app-name-taken') !== null).toBe(taken)
    }
    typeInto(el, 'app-new-name', '  Build bot ')
    await until(() => expect(register.hasAttribute('disabled')).toBe(false))
    register.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('RegisterApp', 'Build bot', '', ''))
  })

  it('shows the back-end error of a failed change', async () => {
    bridge.call.mockResolvedValue([app('codex', 1)])
    const el = mount()
    await until(() => expect(byTestId(el, 'app-row-codex')).not.toBeNull())
    bridge.call.mockRejectedValueOnce(new Error('save registry: disk full'))
    byTestId(el, 'app-reset-codex')!.click()
    await until(() => expect(byTestId(el, 'apps-error')?.textContent).toContain('save registry: disk full'))
    expect(bridge.call).toHaveBeenCalledWith('ResetAppToken', 'codex')
  })

  it('treats a missing registry as an empty list', async () => {
    bridge.call.mockResolvedValue(null)
    const el = mount()
    await until(() => expect(byTestId(el, 'apps-table')).not.toBeNull())
    expect(el.querySelectorAll('tbody tr').length).toBe(0)
  })
})
