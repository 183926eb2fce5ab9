import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  shellKind: vi.fn(() => 'web'),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('../bridge', () => bridge)

const mounted: Array<{ unmount(): void; el: HTMLElement }> = []

async function mountPage(): Promise<HTMLElement> {
  vi.resetModules()
  const { createApp } = await import('vue')
  const { default: SkillsPage } = await import('./SkillsPage.vue')
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(SkillsPage)
  app.mount(el)
  mounted.push({ unmount: () => app.unmount(), el })
  return el
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })
const byTestId = (root: ParentNode, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)
async function choose(id: string, text: string): Promise<void> {
  byTestId(document.body, id)!.querySelector<HTMLElement>('.n-base-selection')!.click()
  const option = await vi.waitFor(() => {
    const o = [...document.querySelectorAll<HTMLElement>('.n-base-select-option')].find((x) => x.textContent === text)
    if (!o) throw new Error(`no option ${text}`)
    return o
  })
  option.click()
}

const tool = (toolId: string, displayName: string) => ({
  toolId,
  displayName,
  supportsSkills: true,
  supportsAgents: toolId === 'claude',
  supportsCommands: true,
  sourceUrl: '',
})
const item = (over: Record<string, unknown>) => ({
  id: String(over.name),
  kind: 'skill',
  toolId: 'claude',
  toolName: 'Claude Code',
  scope: 'user',
  description: '',
  format: 'md',
  bytes: 1,
  modifiedAt: '2026-12-01T00:00:00Z',
  broken: false,
  ...over,
  path: `/h/.claude/skills/${over.name}/SKILL.md`,
  dir: `/h/.claude/skills/${over.name}`,
})
const report = {
  scannedAt: '2026-12-01T00:00:00Z',
  items: [
    item({ name: 'pdf', description: 'PDF forms', provenance: 'team', provenanceLabel: '平台组' }),
    item({ name: 'web', provenance: 'starter', provenanceLabel: '网页入门包' }),
    item({ name: 'broken', issues: [{ code: 'no-description', severity: 'warn', message: '缺少 description' }] }),
    item({ name: 'review', kind: 'agent' }),
  ],
}
const sources = [
  { id: 'anthropic-skill-pdf', repo: 'https://h/skills.git', subdir: 'skills/pdf', title: 'PDF', description: '生成、填表、合并 PDF 文档。', sourceUrl: 'https://h/tree/main/skills/pdf' },
]

function answer(extra: (method: string, args: unknown[]) => unknown = () => undefined) {
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    const got = extra(method, args)
    if (got !== undefined) return got
    if (method === 'SkillsTools') return [tool('claude', 'Claude Code'), tool('cursor', 'Cursor')]
    if (method === 'SkillsSources') return sources
    if (method === 'SkillsScan') return report
    return null
  })
}
const calls = (method: string) => bridge.call.mock.calls.filter((c) => c[0] === method).map((c) => c.slice(1))

beforeEach(() => {
  localStorage.clear()
  bridge.call.mockReset()
})

afterEach(() => {
  for (const m of mounted.splice(0)) {
    m.unmount()
    m.el.remove()
  }
})

