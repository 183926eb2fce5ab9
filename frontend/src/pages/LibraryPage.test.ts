import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, clickConfirmed, mountPage, typeInto, until } from './testing'
import LibraryPage from './LibraryPage.vue'
import { convertRule } from './library/rules'

const zero = '0001-01-01T00:00:00Z'
const rule = (id: string, name: string, format: string, content: string) => ({
  id, name, category: 'framework', framework: name, description: `${name} rules`, format, source_url: '', content, fetched_at: zero,
})
let rules: ReturnType<typeof rule>[] = []
let prompts: Array<Record<string, unknown>> = []
let calls: Array<[string, unknown[]]> = []
let exportPath = ''
let importCount = 0

beforeEach(() => {
  rules = [rule('golang-api-service', 'Go API Service', 'agents_md', '# Project Rules\n\n## Style\n- gofmt\n')]
  prompts = [{ id: 'p1', name: 'Review', category: 'coding', tags: ['r'], content: 'Review it.', targetTools: ['all'], createdAt: '2024-01-01T00:00:00Z', updatedAt: '2024-01-01T00:00:00Z' }]
  calls = []
  exportPath = '/tmp/out.json'
  importCount = 2
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, args])
    switch (method) {
      case 'RulesMarketList':
        return rules
      case 'RulesMarketRefresh':
        if (!args[0]) return { success: false, message: 'url required' }
        if (String(args[0]).endsWith('/broken')) return { success: false, message: 'rulesmarket: manifest server answered 500' }
        rules = [...rules, rule('team', 'Team', 'cursorrules', '- ours\n')]
        return { success: true, message: 'ok' }
      case 'RulesMarketWrite':
        if (args[2] === 'claude_md') return { success: true, message: 'already present', path: `${args[0]}/CLAUDE.md`, skipped: true }
        return { success: true, message: 'written', path: `${args[0]}/AGENTS.md` }
      case 'ListPrompts':
        return prompts
      case 'GetBuiltinPrompts':
        return [{ id: 'builtin-code-review', name: 'Code Review', category: 'coding', tags: ['review'], content: 'Review the code.', targetTools: ['all'], createdAt: '', updatedAt: '' }]
      case 'SavePrompt':
        prompts = [...prompts.filter((p) => p.id !== (args[0] as { id: string }).id), { ...(args[0] as object), id: 'prompt-1' }]
        return null
      case 'DeletePrompt':
        prompts = prompts.filter((p) => p.id !== args[0])
        return null
      case 'ExportPrompts':
        return exportPath
      case 'ImportPrompts':
        return importCount
      case 'ListBuiltinTemplates':
        return [{ id: 'finance.gemini', displayName: '财务结算员', icon: '💰', toolType: 'gemini', modelId: 'gemini-2.5-pro', budgetTokens: 1000000, budgetUsd: 5, budgetPeriod: 'monthly', budgetPolicy: 'hard_stop', tags: ['builtin'], mcpServers: ['ledger-mcp'], capabilities: ['notify.admin'], guardrails: ['只能 propose 退款，不能执行'], useCases: ['对账'], systemPrompt: '你是 {{org.brand}} 的财务助理', notes: '' }]
      case 'GetBuiltinTemplate':
        return { id: 'finance.gemini', displayName: '财务结算员', icon: '💰', toolType: 'gemini', modelId: 'gemini-2.5-pro', budgetTokens: 1000000, budgetUsd: 5, budgetPeriod: 'monthly', budgetPolicy: 'hard_stop', tags: ['builtin'], mcpServers: ['ledger-mcp'], capabilities: ['notify.admin'], guardrails: ['只能 propose 退款，不能执行'], useCases: ['对账'], systemPrompt: '你是 {{org.brand}} 的财务助理', notes: '' }
      default:
        return null
    }
  })
})

// The tab strip's tab of that name; its pane renders when first opened.
function openTab(el: HTMLElement, name: string) {
  el.querySelector<HTMLElement>(`.n-tabs-tab[data-name="${name}"]`)!.click()
}

const lastCall = (method: string) => calls.filter(([m]) => m === method).at(-1)?.[1]

describe('rule preview conversion', () => {
  it('swaps the headings the back-end swaps and keeps a same-format text as it is', () => {
    expect(convertRule('# Project Rules\n\n- a\r\n', 'agents_md', 'claude_md')).toBe('# CLAUDE.md\n\n- a\n')
    expect(convertRule('# Project Rules\n\n- a\n', 'agents_md', 'cursorrules')).toBe('- a\n')
    expect(convertRule('# Next\n- a\n', 'cursorrules', 'quarn_md')).toBe('# QUARN.md\n\n# Next\n- a\n')
    expect(convertRule('- a\r\n', 'cursorrules', 'cursorrules')).toBe('- a\r\n')
  })
})

