import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => {
  const handlers = new Map<string, (data: unknown) => void>()
  return {
    handlers,
    call: vi.fn(),
    on: vi.fn((event: string, fn: (data: unknown) => void) => {
      handlers.set(event, fn)
      return () => handlers.delete(event)
    }),
  }
})
vi.mock('./bridge', () => bridge)

import DlCloseDialog from './DlCloseDialog.vue'
import { byTestId, mountPage, until } from './pages/testing'

const body = () => document.body
const fire = (event: string, data: unknown = null) => bridge.handlers.get(event)!(data)

beforeEach(() => {
  bridge.call.mockReset()
  bridge.handlers.clear()
})

describe('download close dialog', () => {
  it('offers the tray only with a tray, stays open on a refusal and closes once answered', async () => {
    bridge.call.mockImplementation(async (_m: string, choice: string) => {
      if (choice === 'pause-quit') throw new Error('dl-timeout: no answer from the engine')
      return null
    })
    mountPage(DlCloseDialog)
    fire('dl:close-request', { active: 2, queued: 1, tray: false })
    await until(() => expect(byTestId(body(), 'dl-close-dialog')).not.toBeNull())
    expect(byTestId(body(), 'dl-close-counts')?.textContent).toContain('正在下载 2 个,排队 1 个')
    expect(byTestId(body(), 'dl-close-tray')).toBeNull()
    byTestId(body(), 'dl-close-pause-quit')!.click()
    await until(() => expect(byTestId(body(), 'error-text')?.textContent).toBeTruthy())
    expect(byTestId(body(), 'dl-close-dialog')).not.toBeNull()
    byTestId(body(), 'dl-close-cancel')!.click()
    await until(() => expect(byTestId(body(), 'dl-close-dialog')).toBeNull())
    expect(bridge.call.mock.calls).toEqual([
      ['DlResolveClose', 'pause-quit'],
      ['DlResolveClose', 'cancel'],
    ])

    fire('dl:close-request', { active: 1, queued: 0, tray: true })
    await until(() => expect(byTestId(body(), 'dl-close-tray')).not.toBeNull())
    byTestId(body(), 'dl-close-tray')!.click()
    await until(() => expect(byTestId(body(), 'dl-close-dialog')).toBeNull())
    expect(bridge.call).toHaveBeenLastCalledWith('DlResolveClose', 'tray')
  })

  it('goes away when the question expires', async () => {
    mountPage(DlCloseDialog)
    fire('dl:close-request', { active: 1, queued: 0, tray: false })
    await until(() => expect(byTestId(body(), 'dl-close-dialog')).not.toBeNull())
    fire('dl:close-request-expired')
    await until(() => expect(byTestId(body(), 'dl-close-dialog')).toBeNull())
    expect(bridge.call).not.toHaveBeenCalled()
  })
})
