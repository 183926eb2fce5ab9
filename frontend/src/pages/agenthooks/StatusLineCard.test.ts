import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import StatusLineCard from './StatusLineCard.vue'

type State = { success: boolean; state: string; command?: string; reason?: string; message?: string }
let current: State
const calls: Array<[string, unknown[]]> = []
const ours = "'/opt/kavra/kavra-deck' --statusline"

beforeEach(() => {
  current = { success: true, state: 'other', command: 'ccstatusline' }
  calls.length = 0
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, args])
    if (method === 'GetClaudeStatusLine') return current
    if (method === 'SetClaudeStatusLine') {
      const [enable, confirm] = args as [boolean, boolean]
      if (enable && current.state === 'other' && !confirm) {
        return { ...current, success: false, reason: 'conflict', message: 'Quarn 已有自定义状态栏,确认后才会替换(可撤销)' }
      }
      if (!enable && current.state !== 'ours') return current
      current = enable ? { success: true, state: 'ours', command: ours } : { success: true, state: 'off' }
      return current
    }
    return null
  })
})

describe('status line card', () => {
  it('asks before replacing another line, then switches it off again', async () => {
    const el = mountPage(StatusLineCard)
    await until(() => expect(byTestId(el, 'statusline-command')?.textContent).toBe('ccstatusline'))
    byTestId(el, 'statusline-switch')!.click()
    await until(() => expect(byTestId(el, 'statusline-conflict')?.textContent).toContain('确认后才会替换'))
    expect(current.state).toBe('other')
    byTestId(el, 'statusline-replace')!.click()
    await until(() => expect(byTestId(el, 'statusline-command')?.textContent).toBe(ours))
    expect(byTestId(el, 'statusline-conflict')).toBeNull()
    expect(calls.filter(([m]) => m === 'SetClaudeStatusLine').map(([, a]) => a)).toEqual([[true, false], [true, true]])
    byTestId(el, 'statusline-switch')!.click()
    await until(() => expect(byTestId(el, 'statusline-state')?.textContent).toContain('未启用'))
    expect(calls.at(-1)).toEqual(['SetClaudeStatusLine', [false, false]])
  })

  it('shows a settings file it cannot read', async () => {
    current = { success: false, state: '', reason: 'config_error', message: '无法解析配置文件' }
    const el = mountPage(StatusLineCard)
    await until(() => expect(byTestId(el, 'statusline-error')?.textContent).toContain('无法解析配置文件'))
  })
})
