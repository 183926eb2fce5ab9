import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import VersionsPage from './VersionsPage.vue'

const base = { supported: true, installed: false, updateAvailable: false, behind: -1, origin: '', canUpdate: false,
  canPinVersion: false, notes: [], changes: [], runningSessions: 0, checkedAt: '2026-01-01T00:00:00Z' }
let skipped = ''

function codex() {
  return { ...base, tool: 'codex', installed: true, current: '1.0.2', latest: '1.0.4', origin: 'npm', path: '/bin/codex',
    copies: ['/other/codex'], behind: 2, updateAvailable: skipped !== '1.0.4', skipped: skipped || undefined,
    notes: [{ version: '1.0.4', hook: 'four', url: 'u4', bullets: ['faster'] }, { version: '1.0.3', hook: 'three', url: 'u3' }] }
}

beforeEach(() => {
  skipped = ''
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
})
