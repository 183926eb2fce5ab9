import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import McpHookupPanel from './McpHookupPanel.vue'

const body = () => document.body
const state = (id: string) => byTestId(body(), 'dl-mcp-row-' + id)?.getAttribute('data-state')

// A backend that keeps Claude Code's hook-up state: a plan, its apply, a rotation.
function fakeBackend(opts: { refuseFirstApply?: boolean } = {}) {
  let token = 'dkmcp_one'
  let written = ''
  let refuse = !!opts.refuseFirstApply
  const tool = (id: string, name: string) => {
    const found = id === 'claude' && written !== ''
    return { id, name, connected: found && written === token, stale: found && written !== token, configPath: `/h/.${id}.json` }
  }
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'DlMcpStatus':
        return {
          endpoint: 'http://127.0.0.1:4100/mcp', endpointChanged: false, running: false, tokenSet: true,
          allowRss: true, allowDeleteFiles: false,
          tools: [tool('quarn', 'Quarn'), tool('claude', 'Claude Code'), tool('gemini', 'Gemini CLI')],
          recent: [
            { time: 't1', method: 'initialize', tool: '', outcome: 'allowed', reason: '' },
            { time: 't2', method: 'tools/call', tool: 'download_add', outcome: 'denied', reason: 'rate' },
          ],
        }
      case 'DlMcpPlan': {
        const [id, remove] = args as [string, boolean]
        return {
          id: `plan-${id}-${remove}-${token}`, intent: 'dl-mcp-connect', description: '把下载中心接入 Claude Code(MCP)', createdAt: '',
          changes: [{ path: `/h/.${id}.json`, kind: 'update', before: '{}', after: `{"Bearer ${token}"}`, mode: 384, diffSummary: '', unifiedDiff: `+ "Authorization": "Bearer ${token}"` }],
          sideEffects: remove ? [] : ['会把下载中心的本机地址和一个专用令牌写入该工具的配置文件。', '需要你另外授权'],
        }
      }
      case 'DlMcpApply': {
        if (refuse) {
          refuse = false
          return { planID: (args[0] as { id: string }).id, success: false, phase: 'validate', startedAt: '', rollbackDone: false,
            whatHappened: '这个工具的配置文件在预览之后又被改动了', whatExpected: '请先关闭该工具', nextSteps: [{ label: '重新生成预览', action: 'retry' }] }
        }
        written = token
        return { planID: (args[0] as { id: string }).id, success: true, phase: 'done', startedAt: '', rollbackDone: false }
      }
      case 'DlMcpRotateToken':
        token = 'dkmcp_two'
        return null
    }
    throw new Error('unexpected ' + method)
  })
}

beforeEach(() => {
  bridge.call.mockReset()
})

describe('the download MCP panel', () => {
  it('connects through the preview, turns stale after a rotation it asked about, and connects again', async () => {
    fakeBackend()
    mountPage(McpHookupPanel)
    await until(() => expect(state('claude')).toBe('none'))
    expect(byTestId(body(), 'dl-mcp-endpoint')?.textContent).toBe('http://127.0.0.1:4100/mcp')
    expect(byTestId(body(), 'dl-mcp-flag-rss')?.getAttribute('data-on')).toBe('true')
    expect(byTestId(body(), 'dl-mcp-flag-delete')?.getAttribute('data-on')).toBe('false')
    // Newest request first.
    expect([...body().querySelectorAll('[data-testid="dl-mcp-event"]')].map((e) => e.getAttribute('data-outcome'))).toEqual(['denied', 'allowed'])

    byTestId(body(), 'dl-mcp-connect-claude')!.click()
    await until(() => expect(byTestId(body(), 'dl-mcp-diff')?.textContent).toContain('Bearer dkmcp_one'))
    expect(body().querySelectorAll('[data-testid="dl-mcp-side-effect"]').length).toBe(2)
    expect(bridge.call).toHaveBeenCalledWith('DlMcpPlan', 'claude', false)
    byTestId(body(), 'dl-mcp-apply')!.click()
    await until(() => expect(state('claude')).toBe('connected'))
    expect(byTestId(body(), 'dl-mcp-preview')).toBeNull()
    expect(bridge.call.mock.calls.find((c) => c[0] === 'DlMcpApply')?.[1]).toMatchObject({ id: 'plan-claude-false-dkmcp_one' })

    // The rotation waits for its confirmation.
    byTestId(body(), 'dl-mcp-rotate')!.click()
    await until(() => expect(byTestId(body(), 'dl-mcp-rotate-confirm')).not.toBeNull())
    expect(bridge.call).not.toHaveBeenCalledWith('DlMcpRotateToken')
    byTestId(body(), 'dl-mcp-rotate-confirm')!.click()
    await until(() => expect(state('claude')).toBe('stale'))
    expect(byTestId(body(), 'dl-mcp-stale-claude')?.textContent).toContain('重新接入')

    byTestId(body(), 'dl-mcp-connect-claude')!.click()
    await until(() => expect(byTestId(body(), 'dl-mcp-diff')?.textContent).toContain('Bearer dkmcp_two'))
    byTestId(body(), 'dl-mcp-apply')!.click()
    await until(() => expect(state('claude')).toBe('connected'))
  })

  it('shows a refused apply with its texts and builds the preview again from the retry step', async () => {
    fakeBackend({ refuseFirstApply: true })
    mountPage(McpHookupPanel)
    await until(() => expect(state('claude')).toBe('none'))
    byTestId(body(), 'dl-mcp-connect-claude')!.click()
    await until(() => expect(byTestId(body(), 'dl-mcp-apply')).not.toBeNull())
    byTestId(body(), 'dl-mcp-apply')!.click()
    await until(() => expect(byTestId(body(), 'dl-mcp-result')?.getAttribute('data-success')).toBe('false'))
    expect(byTestId(body(), 'dl-mcp-result')?.textContent).toContain('在预览之后又被改动了')
    expect(state('claude')).toBe('none')
    const plans = () => bridge.call.mock.calls.filter((c) => c[0] === 'DlMcpPlan').length
    expect(plans()).toBe(1)
    expect(byTestId(body(), 'dl-mcp-retry')?.textContent?.trim()).toBe('重新生成预览')
    byTestId(body(), 'dl-mcp-retry')!.click()
    await until(() => expect(plans()).toBe(2))
    await until(() => expect(byTestId(body(), 'dl-mcp-result')).toBeNull())
    byTestId(body(), 'dl-mcp-apply')!.click()
    await until(() => expect(state('claude')).toBe('connected'))
  })

  it('shows the refusal of a method as an error', async () => {
    bridge.call.mockRejectedValue(new Error('dl-locked: 下载中心在该模式下不可用'))
    mountPage(McpHookupPanel)
    await until(() => expect(byTestId(body(), 'dl-mcp-error')?.textContent).toContain('dl-locked'))
  })
})
