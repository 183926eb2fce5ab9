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
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import CompatPanel from './CompatPanel.vue'

const chat = {
  ruleId: 'codex.wire-api-chat',
  tool: 'codex',
  severity: 'breaks-load',
  fix: 'auto',
  titleZh: 'wire_api = "chat" 已不再支持',
  titleEn: 'wire_api = "chat" is no longer supported',
  detailZh: '新版 Codex 只接受 Responses API',
  detailEn: 'Current Codex only speaks the Responses API',
  manualZh: '把该 provider 的 wire_api 改为 "responses"',
  manualEn: 'Set wire_api = "responses"',
  path: '/h/.codex/config.toml',
  location: 'model_providers.relay',
  evidence: 'wire_api = "chat"',
  sinceExact: false,
  applies: 'yes',
  confirmedLive: true,
}
const refused = {
  tool: 'codex',
  version: '0.169.0',
  ok: false,
  loadOk: false,
  method: 'live',
  command: 'codex features list',
  exitCode: 1,
  findings: [chat],
  durationMs: 40,
  checkedAt: '2026-12-15T21:00:00Z',
}
const loads = { ...refused, ok: true, loadOk: true, exitCode: 0, findings: [] }
const plan = {
  id: 'p1',
  intent: 'compat-migrate',
  description: '修复 codex 配置与新版本的不兼容 / fix codex config for the new version',
  createdAt: '2026-12-15T21:00:01Z',
  changes: [
    {
      path: '/h/.codex/config.toml',
      kind: 'update',
      mode: 384,
      diffSummary: '+1 -1',
      unifiedDiff: '-wire_api = "chat"\n+wire_api = "responses"\n',
    },
  ],
}
const backup = {
  id: '20261215-210002000-before-migrate',
  tool: 'codex',
  label: 'before-migrate',
  version: '0.169.0',
  createdAt: '2026-12-15T21:00:02Z',
  files: [],
}

beforeEach(() => {
  bridge.call.mockReset()
  bridge.listeners.clear()
})

describe('compatibility panel', () => {
  it('pulls the sweep on opening, then follows compat:sweep', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'GetCompatSweep') return Promise.resolve([refused])
      if (method === 'ListConfigBackups') return Promise.resolve([])
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(CompatPanel)
    await until(() => expect(byTestId(root, 'compat-finding-codex.wire-api-chat')).not.toBeNull())
    const finding = byTestId(root, 'compat-finding-codex.wire-api-chat')?.textContent ?? ''
    expect(finding).toContain('wire_api = "chat" 已不再支持')
    expect(finding).toContain('model_providers.relay')
    expect(finding).toContain('CLI 已确认')
    expect(byTestId(root, 'compat-verdict')?.textContent).toContain('无法加载')

    expect(byTestId(root, 'compat-severity-breaks-load')).not.toBeNull()

    // After an update the configuration check's hints come as notes.
    const hint = { ...chat, ruleId: 'health', severity: 'deprecated', fix: 'manual', titleZh: '配置检查提示', titleEn: 'Config check' }
    bridge.listeners.get('compat:sweep')?.([{ ...loads, findings: [hint] }])
    await until(() => expect(byTestId(root, 'compat-severity-deprecated')?.textContent).toContain('提示'))
    expect(byTestId(root, 'compat-severity-deprecated')?.textContent).not.toContain('被忽略')

    bridge.listeners.get('compat:sweep')?.([loads])
    await until(() => expect(byTestId(root, 'compat-verdict')?.textContent).toContain('配置正常'))
    expect(byTestId(root, 'compat-finding-codex.wire-api-chat')).toBeNull()
  })

  it('plans a fix, shows its diff, applies it and restores a backup', async () => {
    const list: unknown[] = []
    const applied: unknown[] = []
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      switch (method) {
        case 'GetCompatSweep':
          return Promise.resolve([])
        case 'ListConfigBackups':
          return Promise.resolve(list.slice())
        case 'PlanCompatMigration':
          expect(args).toEqual(['codex', ''])
          return Promise.resolve({ tool: 'codex', plan, fixed: ['codex.wire-api-chat'], manual: [], changes: [], notes: [] })
        case 'ApplyCompatPlan':
          applied.push(args)
          list.unshift(backup)
          return Promise.resolve({ planID: (args[1] as { id: string }).id, success: true, phase: 'done', startedAt: '', rollbackDone: false })
        case 'PlanConfigBackupRestore':
          expect(args).toEqual(['codex', backup.id])
          return Promise.resolve({ ...plan, id: 'r1', intent: 'compat-restore', description: 'restore codex config' })
      }
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(CompatPanel)
    await until(() => expect(bridge.call).toHaveBeenCalledWith('ListConfigBackups', 'codex'))
    byTestId(root, 'compat-plan')?.click()
    await until(() => expect(byTestId(root, 'compat-diff')?.textContent).toContain('+wire_api = "responses"'))
    byTestId(root, 'compat-apply')?.click()
    await until(() => expect(byTestId(root, 'compat-outcome')?.textContent).toContain('已应用'))
    expect(applied[0]).toEqual(['codex', plan])
    expect(byTestId(root, 'compat-plan-view')).toBeNull()

    await until(() => expect(byTestId(root, `compat-restore-${backup.id}`)).not.toBeNull())
    byTestId(root, `compat-restore-${backup.id}`)?.click()
    await until(() => expect(byTestId(root, 'compat-plan-view')?.textContent).toContain('restore codex config'))
    byTestId(root, 'compat-apply')?.click()
    await until(() => expect(applied).toHaveLength(2))
    expect((applied[1] as [string, { intent: string }])[1].intent).toBe('compat-restore')
  })

  it('shows a refused apply and a blocked migration with its manual steps', async () => {
    bridge.call.mockImplementation((method: string) => {
      switch (method) {
        case 'GetCompatSweep':
        case 'ListConfigBackups':
          return Promise.resolve([])
        case 'PlanCompatMigration':
          return Promise.resolve({ tool: 'codex', plan, fixed: ['codex.wire-api-chat'], manual: [], changes: [], notes: [] })
        case 'ApplyCompatPlan':
          return Promise.resolve({
            planID: 'p1',
            success: false,
            phase: 'validate',
            startedAt: '',
            rollbackDone: false,
            whatHappened: '/h/.codex/config.toml 在预览后被改动，请重新预览 / file changed since the preview; preview again',
          })
      }
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(CompatPanel)
    byTestId(root, 'compat-plan')?.click()
    await until(() => expect(byTestId(root, 'compat-apply')).not.toBeNull())
    byTestId(root, 'compat-apply')?.click()
    await until(() => expect(byTestId(root, 'compat-outcome')?.textContent).toContain('file changed since the preview'))
    expect(byTestId(root, 'compat-plan-view')).not.toBeNull()

    bridge.call.mockImplementation((method: string) => {
      if (method === 'PlanCompatMigration') {
        return Promise.resolve({
          tool: 'codex',
          plan: null,
          fixed: [],
          manual: [{ ...chat, confirmedLive: false }],
          changes: [],
          notes: [],
          blocked: '[model_providers.relay] 不是标准表格式',
        })
      }
      return Promise.resolve([])
    })
    byTestId(root, 'compat-plan')?.click()
    await until(() => expect(byTestId(root, 'compat-blocked')?.textContent).toContain('不是标准表格式'))
    expect(byTestId(root, 'compat-manual')?.textContent).toContain('改为 "responses"')
    expect(byTestId(root, 'compat-plan-view')).toBeNull()
  })
})