describe('library page', () => {
  it('previews a rule in the chosen file and writes it into the project', async () => {
    const el = mountPage(LibraryPage)
    await until(() => expect(byTestId(el, 'rule-preview')?.textContent).toContain('# Project Rules'))
    byTestId(el, 'rule-format-claude_md')!.querySelector('input')!.click()
    await until(() => expect(byTestId(el, 'rule-preview')?.textContent).toMatch(/^# CLAUDE\.md\n\n## Style/))
    typeInto(el, 'rule-project', ' /work/proj ')
    await until(() => expect(byTestId(el, 'rule-write')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'rule-write')!.click()
    await until(() => expect(byTestId(el, 'rule-write-result')?.textContent).toContain('文件里已有这段规则'))
    expect(byTestId(el, 'rule-write-result')?.textContent).toContain('/work/proj/CLAUDE.md')
    const args = lastCall('RulesMarketWrite')!
    expect(args[0]).toBe('/work/proj')
    expect((args[1] as { id: string }).id).toBe('golang-api-service')
    expect(args.slice(2)).toEqual(['claude_md', false])
  })

  it('refreshes from a manifest address and says why a refresh failed', async () => {
    const el = mountPage(LibraryPage)
    await until(() => expect(byTestId(el, 'rule-golang-api-service')).not.toBeNull())
    byTestId(el, 'rules-refresh')!.click()
    await until(() => expect(byTestId(el, 'rules-refresh-error')?.textContent).toContain('请先填写清单地址'))
    typeInto(el, 'rules-manifest-url', 'http://127.0.0.1:9/broken')
    byTestId(el, 'rules-refresh')!.click()
    await until(() => expect(byTestId(el, 'rules-refresh-error')?.textContent).toContain('500'))
    typeInto(el, 'rules-manifest-url', 'http://127.0.0.1:9/rules.json')
    byTestId(el, 'rules-refresh')!.click()
    await until(() => expect(byTestId(el, 'rule-team')).not.toBeNull())
    expect(byTestId(el, 'rules-refresh-notice')?.textContent).toContain('共 2 个模板')
    expect(byTestId(el, 'rules-refresh-error')).toBeNull()
  })

  it('creates, edits, deletes, exports and imports prompts', async () => {
    const el = mountPage(LibraryPage)
    openTab(el, 'prompts')
    await until(() => expect(byTestId(el, 'prompt-p1')).not.toBeNull())
    byTestId(el, 'builtin-use-builtin-code-review')!.click()
    await until(() => expect(byTestId(el, 'prompt-form')).not.toBeNull())
    typeInto(el, 'prompt-tags', 'a, , b')
    byTestId(el, 'prompt-save')!.click()
    await until(() => expect(byTestId(el, 'prompt-prompt-1')).not.toBeNull())
    expect(lastCall('SavePrompt')![0]).toMatchObject({ id: '', name: 'Code Review', category: 'coding', tags: ['a', 'b'], content: 'Review the code.', createdAt: '' })

    byTestId(el, 'prompt-edit-p1')!.click()
    await until(() => expect(byTestId(el, 'prompt-form')).not.toBeNull())
    typeInto(el, 'prompt-name', 'Review 2')
    byTestId(el, 'prompt-save')!.click()
    await until(() => expect(byTestId(el, 'prompt-notice')?.textContent).toContain('Review 2'))
    expect(lastCall('SavePrompt')![0]).toMatchObject({ id: 'p1', name: 'Review 2', createdAt: '2024-01-01T00:00:00Z' })

    await clickConfirmed(el, 'prompt-delete-prompt-1')
    await until(() => expect(byTestId(el, 'prompt-prompt-1')).toBeNull())
    expect(lastCall('DeletePrompt')).toEqual(['prompt-1'])

    byTestId(el, 'prompt-export')!.click()
    await until(() => expect(byTestId(el, 'prompt-notice')?.textContent).toContain('/tmp/out.json'))
    byTestId(el, 'prompt-import')!.click()
    await until(() => expect(byTestId(el, 'prompt-notice')?.textContent).toContain('已导入 2 个'))
    importCount = -1
    byTestId(el, 'prompt-import')!.click()
    await until(() => expect(calls.filter(([m]) => m === 'ImportPrompts').length).toBe(2))
    await until(() => expect(byTestId(el, 'prompt-notice')).toBeNull())
  })

  it('filters prompts by category', async () => {
    prompts.push({ id: 'p2', name: 'Plan', category: 'analysis', tags: null, content: 'Plan.', targetTools: null, createdAt: '', updatedAt: '' })
    const el = mountPage(LibraryPage)
    openTab(el, 'prompts')
    await until(() => expect(byTestId(el, 'prompt-p2')).not.toBeNull())
    byTestId(el, 'prompt-category-analysis')!.querySelector('input')!.click()
    await until(() => expect(byTestId(el, 'prompt-p1')).toBeNull())
    expect(byTestId(el, 'prompt-p2')).not.toBeNull()
  })

  it('opens an agent template with its guardrails', async () => {
    const el = mountPage(LibraryPage)
    openTab(el, 'agents')
    await until(() => expect(byTestId(el, 'agent-template-finance.gemini')?.textContent).toContain('每月'))
    byTestId(el, 'agent-template-open-finance.gemini')!.click()
    await until(() => expect(byTestId(el, 'agent-template-guardrails')?.textContent).toContain('只能 propose 退款'))
    expect(lastCall('GetBuiltinTemplate')).toEqual(['finance.gemini'])
  })
})
