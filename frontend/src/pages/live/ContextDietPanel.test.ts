import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import ContextDietPanel from './ContextDietPanel.vue'

const heavy = {
  tool: 'claude',
  samples: 4,
  lastAt: '2025-05-01T10:00:00Z',
  avgTotalTokens: 24000,
  avgToolsTokens: 12000,
  avgSystemTokens: 3000,
  avgMessagesTokens: 9000,
  toolsShare: 0.5,
  systemShare: 0.125,
  messagesShare: 0.375,
  avgToolCount: 40,
  deferredShare: 0,
  servers: [
    { name: 'big', avgTools: 40, avgTokens: 11000, share: 0.46 },
    { name: '', avgTools: 0, avgTokens: 0, share: 0 },
  ],
  advice: [
    { kind: 'heavy_server', server: 'big', text: 'MCP 服务器「big」的 40 个工具定义每次请求约 11.0k tokens(占 46%)。这次任务用不到它的话,先在项目里停用。', textEn: 'The 40 tool definitions of MCP server "big" take about 11.0k tokens per request (46%).' },
    { kind: 'no_deferral', text: '40 个工具定义全量随每次请求发送,没有按需加载。', textEn: 'All 40 tool definitions go with every request.' },
  ],
}

let tools: unknown[] = []
beforeEach(() => {
  tools = [heavy]
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string) => {
    if (method === 'ContextDietReport') return { generatedAt: '2025-05-01T10:00:00Z', tools }
    throw new Error(`unexpected ${method}`)
  })
})

describe('ContextDietPanel', () => {
  it('shows each tool with its shares, servers and advice in order', async () => {
    const el = mountPage(ContextDietPanel)
    await until(() => expect(byTestId(el, 'context-diet-tool-claude')).not.toBeNull())
    const tool = byTestId(el, 'context-diet-tool-claude')!
    expect(tool.textContent).toContain('50%')
    expect(byTestId(tool, 'context-diet-server-big')!.textContent).toContain('11.0k')
    expect(byTestId(tool, 'context-diet-server-builtin')).not.toBeNull()
    const advice = [...byTestId(tool, 'context-diet-advice')!.querySelectorAll('li')]
    expect(advice.map((li) => li.dataset.kind)).toEqual(['heavy_server', 'no_deferral'])
    expect(advice[0]!.textContent).toContain('MCP 服务器「big」')
    const widths = [...byTestId(tool, 'context-diet-shares')!.querySelectorAll('rect')].map((r) => r.getAttribute('width'))
    expect(widths).toEqual(['50', '12.5', '37.5'])
  })

  it('says so when nothing was sampled, and rereads on refresh', async () => {
    tools = []
    const el = mountPage(ContextDietPanel)
    await until(() => expect(byTestId(el, 'context-diet-empty')).not.toBeNull())
    tools = [heavy]
    byTestId(el, 'context-diet-refresh')!.click()
    await until(() => expect(byTestId(el, 'context-diet-tool-claude')).not.toBeNull())
  })
})
