import { beforeEach, describe, expect, it, vi } from 'vitest'

const handlers = vi.hoisted(() => new Map<string, (data: unknown) => void>())
const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn((name: string, fn: (data: unknown) => void) => {
    handlers.set(name, fn)
    return () => handlers.delete(name)
  }),
}))
vi.mock('../bridge', () => bridge)
vi.mock('@xterm/xterm', () => ({
  Terminal: class {
    written: string[] = []
    open() {}
    onData() {}
    write(d: string) {
      this.written.push(d)
    }
    reset() {}
    resize() {}
    dispose() {}
  },
}))
vi.mock('@xterm/xterm/css/xterm.css', () => ({}))

import { byTestId, mountPage, typeInto, until } from './testing'
import TerminalPage from './TerminalPage.vue'

beforeEach(() => {
  bridge.call.mockReset()
  handlers.clear()
})

describe('terminal page', () => {
  it('attaches each session once its view exists and restarts a tool within its budget', async () => {
    const calls: unknown[][] = []
    let next = 0
    let budget = [true, false]
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      calls.push([method, ...args])
      if (method === 'TermStart') return Promise.resolve(`term-${++next}`)
      if (method === 'JobSuperviseNoteRestart') return Promise.resolve(budget.shift() ?? false)
      return Promise.resolve(null)
    })
    const root = mountPage(TerminalPage)
    ;(byTestId(root, 'term-open-claude') as HTMLElement).click()
    await until(() => expect(calls).toContainEqual(['TermAttach', 'term-1']))
    expect(calls).toContainEqual(['TermStart', 'claude', 80, 24])
    expect(handlers.has('terminal:data:term-1')).toBe(true)

    ;(byTestId(root, 'term-restart')!.querySelector('.n-checkbox') ?? byTestId(root, 'term-restart')!).dispatchEvent(
      new MouseEvent('click', { bubbles: true }),
    )
    await until(() => expect(calls).toContainEqual(['JobSuperviseTrack', 'terminal-tab-1', 3]))

    // Ended: the budget allows one restart, into the same tab.
    handlers.get('terminal:exit:term-1')!({ code: 2, error: '' })
    await until(() => expect(calls).toContainEqual(['TermAttach', 'term-2']))
    expect(calls.filter((c) => c[0] === 'JobSuperviseNoteRestart')).toHaveLength(1)
    handlers.get('terminal:exit:term-2')!({ code: 3, error: '' })
    await until(() => expect(byTestId(root, 'term-note')?.textContent).toContain('3'))
    expect(byTestId(root, 'term-exit')!.textContent).toContain('3')

    // Closing the tab stops the job.
    ;(root.querySelector('.n-tabs-tab__close') as HTMLElement).click()
    await until(() => expect(calls).toContainEqual(['JobSuperviseStop', 'terminal-tab-1']))
    expect(calls.filter((c) => c[0] === 'TermClose')).toHaveLength(0)
  })

  it('shows a refused command as its text', async () => {
    const why = 'bad-command: 「npm」不是 Deck 管理的工具，不能在这里运行'
    bridge.call.mockImplementation((method: string) =>
      method === 'TermRunCommand' ? Promise.reject(new Error(why)) : Promise.resolve(null),
    )
    const root = mountPage(TerminalPage)
    await typeInto(root, 'term-command', 'npm install')
    ;(byTestId(root, 'term-run') as HTMLElement).click()
    await until(() => expect(byTestId(root, 'term-refusal')?.textContent).toBe(why))
    expect(byTestId(root, 'term-tabs')).toBeNull()
  })
})
