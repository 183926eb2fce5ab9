import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))
vi.mock('../bridge', () => bridge)

import { createApp } from 'vue'
import { byTestId, mountPage, typeInto, until } from './testing'
import TeamPacksPage from './TeamPacksPage.vue'

const source = { id: 's1', kind: 'local', label: 'team', locator: '/srv/team', ref: '', roles: [] as string[], lastRev: '', lastPackName: '', lastPackVersion: '', system: false }
const view = {
  token: 'tok-1',
  sourceId: 's1',
  packName: 'Kit',
  packVersion: '1.0.0',
  items: [
    { kind: 'mcp', name: 'docs', namespace: '', tool: 'codex', status: 'add', reason: '', paths: ['/h/.codex/config.toml'] },
    { kind: 'skill', name: 'review', namespace: '', tool: 'claude', status: 'modified', reason: 'You changed it after delivery; your version is kept.', paths: ['/h/.claude/skills/review/SKILL.md'] },
  ],
  plan: { description: 'Kit 1.0.0', changes: [{ path: '/h/.codex/config.toml', kind: 'create', unifiedDiff: '+[mcp_servers.docs.env]\n+TOKEN = "se••••14"' }] },
  warnings: ['Variable PATH is reserved and was ignored.'],
  missingSecrets: [],
  conflicts: [],
  canApply: true,
}

function backend(over: Record<string, (...args: unknown[]) => unknown> = {}) {
  let sources: (typeof source)[] = []
  let secretState = 'missing'
  let packs: unknown[] = []
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    TeamPackLocked: () => false,
    TeamPackListSources: () => sources,
    TeamPackStatus: () => ({ packs }),
    TeamPackAddSource: (kind, location) => {
      sources = [{ ...source, kind: kind as string, locator: location as string }]
      return sources[0]
    },
    TeamPackPackRoles: () => [{ id: 'dev', description: 'Developers' }, { id: 'ops', description: '' }],
    TeamPackListSecrets: () => [{ key: 'API_TOKEN', description: 'the docs token', url: '', state: secretState, scope: '' }],
    TeamPackSetSourceRoles: (_id, roles) => {
      sources = [{ ...sources[0]!, roles: roles as string[] }]
      return null
    },
    TeamPackSetSecret: () => {
      secretState = 'set'
      return null
    },
    TeamPackPreview: () => view,
    TeamPackApply: () => {
      packs = [{ sourceId: 's1', packName: 'Kit', version: '1.0.0', rev: 'r', appliedAt: '2026-01-01T00:00:00Z', items: [{ kind: 'mcp', name: 'docs', tool: 'codex', path: '/h/.codex/config.toml', locator: 'mcp_servers/docs', state: 'delivered' }] }]
      return { success: true, stale: false, title: '资料包已应用,随时可以撤掉自己写的部分', reason: '', rawError: '', files: ['/h/.codex/config.toml'] }
    },
    TeamPackPreviewRemove: () => ({ ...view, token: 'tok-rm', plan: { description: '撤掉资料包 Kit', changes: [] }, canApply: false, warnings: ['这个来源下没有已交付的内容。'] }),
    TeamPackCancelPreview: () => null,
    TeamPackCheckUpdates: () => [{ sourceId: 's1', label: 'team', currentRev: 'a', newRev: 'b', message: '「team」有新版本,预览后即可更新。' }],
    ...over,
  }
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    if (!answers[method]) throw new Error(`unexpected call ${method}`)
    return answers[method]!(...args)
  })
}

beforeEach(() => {
  bridge.call.mockReset()
})

