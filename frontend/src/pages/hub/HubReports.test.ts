import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn() }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from '../testing'
import HubAuditPanel from './HubAuditPanel.vue'
import HubDashboardPanel from './HubDashboardPanel.vue'
import HubGovernancePanel from './HubGovernancePanel.vue'
import HubLogsPanel from './HubLogsPanel.vue'
import HubMappingsPanel from './HubMappingsPanel.vue'
import HubPresetsPanel from './HubPresetsPanel.vue'
import HubSyncPanel from './HubSyncPanel.vue'
import HubTenantsPanel from './HubTenantsPanel.vue'
import HubUsagePanel from './HubUsagePanel.vue'
import { localDate } from './hub'

const mapping = (id: number, email: string) => ({
  id, tenant_id: 'ten_1', hub_user_id: 6 + id, idp_subject: `zit-${id}`, email, display_name: email, preferred_username: email,
  is_active: true, created_at: '2025-01-01T00:00:00Z', updated_at: '2025-01-01T00:00:00Z',
})
const noBreaks = { checked: 5, legacy_rows: 0, hash_breaks: 0, first_break: null, link_breaks: 0, first_link_break: null, link_checks_skipped: false, next_cursor: 0 }

// What the fake back-end answers; a test may replace one method.
let answers: Record<string, (...args: unknown[]) => unknown>
// The listener the page gave for an event, to send it progress.
const listeners: Record<string, (data: unknown) => void> = {}
beforeEach(() => {
  document.body.innerHTML = ''
  answers = {
    HubGetDashboardSummary: () => ({ user_count: 3, channel_count: 4, token_count: 5, today_request: 12, today_quota: 3400, today_tokens: 9100 }),
    HubGetQuotaDates: () => [
      { date: '2025-01-01', quota: 350, request_count: 4, token_count: 1300, model_usage: { 'gpt-4o': 3 } },
      { date: '2025-01-02', quota: 200, request_count: 2, token_count: 800, model_usage: {} },
    ],
    HubListLogs: () => ({ items: [], page: 1, page_size: 20, total: 0 }),
    HubListMappings: () => ({ items: [mapping(1, 'ana@example.test'), mapping(2, 'ben@example.test')], total: 2 }),
    HubGetMapping: (id) => mapping(id as number, 'ana@example.test'),
    HubListAuditEvents: () => ({ items: [], total: 0 }),
    HubVerifyAuditChain: () => noBreaks,
    HubExportAuditEvents: () => ({ path: '/home/me/audit.csv', rows: 2500, truncated: false, nextCursor: 0 }),
    HubListTenants: () => ({ items: [{ id: 'ten_1', slug: 'acme', name: 'Acme', status: 1, plan_type: 'pro', max_users: 5, created_at: '' }], total: 1 }),
    HubCreateTenant: (slug, name) => ({ id: 'ten_2', slug, name, status: 1, plan_type: 'free', max_users: 5, created_at: '' }),
    HubListOpenRouterSyncJobs: () => [],
    HubRunOpenRouterSync: () => ({ fetched_total: 9, free_total: 2, managed_new_count: 1, added: ['m-a', 'm-b'], removed: [], circuit_breaker_on: false, skipped: false, skip_reason: '' }),
    HubListDeckPresets: () => null,
    HubGetGovernanceAnalytics: (hours) => ({ hours, channels: [], latency: [], efficiency: [], fingerprints: [] }),
  }
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    const answer = answers[method]
    if (!answer) throw new Error(`unexpected call ${method}`)
    return answer(...args)
  })
  bridge.on.mockReset()
  bridge.on.mockImplementation((event: string, fn: (data: unknown) => void) => {
    listeners[event] = fn
    return () => delete listeners[event]
  })
})

const calls = (method: string) => bridge.call.mock.calls.filter((c) => c[0] === method).map((c) => c.slice(1))

