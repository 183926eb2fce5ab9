import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, typeInto, until } from './testing'
import WorkstationPage from './WorkstationPage.vue'

const targets = [
  { target: 'quarn', path: '/h/.quarn/QUARN.md', exists: false, blocks: [] },
  { target: 'claude', path: '/h/.claude/CLAUDE.md', exists: true, blocks: ['old-notes'] },
  { target: 'codex', path: '/h/.codex/AGENTS.md', exists: true, blocks: [], overrideShadow: '/h/.codex/AGENTS.override.md' },
  { target: 'gemini', path: '/h/.gemini/GEMINI.md', exists: false, blocks: [] },
]
const plan = {
  id: 'p1',
  intent: 'instruction-block',
  description: '在 /h/.claude/CLAUDE.md 写入 Deck 管理的「team-notes」区块（区块外内容不变）',
  createdAt: '',
  changes: [{ path: '/h/.claude/CLAUDE.md', kind: 'update', unifiedDiff: '+<!-- kavra-deck:team-notes:start -->\n+Be brief.' }],
  sideEffects: ['写入前自动备份原文件，可在「我的工作站 → 预设」一键还原'],
}

function backend(over: Record<string, (...args: unknown[]) => unknown> = {}) {
  let backups: unknown[] = []
  let timeline: unknown[] = []
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    GetInstructionTargets: () => targets,
    ListInstructionBackups: () => backups,
    ListWorkstationSnapshots: () => timeline,
    DeliverLedgerList: () => null,
    PlanInstructionBlock: () => plan,
    ApplyInstructionBlock: () => {
      backups = [{ id: '20260101T000000000-00', target: 'claude', path: '/h/.claude/CLAUDE.md', takenAt: '2026-01-01T08:00:00+08:00', existed: true, size: 9, label: 'instruction-block' }]
      return { success: true, phase: 'done' }
    },
    PlanInstructionRestore: () => ({ ...plan, id: 'p2', intent: 'instruction-restore', description: '把 /h/.claude/CLAUDE.md 还原到 2026-01-01T08:00:00+08:00 的备份' }),
    RecordWorkstationSnapshot: () => {
      timeline = [
        { at: '2026-01-01T08:00:00+08:00', facts: ['os:linux'], versions: { claude: '2.0.0' } },
        { at: '2026-01-02T08:00:00+08:00', facts: ['os:linux'], versions: { claude: '2.1.0', node: '20' } },
      ]
      return timeline
    },
    ...over,
  }
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    if (!answers[method]) throw new Error(`unexpected call ${method}`)
    return answers[method]!(...args)
  })
}

beforeEach(() => {
  bridge.call.mockReset()
  lang.value = 'zh'
})

const tabs = (el: HTMLElement, name: string) =>
  [...el.querySelectorAll<HTMLElement>('.n-tabs-tab')].find((t) => t.textContent?.includes(name))!

describe('my workstation page', () => {
  it('shows the targets, plans a block with its markers, applies it and restores the backup', async () => {
    backend()
    const el = mountPage(WorkstationPage)
    await until(() => expect(byTestId(el, 'workstation-target-codex')).not.toBeNull())
    expect(byTestId(el, 'workstation-shadow-codex')?.textContent).toContain('AGENTS.override.md')
    expect(byTestId(el, 'workstation-target-claude')?.textContent).toContain('old-notes')

    typeInto(el, 'workstation-block-id', 'Team_Notes')
    await until(() => expect(byTestId(el, 'workstation-id-error')).not.toBeNull())
    expect((byTestId(el, 'workstation-plan') as HTMLButtonElement).disabled).toBe(true)
    typeInto(el, 'workstation-block-id', 'team-notes')
    typeInto(el, 'workstation-block-text', 'Be brief.\n')
    await until(() => expect((byTestId(el, 'workstation-plan') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'workstation-plan')!.click()
    await until(() => expect(byTestId(el, 'workstation-diff')?.textContent).toContain('Be brief.'))
    expect(bridge.call).toHaveBeenCalledWith('PlanInstructionBlock', 'claude', 'team-notes',
      '<!-- kavra-deck:team-notes:start -->\nBe brief.\n<!-- kavra-deck:team-notes:end -->')
    expect(byTestId(el, 'workstation-side-effect')?.textContent).toContain('我的工作站 → 预设')

    byTestId(el, 'workstation-apply')!.click()
    await until(() => expect(byTestId(el, 'workstation-applied')?.textContent).toContain('已写入'))
    expect(bridge.call).toHaveBeenCalledWith('ApplyInstructionBlock', 'claude', plan)

    tabs(el, '预设').click()
    await until(() => expect(byTestId(el, 'workstation-backup')).not.toBeNull())
    byTestId(el, 'workstation-restore-20260101T000000000-00')!.click()
    await until(() => expect(byTestId(el, 'workstation-plan-description')?.textContent).toContain('还原到'))
    expect(bridge.call).toHaveBeenCalledWith('PlanInstructionRestore', 'claude', '20260101T000000000-00')
  })

  it('removes a block by planning an empty text, and shows a refusal', async () => {
    backend({ ApplyInstructionBlock: () => ({ success: false, phase: 'validate', whatHappened: '文件在预览之后被修改过，请重新预览后再应用。', rawError: 'stale preview' }) })
    const el = mountPage(WorkstationPage)
    await until(() => expect(byTestId(el, 'workstation-remove-claude-old-notes')).not.toBeNull())
    byTestId(el, 'workstation-remove-claude-old-notes')!.click()
    await until(() => expect(byTestId(el, 'workstation-plan-view')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('PlanInstructionBlock', 'claude', 'old-notes', '')
    byTestId(el, 'workstation-apply')!.click()
    await until(() => expect(byTestId(el, 'workstation-applied')?.textContent).toContain('文件在预览之后被修改过'))
  })

  it('records the timeline as a table of entries and versions', async () => {
    backend()
    const el = mountPage(WorkstationPage)
    await until(() => expect(byTestId(el, 'workstation-target-claude')).not.toBeNull())
    tabs(el, '时间线').click()
    await until(() => expect(byTestId(el, 'workstation-no-timeline')).not.toBeNull())
    byTestId(el, 'workstation-record')!.click()
    await until(() => expect(byTestId(el, 'workstation-entry-1')).not.toBeNull())
    expect(byTestId(el, 'workstation-timeline')?.textContent).toContain('node')
    expect(byTestId(el, 'workstation-entry-1')?.querySelector('.changed')?.textContent).toBe('2.1.0')
    tabs(el, '已交付文件').click()
    await until(() => expect(byTestId(el, 'workstation-no-delivered')).not.toBeNull())
  })

  it('words the Chinese-only plan texts in English on the English page', async () => {
    lang.value = 'en'
    backend()
    const el = mountPage(WorkstationPage)
    await until(() => expect(byTestId(el, 'workstation-remove-claude-old-notes')).not.toBeNull())
    byTestId(el, 'workstation-remove-claude-old-notes')!.click()
    await until(() => expect(byTestId(el, 'workstation-plan-view')).not.toBeNull())
    expect(byTestId(el, 'workstation-plan-description')?.textContent).toBe(`Remove the program's block "old-notes" from /h/.claude/CLAUDE.md`)
    expect(byTestId(el, 'workstation-side-effect')?.textContent).toContain('My workstation → Presets restores it')
    expect(el.textContent).not.toMatch(/[\u3400-\u9fff]/)
  })
})
