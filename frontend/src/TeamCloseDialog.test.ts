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

import { byTestId, mountPage, until } from './pages/testing'
import TeamCloseDialog from './TeamCloseDialog.vue'

const body = () => document.body
const fire = (event: string, data: unknown = null) => bridge.handlers.get(event)!(data)

beforeEach(() => {
  bridge.call.mockReset()
  bridge.handlers.clear()
})

describe('team close dialog', () => {
  it('shows the tray choice only with a tray, keeps itself open on a refusal, closes on success', async () => {
    bridge.call.mockImplementation(async (_m: string, choice: string) => {
      if (choice === 'tray') throw new Error('这次确认已过期。下一步:重新关闭窗口,再选一次')
      return null
    })
    mountPage(TeamCloseDialog)
    fire('team:close-request', { members: 3, tray: true })
    await until(() => expect(byTestId(body(), 'team-close-dialog')).not.toBeNull())
    expect(byTestId(body(), 'team-close-members')?.textContent).toContain('现在有 3 名队员在用')
    byTestId(body(), 'team-close-tray')!.click()
    await until(() => expect(byTestId(body(), 'error-text')?.textContent).toContain('这次确认已过期'))
    expect(byTestId(body(), 'team-close-dialog')).not.toBeNull()
    byTestId(body(), 'team-close-cancel')!.click()
    await until(() => expect(byTestId(body(), 'team-close-dialog')).toBeNull())
    expect(bridge.call).toHaveBeenLastCalledWith('TeamResolveClose', 'cancel')

    fire('team:close-request', { members: 1, tray: false })
    await until(() => expect(byTestId(body(), 'team-close-dialog')).not.toBeNull())
    expect(byTestId(body(), 'team-close-tray')).toBeNull()
    expect(byTestId(body(), 'error-text')).toBeNull()  // a new dialog starts clean
  })

  it('an expiry closes the open dialog with a note, and leaves no note when none was open', async () => {
    mountPage(TeamCloseDialog)
    fire('team:close-request-expired')
    await Promise.resolve()
    expect(byTestId(body(), 'team-close-expired')).toBeNull()
    fire('team:close-request', { members: 2, tray: false })
    await until(() => expect(byTestId(body(), 'team-close-dialog')).not.toBeNull())
    fire('team:close-request-expired')
    await until(() => expect(byTestId(body(), 'team-close-dialog')).toBeNull())
    expect(byTestId(body(), 'team-close-expired')?.textContent).toContain('已过期')
  })
})
