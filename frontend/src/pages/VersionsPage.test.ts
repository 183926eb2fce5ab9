import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import VersionsPage from './VersionsPage.vue'

const base = { supported: true, installed: false, updateAvailable: false, behind: -1, origin: '', canUpdate: false,
  canPinVersion: false, notes: [], changes: [], runningSessions: 0, checkedAt: '2026-01-01T00:00:00Z' }
let skipped = ''
let pending: unknown[] = []

const healthFinding = { ruleId: 'health', tool: 'codex', severity: 'deprecated', fix: 'manual', titleZh: '配置检查提示',
  titleEn: 'Config check', detailZh: 'model 未设置', detailEn: 'model 未设置', manualZh: '', manualEn: '', path: '',
  sinceExact: false, applies: 'yes', confirmedLive: false }
const breaking = { ...healthFinding, ruleId: 'codex.wire-api-chat', severity: 'breaks-load', fix: 'auto',
  titleZh: '旧接口', titleEn: 'Old wire API', detailZh: '不再支持', detailEn: 'no longer supported', path: '/h/.codex/config.toml' }
const probe = { tool: 'codex', version: '1.0.4', ok: false, loadOk: true, method: 'live', exitCode: 0,
  findings: [healthFinding], durationMs: 5, checkedAt: '2026-01-01T00:00:00Z' }
function report(source: string, from: string, to: string, canRollback: boolean) {
  return { tool: 'codex', from, to, source, probe, migrationAvailable: false, canRollback, at: '2026-01-01T00:00:00Z' }
}

function codex() {
  return { ...base, tool: 'codex', installed: true, current: '1.0.2', latest: '1.0.4', origin: 'npm', path: '/bin/codex',
    canUpdate: true, canPinVersion: true,
    copies: ['/other/codex'], behind: 2, updateAvailable: skipped !== '1.0.4', skipped: skipped || undefined,
    notes: [{ version: '1.0.4', hook: 'four', url: 'u4', bullets: ['faster'] }, { version: '1.0.3', hook: 'three', url: 'u3' }] }
}

beforeEach(() => {
  skipped = ''
  pending = []
  bridge.on.mockClear()
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'GetToolVersionSummaries':
        return [{ ...base, tool: 'claude' }, { ...codex(), notes: [] }]
      case 'GetToolVersionReport':
        return args[0] === 'codex' ? codex() : { ...base, tool: args[0], latestError: '无法连接包仓库获取最新版本' }
      case 'SkipToolVersion':
        skipped = args[1] as string
        return null
      case 'GetPendingVersionChanges':
        return pending
      case 'DismissVersionChange':
        pending = []
        return null
      case 'GetPreUpdateCheck':
        return { tool: 'codex', current: '1.0.2', target: args[1] || '1.0.4', notes: [{ version: '1.0.4', hook: 'four', url: 'u4' }],
          willApply: [breaking], alreadyPresent: [], migrationAvailable: true, runningSessions: 2,
          backup: { enabled: true, files: ['/h/.codex/config.toml'], dir: '/d/upgrade-backups/codex' }, canPinVersion: true, origin: 'npm' }
      case 'UpgradeTool':
        return { install: { tool: 'codex', success: true, version: '1.0.4', message: '' }, report: report('deck', '1.0.2', '1.0.4', true) }
      case 'RollbackToolWithReport':
        return { install: { tool: 'codex', success: true, version: '1.0.2', message: '已回退到 1.0.2' }, report: report('rollback', '1.0.4', '1.0.2', false) }
      default:
        return null
    }
  })
})

