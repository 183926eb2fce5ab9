import { describe, expect, it } from 'vitest'
import type { TopologyNode, TopologySnapshot } from '../bridge'
import { columns, fixFor, navTarget, restingChannels } from './topology'

const node = (id: string, kind: TopologyNode['kind'], extra: Partial<TopologyNode> = {}): TopologyNode => ({
  id,
  kind,
  label: id,
  status: 'ok',
  ...extra,
})

describe('topology page helpers', () => {
  it('draws the columns left to right in render order', () => {
    const s: TopologySnapshot = {
      mode: 'personal',
      generatedAt: '',
      nodes: [
        node('tool:claude', 'tool'),
        node('tool:codex', 'tool'),
        node('gateway', 'gateway'),
        node('proxy', 'proxy'),
        node('auth', 'auth'),
        node('hub', 'hub'),
        node('relay', 'relay'),
        node('provider:anthropic', 'provider'),
      ],
      edges: [],
      summary: { ok: 0, degraded: 0, down: 0, notconfigured: 0, unknown: 0, headline: '' },
    }
    expect(columns(s).map((c) => c.map((n) => n.id))).toEqual([
      ['tool:claude', 'tool:codex'],
      ['gateway'],
      ['proxy', 'auth'],
      ['hub', 'relay'],
      ['provider:anthropic'],
    ])
  })

  it('opens the page of this build that shows a node', () => {
    const cases: [Partial<TopologyNode>, string][] = [
      [{ navPage: 'tools', navSubTab: 'claude' }, 'tools'],
      [{ navPage: 'gateway' }, 'gateway'],
      [{ navPage: 'gateway', navSubTab: 'relay' }, 'channels'],
      [{ navPage: 'settings', navSubTab: 'proxy' }, 'network'],
      [{ navPage: 'account', navSubTab: 'connection' }, 'account'],
      [{ navPage: 'elsewhere' }, ''],
      [{}, ''],
    ]
    for (const [extra, want] of cases) expect(navTarget(node('x', 'hub', extra))).toBe(want)
  })

  it('turns each fix action into what the page calls', () => {
    expect(fixFor('install-tool:codex')).toMatchObject({ kind: 'call', method: 'InstallTool', tool: 'codex' })
    expect(fixFor('update-tool:claude')).toMatchObject({ kind: 'call', method: 'UpdateTool', tool: 'claude' })
    expect(fixFor('fix-tool:gemini')).toMatchObject({ kind: 'call', method: 'AutoFixToolConfig', tool: 'gemini' })
    expect(fixFor('start-gateway')?.kind).toBe('start-gateway')
    expect(fixFor('reset-relay')?.kind).toBe('reset-relay')
    expect(fixFor('login')?.kind).toBe('login')
    expect(fixFor('install-tool:')).toBeNull()
    expect(fixFor('reboot')).toBeNull()
    expect(fixFor(undefined)).toBeNull()
  })

  it('resets only the channels whose circuit is not closed', () => {
    const state = [
      { endpointID: 'a', status: 'open' },
      { endpointID: 'b', status: 'closed' },
      { endpointID: 'c', status: 'half_open' },
      { status: 'open' },
    ]
    expect(restingChannels(state)).toEqual(['a', 'c'])
    expect(restingChannels(null)).toEqual([])
  })
})

describe('topology labels', () => {
  it('shows the English half of a bilingual label on an English page', async () => {
    const { labelIn } = await import('./topology')
    expect(labelIn('本地网关 / Local Gateway', 'en')).toBe('Local Gateway')
    expect(labelIn('本地网关 / Local Gateway', 'zh')).toBe('本地网关 / Local Gateway')
    expect(labelIn('Claude Code', 'en')).toBe('Claude Code')
  })
})
