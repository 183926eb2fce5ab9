import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import EngineLogPanel from './EngineLogPanel.vue'

const body = () => document.body
const lines = () => [...body().querySelectorAll('[data-testid="dl-log-line"]')].map((l) => l.textContent?.trimEnd())

beforeEach(() => bridge.call.mockReset())

describe('engine log view', () => {
  it('shows the masked tail, reads it again on refresh and says when there is none', async () => {
    let answer: string[] = []
    bridge.call.mockImplementation(async (method: string) => (method === 'DlEngineLogTail' ? answer : null))
    mountPage(EngineLogPanel)
    await until(() => expect(byTestId(body(), 'dl-logs-empty')).toBeTruthy())
    expect(bridge.call).toHaveBeenCalledWith('DlEngineLogTail', 200)

    answer = ['2026-01-01T00:00:00Z [agent] serving on 127.0.0.1:5', 'task t1 added: https://h/f.iso?…']
    byTestId(body(), 'dl-logs-refresh')!.click()
    await until(() => expect(lines()).toEqual(answer))
    expect(byTestId(body(), 'dl-log-lines')!.getAttribute('data-count')).toBe('2')
  })

  it('exports and shows the path written; a cancelled save shows nothing; a failure shows why', async () => {
    const answers: Array<string | Error> = ['/home/u/logs.zip', '', new Error('dl-export: 无法写入所选位置,请换一个文件夹')]
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'DlEngineLogTail') return []
      const next = answers.shift()
      if (next instanceof Error) throw next
      return next
    })
    mountPage(EngineLogPanel)
    const button = () => byTestId(body(), 'dl-logs-export') as HTMLButtonElement
    button().click()
    await until(() => expect(byTestId(body(), 'dl-logs-exported')?.getAttribute('data-path')).toBe('/home/u/logs.zip'))

    button().click()
    await until(() => expect(byTestId(body(), 'dl-logs-exported')).toBeNull())
    expect(byTestId(body(), 'dl-logs-error')).toBeNull()

    button().click()
    await until(() => expect(byTestId(body(), 'dl-logs-error')?.textContent).toBeTruthy())
    expect(bridge.call.mock.calls.filter((c) => c[0] === 'DlExportLogs').length).toBe(3)
  })
})