describe('team packs page', () => {
  it('adds a folder, picks a role, fills the secret, previews masked, applies and shows the status', async () => {
    backend()
    const el = mountPage(TeamPacksPage)
    await until(() => expect(byTestId(el, 'teampacks-no-sources')).not.toBeNull())
    typeInto(el, 'teampacks-add-location', '/srv/team')
    await until(() => expect((byTestId(el, 'teampacks-add') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'teampacks-add')!.click()
    await until(() => expect(byTestId(el, 'teampacks-role-dev')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('TeamPackAddSource', 'local', '/srv/team', '', '', '')

    byTestId(el, 'teampacks-role-dev')!.click()
    byTestId(el, 'teampacks-save-roles')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('TeamPackSetSourceRoles', 's1', ['dev']))

    typeInto(el, 'teampacks-secret-API_TOKEN', 'secret-value-14')
    await until(() => expect((byTestId(el, 'teampacks-secret-save-API_TOKEN') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'teampacks-secret-save-API_TOKEN')!.click()
    await until(() => expect(byTestId(el, 'teampacks-secret-state-API_TOKEN')?.textContent).toContain('已填写'))
    expect(bridge.call).toHaveBeenCalledWith('TeamPackSetSecret', 's1', 'API_TOKEN', 'secret-value-14')
    const field = byTestId(el, 'teampacks-secret-API_TOKEN')!.querySelector('input')!
    expect(field.value).toBe('')
    expect(field.type).toBe('password')
    expect(el.textContent).not.toContain('secret-value-14')

    byTestId(el, 'teampacks-preview')!.click()
    await until(() => expect(byTestId(el, 'teampacks-diff-0')?.textContent).toContain('se••••14'))
    expect(byTestId(el, 'teampacks-item-1')?.textContent).toContain('你改过')
    expect(byTestId(el, 'teampacks-warning')?.textContent).toContain('Variable PATH')

    byTestId(el, 'teampacks-apply')!.click()
    await until(() => expect(byTestId(el, 'teampacks-outcome-title')?.textContent).toContain('资料包已应用'))
    expect(bridge.call).toHaveBeenCalledWith('TeamPackApply', 'tok-1', 'zh')
    expect(byTestId(el, 'teampacks-outcome-files')?.textContent).toContain('config.toml')
    await until(() => expect(byTestId(el, 'teampacks-state-s1-0')?.textContent).toContain('已交付'))
    expect(byTestId(el, 'teampacks-plan')).toBeNull()

    byTestId(el, 'teampacks-check-updates')!.click()
    await until(() => expect(byTestId(el, 'teampacks-hint-s1')?.textContent).toContain('有新版本'))
  })

  it('locks source and role edits in a white-label build and drops a preview it leaves', async () => {
    backend({ TeamPackLocked: () => true, TeamPackListSources: () => [{ ...source, id: 'reseller', label: '经销商资料包', system: true }] })
    const host = document.createElement('div')
    document.body.appendChild(host)
    const app = createApp(TeamPacksPage)
    app.mount(host)
    await until(() => expect(byTestId(host, 'teampacks-locked')).not.toBeNull())
    expect(byTestId(host, 'teampacks-add-location')!.querySelector('input')!.disabled).toBe(true)
    expect((byTestId(host, 'teampacks-remove-reseller') as HTMLButtonElement).disabled).toBe(true)
    expect(byTestId(host, 'teampacks-system-reseller')).not.toBeNull()
    byTestId(host, 'teampacks-open-reseller')!.click()
    await until(() => expect(byTestId(host, 'teampacks-preview')).not.toBeNull())
    byTestId(host, 'teampacks-preview')!.click()
    await until(() => expect(byTestId(host, 'teampacks-plan')).not.toBeNull())
    app.unmount()
    host.remove()
    expect(bridge.call).toHaveBeenCalledWith('TeamPackCancelPreview', 'tok-1')
  })

  it('shows a removal with nothing to change without an apply', async () => {
    backend({ TeamPackListSources: () => [source] })
    const el = mountPage(TeamPacksPage)
    await until(() => expect(byTestId(el, 'teampacks-open-s1')).not.toBeNull())
    byTestId(el, 'teampacks-open-s1')!.click()
    await until(() => expect(byTestId(el, 'teampacks-preview-remove')).not.toBeNull())
    byTestId(el, 'teampacks-preview-remove')!.click()
    await until(() => expect(byTestId(el, 'teampacks-no-changes')).not.toBeNull())
    expect(byTestId(el, 'teampacks-warning')?.textContent).toContain('这个来源下没有已交付的内容。')
    expect((byTestId(el, 'teampacks-apply') as HTMLButtonElement).disabled).toBe(true)
    expect(byTestId(el, 'teampacks-apply')?.textContent).toContain('撤掉')
  })
})
