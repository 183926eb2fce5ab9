import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import ShareBackPage from './ShareBackPage.vue'

const candidates = [
  { id: 'agent:claude:helper', kind: 'agent', name: 'helper', tool: 'claude', path: '/h/.claude/agents/helper.md', files: 1, bytes: 20, modifiedAt: '2026-01-01T00:00:00Z' },
  { id: 'skill:claude:review', kind: 'skill', name: 'review', tool: 'claude', path: '/h/.claude/skills/review', files: 2, bytes: 2048 },
]
const view = {
  token: 'a'.repeat(32),
  branch: 'deck/share/ann/20260101-000000',
  files: [{ path: 'skills/review/SKILL.md', bytes: 30, redactions: ['secret-pattern'], risks: ['技能 / 子代理会影响助手的行为:发布前请再读一遍内容'] }],
  totalBytes: 30,
}

function backend(over: Record<string, (...args: unknown[]) => unknown> = {}) {
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    TeamPackLocked: () => false,
    ShareBackCandidates: () => candidates,
    ShareBackPreview: () => view,
    ShareBackPush: () => ({ branch: view.branch, commit: 'c0ffee', compareUrl: 'https://github.com/t/p/compare/main...x?expand=1', hint: '已推送到分支 x。' }),
    ShareBackOpenPR: () => null,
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

describe('share back page', () => {
  it('previews the picked items with the draft, pushes and opens the compare page', async () => {
    backend()
    const el = mountPage(ShareBackPage)
    await until(() => expect(byTestId(el, 'shareback-row-skill:claude:review')?.textContent).toContain('2.0 KiB'))
    expect((byTestId(el, 'shareback-preview') as HTMLButtonElement).disabled).toBe(true)
    byTestId(el, 'shareback-pick-skill:claude:review')!.click()
    typeInto(el, 'shareback-repo', ' git@host:team/pack.git ')
    typeInto(el, 'shareback-namespace', 'web')
    await until(() => expect((byTestId(el, 'shareback-preview') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'shareback-preview')!.click()
    await until(() => expect(byTestId(el, 'shareback-branch')?.textContent).toBe(view.branch))
    expect(bridge.call).toHaveBeenCalledWith('ShareBackPreview', {
      repo: 'git@host:team/pack.git', ref: 'main', namespace: 'web', items: ['skill:claude:review'], message: '',
    })
    expect(byTestId(el, 'shareback-file-skills/review/SKILL.md')?.textContent).toContain('密钥或令牌')
    byTestId(el, 'shareback-push')!.click()
    await until(() => expect(byTestId(el, 'shareback-commit')?.textContent).toContain('c0ffee'))
    expect(bridge.call).toHaveBeenCalledWith('ShareBackPush', view.token)
    expect(byTestId(el, 'shareback-view')).toBeNull()
    byTestId(el, 'shareback-open-compare')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('ShareBackOpenPR', 'https://github.com/t/p/compare/main...x?expand=1'))
  })

  it('keeps a blocked preview from being pushed and shows why', async () => {
    backend({ ShareBackPreview: () => ({ ...view, blocked: ['文件 skills/review/a.bin 是二进制文件'] }) })
    const el = mountPage(ShareBackPage)
    await until(() => expect(byTestId(el, 'shareback-pick-agent:claude:helper')).not.toBeNull())
    byTestId(el, 'shareback-pick-agent:claude:helper')!.click()
    typeInto(el, 'shareback-repo', 'https://git.example.com/t/p.git')
    await until(() => expect((byTestId(el, 'shareback-preview') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'shareback-preview')!.click()
    await until(() => expect(byTestId(el, 'shareback-blocked')?.textContent).toContain('二进制文件'))
    expect((byTestId(el, 'shareback-push') as HTMLButtonElement).disabled).toBe(true)
  })

  it('shows the lock banner in a white-label build and lists nothing', async () => {
    backend({ TeamPackLocked: () => true })
    const el = mountPage(ShareBackPage)
    await until(() => expect(byTestId(el, 'shareback-locked')).not.toBeNull())
    expect(byTestId(el, 'shareback-repo')).toBeNull()
    expect(bridge.call).not.toHaveBeenCalledWith('ShareBackCandidates')
  })
})