describe('skills page', () => {
  it('shows where items came from and what is wrong, and narrows the list', async () => {
    answer()
    const el = await mountPage()
    await until(() => expect(byTestId(el, 'skills-item-claude-pdf')).not.toBeNull())
    expect(byTestId(el, 'skills-origin-claude-pdf')!.textContent).toBe('团队包: 平台组')
    expect(byTestId(el, 'skills-origin-claude-web')!.textContent).toBe('入门包: 网页入门包')
    expect(byTestId(el, 'skills-origin-claude-review')).toBeNull()
    expect(byTestId(el, 'skills-table')!.textContent).toContain('缺少 description')
    expect(calls('SkillsScan')).toEqual([[[], false]])

    byTestId(el, 'skills-filter-problems')!.click()
    await until(() => expect(byTestId(el, 'skills-item-claude-pdf')).toBeNull())
    expect(byTestId(el, 'skills-item-claude-broken')).not.toBeNull()
    byTestId(el, 'skills-filter-problems')!.click()
    await choose('skills-filter-kind', '子代理')
    await until(() => expect(byTestId(el, 'skills-item-claude-broken')).toBeNull())
    expect(byTestId(el, 'skills-item-claude-review')).not.toBeNull()
  })

  it('copies only after the preview, asks before replacing, and restores the backup', async () => {
    let conflict = 'different'
    answer((method) => {
      if (method === 'SkillsCopyPlan') return { srcPath: '/h/.claude/skills/pdf', srcKind: 'skill', name: 'pdf', dstTool: 'cursor', dstToolName: 'Cursor', dstScope: 'user', dstPath: '/h/.cursor/skills/pdf', conflict }
      if (method === 'SkillsCopyApply') return { dstPath: '/h/.cursor/skills/pdf', backupManifest: '/d/skills-backup/1/manifest.json' }
      if (method === 'SkillsRestore') return { dstPath: '/h/.cursor/skills/pdf' }
      return undefined
    })
    const el = await mountPage()
    await until(() => expect(byTestId(el, 'skills-copy-claude-pdf')).not.toBeNull())
    byTestId(el, 'skills-copy-claude-pdf')!.click()
    await until(() => expect(byTestId(el, 'skills-copy-panel')).not.toBeNull())
    await choose('skills-copy-tool', 'Cursor')
    byTestId(el, 'skills-copy-preview')!.click()
    await until(() => expect(byTestId(el, 'skills-copy-plan')).not.toBeNull())
    expect(calls('SkillsCopyPlan')).toEqual([['/h/.claude/skills/pdf', 'skill', 'cursor', 'user', '']])
    expect(byTestId(el, 'skills-copy-plan')!.textContent).toContain('覆盖前会先备份')
    expect(byTestId(el, 'skills-copy-apply')!.hasAttribute('disabled')).toBe(true)
    byTestId(el, 'skills-copy-consent')!.click()
    await until(() => expect(byTestId(el, 'skills-copy-apply')!.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'skills-copy-apply')!.click()
    await until(() => expect(byTestId(el, 'skills-copied')).not.toBeNull())
    expect(calls('SkillsCopyApply')[0]![1]).toBe(true)
    byTestId(el, 'skills-copy-restore')!.click()
    await until(() => expect(byTestId(el, 'skills-restored')).not.toBeNull())
    expect(calls('SkillsRestore')).toEqual([['/d/skills-backup/1/manifest.json']])

    conflict = 'same'
    byTestId(el, 'skills-copy-preview')!.click()
    await until(() => expect(byTestId(el, 'skills-copy-plan')?.textContent).toContain('不会写入'))
    expect(byTestId(el, 'skills-copy-consent')).toBeNull()
  })

  it("opens a skill's folder, and copies into the other scope of the item's own tool", async () => {
    answer((method) => {
      if (method === 'SkillsCopyPlan') return { srcPath: '/h/.claude/skills/pdf', srcKind: 'skill', name: 'pdf', dstTool: 'claude', dstToolName: 'Claude Code', dstScope: 'project', dstProjectDir: '/w/p', dstPath: '/w/p/.claude/skills/pdf', conflict: 'new' }
      return undefined
    })
    const el = await mountPage()
    await until(() => expect(byTestId(el, 'skills-open-claude-broken')).not.toBeNull())
    byTestId(el, 'skills-open-claude-broken')!.click()
    byTestId(el, 'skills-open-claude-review')!.click()
    await until(() => expect(calls('SkillsOpen')).toEqual([['/h/.claude/skills/broken'], ['/h/.claude/skills/review/SKILL.md']]))

    const input = byTestId(el, 'skills-project')!.querySelector('input')!
    input.value = '/w/p'
    input.dispatchEvent(new Event('input'))
    byTestId(el, 'skills-copy-claude-pdf')!.click()
    await until(() => expect(byTestId(el, 'skills-copy-panel')).not.toBeNull())
    await choose('skills-copy-tool', 'Claude Code')
    await choose('skills-copy-scope', '项目级')
    byTestId(el, 'skills-copy-preview')!.click()
    await until(() => expect(byTestId(el, 'skills-copy-plan')).not.toBeNull())
    expect(calls('SkillsCopyPlan')).toEqual([['/h/.claude/skills/pdf', 'skill', 'claude', 'project', '/w/p']])
  })

  it('installs a built-in source by id, a typed repository by address, and explains a conflict', async () => {
    let refuse = true
    answer((method) => {
      if (method !== 'SkillsInstallFromGit') return undefined
      if (refuse) throw new Error('conflict: 目标已存在且内容不同,需要显式确认覆盖')
      return { dstPath: '/h/.claude/skills/pdf' }
    })
    const el = await mountPage()
    await until(() => expect(byTestId(el, 'skills-install')).not.toBeNull())
    await until(() => expect(el.textContent).toContain('https://h/tree/main/skills/pdf'))
    byTestId(el, 'skills-install')!.click()
    await until(() => expect(byTestId(el, 'skills-install-conflict')).not.toBeNull())
    expect(calls('SkillsInstallFromGit')).toEqual([['anthropic-skill-pdf', '', '', 'claude', 'user', '', false]])

    refuse = false
    byTestId(el, 'skills-install-overwrite')!.click()
    await choose('skills-source', '自己填写仓库地址')
    await until(() => expect(byTestId(el, 'skills-repo')).not.toBeNull())
    const type = (id: string, v: string) => {
      const input = byTestId(el, id)!.querySelector('input')!
      input.value = v
      input.dispatchEvent(new Event('input'))
    }
    type('skills-repo', 'https://example.test/r.git')
    type('skills-subdir', 'skills/x')
    byTestId(el, 'skills-install')!.click()
    await until(() => expect(byTestId(el, 'skills-installed')).not.toBeNull())
    expect(calls('SkillsInstallFromGit')[1]).toEqual(['', 'https://example.test/r.git', 'skills/x', 'claude', 'user', '', true])
    expect(byTestId(el, 'skills-install-conflict')).toBeNull()
  })

  it('speaks English when asked, the built-in sources too', async () => {
    localStorage.setItem('kavra-deck.lang', 'en')
    answer()
    const el = await mountPage()
    await until(() => expect(byTestId(el, 'skills-origin-claude-pdf')).not.toBeNull())
    expect(byTestId(el, 'skills-origin-claude-pdf')!.textContent).toBe('Team pack: 平台组')
    await until(() => expect(byTestId(el, 'skills-source')!.textContent).toContain('PDF · Create, fill in and merge PDF documents.'))
    expect(el.textContent).not.toMatch(/[技能子代理命令安装导出]/)
  })

  it('exports and recycles the picked items with an outcome for each', async () => {
    answer((method) => {
      if (method === 'SkillsExport') return '/h/Downloads/deck-skills-20261201-100000.zip'
      if (method === 'SkillsRecycle')
        return [
          { path: '/h/.claude/skills/pdf', status: 'ok' },
          { path: '/h/.claude/agents/review.md', status: 'error', err: 'in-use: 文件被占用' },
        ]
      return undefined
    })
    const el = await mountPage()
    await until(() => expect(byTestId(el, 'skills-pick-claude-pdf')).not.toBeNull())
    expect(byTestId(el, 'skills-export')!.hasAttribute('disabled')).toBe(true)
    byTestId(el, 'skills-pick-claude-pdf')!.click()
    byTestId(el, 'skills-pick-claude-review')!.click()
    await until(() => expect(byTestId(el, 'skills-export')!.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'skills-export')!.click()
    await until(() => expect(byTestId(el, 'skills-exported')).not.toBeNull())
    expect(calls('SkillsExport')[0]).toEqual([
      [
        { path: '/h/.claude/skills/pdf', kind: 'skill', toolId: 'claude', scope: 'user', name: 'pdf' },
        { path: '/h/.claude/skills/review/SKILL.md', kind: 'agent', toolId: 'claude', scope: 'user', name: 'review' },
      ],
      '',
    ])

    byTestId(el, 'skills-recycle')!.click()
    await until(() => expect(byTestId(el, 'skills-recycle-confirm')).not.toBeNull())
    expect(calls('SkillsRecycle')).toEqual([])
    byTestId(el, 'skills-recycle-confirm')!.click()
    await until(() => expect(byTestId(el, 'skills-outcomes')).not.toBeNull())
    expect(calls('SkillsRecycle')[0]).toEqual([['/h/.claude/skills/pdf', '/h/.claude/skills/review/SKILL.md']])
    const text = byTestId(el, 'skills-outcomes')!.textContent!
    expect(text).toContain('已移到回收站')
    expect(text).toContain('未能移走：in-use: 文件被占用')
  })
})
