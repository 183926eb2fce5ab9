import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import AgentsPage from './AgentsPage.vue'

type Row = Record<string, unknown>
let agents: Row[] = []
let settings: Row = {}
const calls: Array<[string, unknown[]]> = []

const profile = (over: Row): Row => ({
  id: 'a1',
  name: 'reviewer',
  icon: '🤖',
  tags: ['web'],
  toolType: 'claude',
  modelId: 'claude-sonnet-4',
  systemPrompt: '',
  mcpServers: ['github'],
  permissions: { allowShell: false, allowFiles: true, allowNetwork: false },
  status: 'created',
  createdAt: '2026-01-01T00:00:00Z',
  updatedAt: '2026-01-01T00:00:00Z',
  budgetPeriod: 'monthly',
  budgetPolicy: 'pause',
  ...over,
})

beforeEach(() => {
  calls.length = 0
  agents = [profile({})]
  settings = { preflightByDefault: true, ignoreEnvApiKey: false, lastCwd: '' }
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, args])
    switch (method) {
      case 'ListAgents':
        return agents
      case 'AssistListAssistants':
        return [
          { id: '', name: 'Quarn', icon: '✨', toolType: 'quarn', model: '', supported: true },
          ...agents.map((a) => ({
            id: a.id,
            name: a.name,
            icon: a.icon,
            toolType: a.toolType,
            model: a.modelId,
            supported: a.toolType === 'claude' || a.toolType === 'quarn',
            ...(a.toolType === 'claude' || a.toolType === 'quarn' ? {} : { note: '即将支持:面板目前只能驱动 Quarn' }),
          })),
        ]
      case 'AssistGetSettings':
        return settings
      case 'AssistSaveSettings':
        settings = args[0] as Row
        return null
      case 'CreateAgent': {
        const p = args[0] as Row
        if (p.modelId === 'bad') throw new Error('model ID is required')
        agents = [profile({ ...p, id: 'a2', icon: p.icon || '🤖' }), ...agents]
        return agents[0]
      }
      case 'UpdateAgent':
        agents = agents.map((a) => (a.id === args[0] ? { ...a, ...(args[1] as Row) } : a))
        return agents.find((a) => a.id === args[0])
      case 'DeleteAgent':
        agents = agents.filter((a) => a.id !== args[0])
        return null
      default:
        return null
    }
  })
})

const sent = (method: string) => calls.filter(([m]) => m === method).map(([, a]) => a)

describe('Agents page', () => {
  it('lists profiles and the picker with Quarn first', async () => {
    const el = mountPage(AgentsPage)
    await until(() => expect(byTestId(el, 'agent-name-a1')?.textContent).toContain('reviewer'))
    expect(byTestId(el, 'agents-table')?.textContent).toContain('github')
    const items = byTestId(el, 'assistant-list')!.querySelectorAll('li')
    expect(items[0]!.textContent).toContain('Quarn')
    expect(items[1]!.textContent).toContain('reviewer')
    expect(sent('ListAgents')[0]).toEqual([null])
  })

  it('creates a profile from the form', async () => {
    const el = mountPage(AgentsPage)
    await until(() => expect(byTestId(el, 'agent-new')).not.toBeNull())
    byTestId(el, 'agent-new')!.click()
    await until(() => expect(byTestId(el, 'agent-form')).not.toBeNull())
    typeInto(el, 'agent-form-name', ' builder ')
    typeInto(el, 'agent-form-model', 'claude-opus-4')
    typeInto(el, 'agent-form-mcp', 'github, , memory')
    typeInto(el, 'agent-form-tags', 'infra，ops')
    byTestId(el, 'agent-form-shell')!.click()
    await until(() => expect(byTestId(el, 'agent-form-save')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'agent-form-save')!.click()
    await until(() => expect(byTestId(el, 'agent-name-a2')?.textContent).toContain('builder'))
    expect(sent('CreateAgent')[0]![0]).toMatchObject({
      name: 'builder',
      toolType: 'claude',
      modelId: 'claude-opus-4',
      mcpServers: ['github', 'memory'],
      tags: ['infra', 'ops'],
      permissions: { allowShell: true, allowFiles: false, allowNetwork: false },
      budgetLimitCurrency: null,
    })
    expect(byTestId(el, 'agent-form')).toBeNull()
    expect(byTestId(el, 'agents-notice')?.textContent).toContain('builder')
  })

  it('edits without sending the tool type, and deletes', async () => {
    const el = mountPage(AgentsPage)
    await until(() => expect(byTestId(el, 'agent-edit-a1')).not.toBeNull())
    byTestId(el, 'agent-edit-a1')!.click()
    await until(() => expect(byTestId(el, 'agent-form')).not.toBeNull())
    typeInto(el, 'agent-form-prompt', 'Review only.')
    byTestId(el, 'agent-form-save')!.click()
    await until(() => expect(sent('UpdateAgent')).toHaveLength(1))
    const [id, params] = sent('UpdateAgent')[0] as [string, Row]
    expect(id).toBe('a1')
    expect(params.systemPrompt).toBe('Review only.')
    expect(params).not.toHaveProperty('toolType')
    expect(params).not.toHaveProperty('budgetLimitCurrency')

    await until(() => expect(byTestId(el, 'agent-delete-a1')?.hasAttribute('disabled')).toBe(false))
    // The click only asks, naming the profile; the delete waits for the answer.
    byTestId(el, 'agent-delete-a1')!.click()
    await until(() => expect(byTestId(document.body, 'agent-delete-a1-question')?.textContent).toContain('删除「'))
    expect(sent('DeleteAgent')).toEqual([])
    byTestId(document.body, 'agent-delete-a1-confirm')!.click()
    await until(() => expect(byTestId(el, 'agent-name-a1')).toBeNull())
    expect(sent('DeleteAgent')).toEqual([['a1']])
  })

  it('marks unsupported assistants and saves the panel settings', async () => {
    agents = [profile({ id: 'c1', name: 'cx', toolType: 'codex' })]
    const el = mountPage(AgentsPage)
    await until(() => expect(byTestId(el, 'assistant-c1')?.textContent).toContain('即将支持'))
    byTestId(el, 'assist-ignore-key')!.click()
    byTestId(el, 'assist-settings-save')!.click()
    await until(() => expect(sent('AssistSaveSettings')).toHaveLength(1))
    expect(sent('AssistSaveSettings')[0]![0]).toEqual({ preflightByDefault: true, ignoreEnvApiKey: true, lastCwd: '' })
  })

  it('keeps the form open and shows why a create was refused', async () => {
    const el = mountPage(AgentsPage)
    await until(() => expect(byTestId(el, 'agent-new')).not.toBeNull())
    byTestId(el, 'agent-new')!.click()
    await until(() => expect(byTestId(el, 'agent-form')).not.toBeNull())
    typeInto(el, 'agent-form-name', 'x')
    typeInto(el, 'agent-form-model', 'bad')
    await until(() => expect(byTestId(el, 'agent-form-save')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'agent-form-save')!.click()
    await until(() => expect(byTestId(el, 'agents-error')?.textContent).toContain('model ID is required'))
    expect(byTestId(el, 'agent-form')).not.toBeNull()
  })
})
