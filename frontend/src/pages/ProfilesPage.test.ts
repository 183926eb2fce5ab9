import { beforeEach, describe, expect, it, vi } from 'vitest'
import { byTestId, clickConfirmed, mountPage as mount, typeInto, until } from './testing'
import ProfilesPage from './ProfilesPage.vue'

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

const work = {
  id: 'aaaaaaaaaaaaaaaaaaaaaaaa',
  name: '工作',
  mapping: { claude: 'ch1' },
  models: { claude: 'm-1' },
  createdAt: '2026-12-15T10:00:00Z',
  updatedAt: '2026-12-15T10:00:00Z',
}

// A back end with one profile and one ledger; records every call.
function backend(overrides: Record<string, (...args: unknown[]) => unknown> = {}) {
  const calls: Array<[string, unknown[]]> = []
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, args])
    if (overrides[method]) return overrides[method]!(...args)
    switch (method) {
      case 'ListProfiles':
        return [work]
      case 'GetProfileState':
        return [{ tool: 'claude', profileId: work.id, profileName: '工作', filePath: '/h/.claude/settings.json', appliedAt: '2026-12-15T10:00:00Z', keys: ['env.ANTHROPIC_BASE_URL'] }]
      case 'GetRelayEndpoints':
        return [{ id: 'ch1', name: '主渠道' }, { id: 'ch2', name: '备用' }]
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

describe('profiles page', () => {
  it('lists profiles and ledgers, and saves the current channel choice under the typed name', async () => {
    const calls = backend()
    const el = mount(ProfilesPage)
    await until(() => expect(byTestId(el, 'profiles-list')?.textContent).toContain('claude → 主渠道 · m-1'))
    expect(byTestId(el, 'profiles-ledgers')?.textContent).toContain('env.ANTHROPIC_BASE_URL')
    typeInto(el, 'profiles-new-name', '新的')
    click(el, 'profiles-save-current')
    await until(() => expect(calls.some(([m, a]) => m === 'SaveCurrentAsProfile' && a[0] === '新的')).toBe(true))
  })

  it('shows one row per tool outcome after activating, and a busy answer as a notice', async () => {
    let busy = false
    backend({
      ActivateProfile: () =>
        busy
          ? { profileId: work.id, busy: true, outcomes: [] }
          : {
              profileId: work.id,
              busy: false,
              outcomes: [
                { tool: 'claude', status: 'written', filePath: '/h/.claude/settings.json', keys: ['env.ANTHROPIC_BASE_URL', 'env.ANTHROPIC_MODEL'] },
                { tool: 'gemini', status: 'skipped', reason: 'Gemini 当前不是 API Key 认证' },
              ],
            },
    })
    const el = mount(ProfilesPage)
    await until(() => expect(byTestId(el, `profiles-activate-${work.id}`)).not.toBeNull())
    click(el, `profiles-activate-${work.id}`)
    await until(() => expect(byTestId(el, 'profiles-outcome-claude')?.textContent).toContain('已写入'))
    expect(byTestId(el, 'profiles-outcome-gemini')?.textContent).toContain('已跳过')
    const table = byTestId(el, 'profiles-outcomes')?.textContent ?? ''
    expect(table).toContain('env.ANTHROPIC_BASE_URL, env.ANTHROPIC_MODEL')
    expect(table).toContain('Gemini 当前不是 API Key 认证')

    busy = true
    await until(() => expect(byTestId(el, `profiles-activate-${work.id}`)?.hasAttribute('disabled')).toBe(false))
    click(el, `profiles-activate-${work.id}`)
    await until(() => expect(byTestId(el, 'profiles-notice')?.textContent).toContain('另一个切换或还原正在进行'))
  })

  it('restores all with the kept keys, shows an error in the back end’s words, and discards a ledger', async () => {
    const calls = backend({
      RestoreProfile: (id) =>
        id === 'all'
          ? {
              outcomes: [
                {
                  tool: 'claude',
                  status: 'written',
                  keys: ['env.ANTHROPIC_AUTH_TOKEN'],
                  kept: [{ path: '/h/.claude/settings.json', key: 'env.ANTHROPIC_MODEL', reason: '「ANTHROPIC_MODEL」应用之后被你改过,已保留你的修改' }],
                },
              ],
            }
          : Promise.reject(new Error('白标版本不能修改模型档案')),
    })
    const el = mount(ProfilesPage)
    await until(() => expect(byTestId(el, 'profiles-discard-claude')).not.toBeNull())
    click(el, 'profiles-restore-all')
    await until(() => expect(byTestId(el, 'profiles-kept-claude')?.textContent).toContain('env.ANTHROPIC_MODEL：「ANTHROPIC_MODEL」应用之后被你改过'))

    await until(() => expect(byTestId(el, `profiles-restore-${work.id}`)?.hasAttribute('disabled')).toBe(false))
    click(el, `profiles-restore-${work.id}`)
    await until(() => expect(byTestId(el, 'profiles-error')?.textContent).toContain('白标版本不能修改模型档案'))
    expect(calls.filter(([m]) => m === 'RestoreProfile').map(([, a]) => a[0])).toEqual(['all', work.id])

    await until(() => expect(byTestId(el, 'profiles-discard-claude')?.hasAttribute('disabled')).toBe(false))
    click(el, 'profiles-discard-claude')
    await until(() => expect(calls.some(([m, a]) => m === 'DiscardProfileState' && a[0] === 'claude')).toBe(true))
  })

  it('edits the model per tool and saves the whole profile; deletes by id', async () => {
    const calls = backend()
    const el = mount(ProfilesPage)
    await until(() => expect(byTestId(el, `profiles-edit-${work.id}`)).not.toBeNull())
    click(el, `profiles-edit-${work.id}`)
    await until(() => expect(byTestId(el, 'profiles-edit-row-quarn')).not.toBeNull())
    typeInto(el, 'profiles-edit-model-claude', 'm-2')
    typeInto(el, 'profiles-edit-model-quarn', 'q-1')
    click(el, 'profiles-edit-save')
    await until(() => expect(calls.some(([m]) => m === 'SaveProfile')).toBe(true))
    const saved = calls.find(([m]) => m === 'SaveProfile')![1][0] as typeof work
    expect(saved.id).toBe(work.id)
    expect(saved.mapping).toEqual({ claude: 'ch1' })
    expect(saved.models).toEqual({ claude: 'm-2', quarn: 'q-1' })
    expect(work.models).toEqual({ claude: 'm-1' }) // the listed record is not edited in place

    await until(() => expect(byTestId(el, 'profiles-editor')).toBeNull())
    await until(() => expect(byTestId(el, `profiles-delete-${work.id}`)?.hasAttribute('disabled')).toBe(false))
    await clickConfirmed(el, `profiles-delete-${work.id}`)
    await until(() => expect(calls.some(([m, a]) => m === 'DeleteProfile' && a[0] === work.id)).toBe(true))
  })
})