describe('Versions page', () => {
  it('shows each tool with the notes between its versions, and skips and un-skips the latest', async () => {
    const el = mountPage(VersionsPage)
    await until(() => expect(byTestId(el, 'versions-notes-codex')?.textContent).toContain('four'))
    const card = byTestId(el, 'versions-codex')!
    expect(card.textContent).toContain('three')
    expect(card.textContent).toContain('faster')
    expect(card.textContent).toContain('/other/codex')
    expect(byTestId(card, 'versions-behind')!.textContent).toContain('2')
    expect(byTestId(el, 'versions-claude')!.textContent).toContain('无法连接包仓库获取最新版本')
    expect(byTestId(card, 'versions-update')).not.toBeNull()

    byTestId(card, 'versions-skip-codex')!.click()
    await until(() => expect(byTestId(el, 'versions-unskip-codex')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('SkipToolVersion', 'codex', '1.0.4')
    expect(byTestId(el, 'versions-update')).toBeNull()
    expect(byTestId(el, 'versions-skip-codex')).toBeNull()

    byTestId(el, 'versions-unskip-codex')!.click()
    await until(() => expect(byTestId(el, 'versions-skip-codex')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('SkipToolVersion', 'codex', '')
  })

  it('checks before an update, reports after it and rolls it back', async () => {
    const el = mountPage(VersionsPage)
    const body = document.body
    await until(() => expect(byTestId(el, 'versions-upgrade-codex')).not.toBeNull())
    byTestId(el, 'versions-upgrade-codex')!.click()
    await until(() => expect(byTestId(body, 'versions-precheck')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('GetPreUpdateCheck', 'codex', '')
    const dialog = byTestId(body, 'versions-precheck')!
    expect(byTestId(dialog, 'precheck-versions')!.textContent).toContain('1.0.2 → 1.0.4')
    expect(byTestId(dialog, 'precheck-notes')!.textContent).toContain('four')
    expect(byTestId(dialog, 'precheck-sessions')!.textContent).toContain('2')
    // A finding in both languages, marked as one that breaks loading.
    const will = byTestId(dialog, 'precheck-will')!
    expect(will.textContent).toContain('旧接口')
    expect(will.textContent).toContain('Old wire API')
    expect(byTestId(will, 'finding-breaks-load')).not.toBeNull()
    expect(byTestId(dialog, 'precheck-backup')!.textContent).toContain('/h/.codex/config.toml')

    byTestId(dialog, 'precheck-confirm')!.click()
    await until(() => expect(byTestId(el, 'versions-outcome')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('UpgradeTool', 'codex', '')
    expect(byTestId(body, 'versions-precheck')).toBeNull()
    const outcome = byTestId(el, 'versions-outcome')!
    expect(byTestId(outcome, 'report-versions')!.textContent).toContain('1.0.2 → 1.0.4')
    // The configuration check's hint is a note, not a problem.
    expect(byTestId(outcome, 'finding-deprecated')!.textContent).toContain('配置检查提示')
    expect(byTestId(outcome, 'report-verdict')).not.toBeNull()

    byTestId(outcome, 'report-rollback')!.click()
    await until(() => expect(byTestId(el, 'versions-outcome-message')!.textContent).toContain('已回退到 1.0.2'))
    expect(bridge.call).toHaveBeenCalledWith('RollbackToolWithReport', 'codex')
    expect(byTestId(el, 'report-rollback')).toBeNull()
  })

  it('asks for a chosen version', async () => {
    const el = mountPage(VersionsPage)
    await until(() => expect(byTestId(el, 'versions-target-codex')).not.toBeNull())
    typeInto(el, 'versions-target-codex', ' 1.0.3 ')
    await until(() => expect(byTestId(el, 'versions-upgrade-to-codex')!.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'versions-upgrade-to-codex')!.click()
    await until(() => expect(byTestId(document.body, 'versions-precheck')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('GetPreUpdateCheck', 'codex', '1.0.3')
    byTestId(document.body, 'precheck-confirm')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('UpgradeTool', 'codex', '1.0.3'))
  })

  it('lists changes made outside until they are dismissed, and rereads them on the event', async () => {
    pending = [report('external', '1.0.2', '1.0.3', true)]
    const el = mountPage(VersionsPage)
    await until(() => expect(byTestId(el, 'versions-pending')).not.toBeNull())
    const box = byTestId(el, 'versions-pending')!
    expect(byTestId(box, 'report-versions')!.textContent).toContain('1.0.2 → 1.0.3')
    expect(box.textContent).toContain('Deck')
    expect(byTestId(box, 'report-rollback')).not.toBeNull()
    byTestId(box, 'versions-dismiss-codex')!.click()
    await until(() => expect(byTestId(el, 'versions-pending')).toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('DismissVersionChange', 'codex')

    const listener = (bridge.on.mock.calls as unknown as Array<[string, () => void]>).find(([name]) => name === 'tool:version-changed')
    expect(bridge.on.mock.calls.length).toBe(1)
    expect(listener).toBeDefined()
    pending = [report('external', '1.0.3', '1.0.4', true)]
    listener![1]()
    await until(() => expect(byTestId(el, 'versions-pending')).not.toBeNull())
  })
})
