import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import AccessKeyPanel from './AccessKeyPanel.vue'

const body = () => document.body

beforeEach(() => bridge.call.mockReset())

describe('engine access key', () => {
  it('copies through the program, and replaces the key only after the question is confirmed', async () => {
    bridge.call.mockImplementation(async (method: string) => (method === 'DlRotateAccessKey' ? { state: 'running' } : null))
    const root = mountPage(AccessKeyPanel)
    byTestId(root, 'dl-key-copy')!.click()
    await until(() => expect(byTestId(root, 'dl-key-copied')).toBeTruthy())
    expect(bridge.call).toHaveBeenCalledWith('DlCopyAccessKey')

    // Opening the question alone changes nothing.
    byTestId(root, 'dl-key-rotate')!.click()
    await until(() => expect(byTestId(body(), 'dl-key-rotate-question')).toBeTruthy())
    expect(bridge.call).not.toHaveBeenCalledWith('DlRotateAccessKey')
    byTestId(body(), 'dl-key-rotate-confirm')!.click()
    await until(() => expect(byTestId(root, 'dl-key-rotated')).toBeTruthy())
    expect(bridge.call.mock.calls.filter((c) => c[0] === 'DlRotateAccessKey').length).toBe(1)
  })

  it('shows why a copy failed', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'DlCopyAccessKey') throw new Error('dl-busy: 访问密钥还没有生成,请先启动下载引擎')
      return null
    })
    const root = mountPage(AccessKeyPanel)
    byTestId(root, 'dl-key-copy')!.click()
    await until(() => expect(byTestId(root, 'dl-key-error')?.textContent).toBeTruthy())
    expect(byTestId(root, 'dl-key-copied')).toBeNull()
  })
})