describe('Hub console reports', () => {
  it('shows the hub at a glance', async () => {
    const el = mountPage(HubDashboardPanel)
    await until(() => expect(byTestId(el, 'dash-today-requests')?.textContent).toBe('12'))
    expect(byTestId(el, 'dash-users')?.textContent).toBe('3')
    expect(byTestId(el, 'dash-today-quota')?.textContent).toBe((3400).toLocaleString())
  })

  it('asks for the last seven local days and draws a bar for each day the hub gave', async () => {
    const el = mountPage(HubUsagePanel)
    await until(() => expect(byTestId(el, 'usage-day-2025-01-02')).not.toBeNull())
    expect(calls('HubGetQuotaDates')).toEqual([[localDate(new Date(), 6), localDate(new Date())]])
    expect(el.querySelectorAll('[data-testid^="usage-day-"]')).toHaveLength(2)
    const bars = [...el.querySelectorAll<HTMLElement>('.bar')].map((b) => b.style.height)
    expect(bars).toEqual(['100%', '50%'])
  })

  it('searches the logs with every filter as the method takes them', async () => {
    const el = mountPage(HubLogsPanel)
    await until(() => expect(byTestId(el, 'logs-table')).not.toBeNull())
    byTestId(el, 'logs-only-mine')!.click()
    typeInto(el, 'logs-model', ' gpt-4o ')
    byTestId(el, 'logs-search')!.click()
    await until(() => expect(calls('HubListLogs')).toHaveLength(2))
    expect(calls('HubListLogs')[1]![0]).toEqual({
      Page: 1, PageSize: 20, Username: '', TokenName: '', ModelName: 'gpt-4o', Type: 0, StartAt: '', EndAt: '', ChannelID: 0, Group: '', OnlyMine: true,
    })
  })

  it('shows a mapping in full and deletes one only after the question', async () => {
    const el = mountPage(HubMappingsPanel)
    await until(() => expect(byTestId(el, 'mapping-email-2')?.textContent).toBe('ben@example.test'))
    byTestId(el, 'mapping-view-1')!.click()
    await until(() => expect(byTestId(document.body, 'mapping-detail-subject')?.textContent).toBe('zit-1'))
    expect(calls('HubGetMapping')).toEqual([[1]])
    byTestId(el, 'mapping-delete-2')!.click()
    await until(() => expect(byTestId(document.body, 'mapping-delete-2-question')?.textContent).toContain('ben@example.test'))
    expect(calls('HubDeleteMapping')).toEqual([])
    answers.HubDeleteMapping = () => null
    answers.HubListMappings = () => ({ items: [mapping(1, 'ana@example.test')], total: 1 })
    byTestId(document.body, 'mapping-delete-2-confirm')!.click()
    await until(() => expect(byTestId(el, 'mapping-email-2')).toBeNull())
    expect(calls('HubDeleteMapping')).toEqual([[2]])
  })

  it('creates a tenant from its slug and name, and asks for both', async () => {
    const el = mountPage(HubTenantsPanel)
    await until(() => expect(byTestId(el, 'tenant-slug-ten_1')?.textContent).toBe('acme'))
    byTestId(el, 'tenant-create')!.click()
    await until(() => expect(el.textContent).toContain('请填写标识和名称'))
    expect(calls('HubCreateTenant')).toEqual([])
    typeInto(el, 'tenant-new-slug', 'beta')
    typeInto(el, 'tenant-new-name', 'Beta Co')
    byTestId(el, 'tenant-create')!.click()
    await until(() => expect(byTestId(el, 'tenants-notice')?.textContent).toContain('ten_2'))
    expect(calls('HubCreateTenant')).toEqual([['beta', 'Beta Co']])
  })

  it('runs the sync and tells what it added', async () => {
    const el = mountPage(HubSyncPanel)
    await until(() => expect(byTestId(el, 'sync-jobs')).not.toBeNull())
    byTestId(el, 'sync-run')!.click()
    await until(() => expect(byTestId(el, 'sync-added')?.textContent).toContain('m-a、m-b'))
    expect(byTestId(el, 'sync-removed')?.textContent).toContain('无')
  })

  it('says the hub offers no presets when it sends none', async () => {
    const el = mountPage(HubPresetsPanel)
    await until(() => expect(byTestId(el, 'presets-empty')).not.toBeNull())
  })

  it('reads governance for the window chosen', async () => {
    const el = mountPage(HubGovernancePanel)
    await until(() => expect(byTestId(el, 'governance-channels')).not.toBeNull())
    expect(calls('HubGetGovernanceAnalytics')).toEqual([[24]])
  })
})

describe('Hub audit trail', () => {
  it('shows the first breaks the chain check found', async () => {
    answers.HubVerifyAuditChain = () => ({ ...noBreaks, hash_breaks: 1, first_break: { id: 3, expected: 'h3', actual: 'bad' } })
    const el = mountPage(HubAuditPanel)
    await until(() => expect(calls('HubListAuditEvents')).toHaveLength(1))
    byTestId(el, 'audit-chain-check')!.click()
    await until(() => expect(byTestId(el, 'audit-chain-first-break')?.textContent).toContain('第 3 条：应为 h3，实为 bad'))
    expect(byTestId(el, 'audit-chain-verdict')?.textContent).toContain('链有断裂')
  })

  it('exports with progress, and continues a truncated export from its cursor with the same filters', async () => {
    let finish: (v: unknown) => void = () => {}
    answers.HubExportAuditEvents = () => new Promise((resolve) => (finish = resolve))
    const el = mountPage(HubAuditPanel)
    await until(() => expect(calls('HubListAuditEvents')).toHaveLength(1))
    typeInto(el, 'audit-filter-action', 'user.login')
    byTestId(el, 'audit-export')!.click()
    await until(() => expect(listeners['hub:audit-export']).toBeDefined())
    listeners['hub:audit-export']!({ rows: 3000, pages: 3 })
    await until(() => expect(byTestId(el, 'audit-export-progress')?.textContent).toContain('已取得 3000 条'))
    finish({ path: '/home/me/audit.csv', rows: 200000, truncated: true, nextCursor: 200000 })
    await until(() => expect(byTestId(el, 'audit-export-path')?.textContent).toBe('/home/me/audit.csv'))
    expect(listeners['hub:audit-export']).toBeUndefined()

    // The filter changes after the first file; the continuation keeps the first one's.
    typeInto(el, 'audit-filter-action', 'other')
    answers.HubExportAuditEvents = () => ({ path: '/home/me/audit-2.csv', rows: 50000, truncated: false, nextCursor: 0 })
    byTestId(el, 'audit-export-continue')!.click()
    await until(() => expect(byTestId(el, 'audit-export-path')?.textContent).toBe('/home/me/audit-2.csv'))
    const [first, second] = calls('HubExportAuditEvents').map((c) => c[0])
    expect(first).toEqual({ Cursor: 0, Limit: 0, Action: 'user.login', Resource: '', ActorID: 0, StartAt: '', EndAt: '' })
    expect(second).toEqual({ ...(first as object), Cursor: 200000 })
    expect(byTestId(el, 'audit-export-truncated')).toBeNull()
  })

  it('says so when the save dialog was cancelled', async () => {
    answers.HubExportAuditEvents = () => ({ path: '', rows: 0, truncated: false, nextCursor: 0 })
    const el = mountPage(HubAuditPanel)
    await until(() => expect(calls('HubListAuditEvents')).toHaveLength(1))
    byTestId(el, 'audit-export')!.click()
    await until(() => expect(byTestId(el, 'audit-export-cancelled')).not.toBeNull())
  })
})
