import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn() }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import CICard from './CICard.vue'

const failed = {
  dir: '/work/r',
  repo: 'o/r',
  branch: 'main',
  supported: true,
  enabled: true,
  consecutiveFailures: 2,
  lastRun: { id: 7, name: 'CI', status: 'completed', conclusion: 'failure', url: 'https://github.com/o/r/actions/runs/7', createdAt: '2026-03-02T10:00:00Z', headBranch: 'main' },
  lastCheckedAt: '2026-03-02T10:01:00Z',
  nextCheckAt: '2026-03-02T10:04:00Z',
}
const plain = { dir: '/work/plain', repo: '', branch: '', supported: false, unsupportedReason: '远端不是 GitHub 仓库', enabled: true, consecutiveFailures: 0 }

let state: { cliInstalled: boolean; cliLoggedIn: boolean; enabled: boolean; intervalMin: number }
let overviews: [string[], boolean][]

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
  state = { cliInstalled: true, cliLoggedIn: true, enabled: true, intervalMin: 3 }
  overviews = []
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'DistillProjects':
        return [{ cwd: '/work/r', name: 'r', sessions: 1, lastAt: '' }, { cwd: '/work/plain', name: 'plain', sessions: 1, lastAt: '' }]
      case 'CIStatusOverview':
        overviews.push([args[0] as string[], args[1] as boolean])
        return { ...state, repos: [plain, failed] }
      case 'CIStatusSetInterval':
        state.intervalMin = args[0] as number
        return null
      case 'CIStatusSetEnabled':
        state.enabled = args[0] as boolean
        return null
      default:
        return null
    }
  })
})
afterEach(() => vi.useRealTimers())

describe('CI card', () => {
  it('asks for the projects of the index and shows each repository with its newest run', async () => {
    const el = mountPage(CICard)
    await until(() => expect(byTestId(el, 'ci-state-o/r')?.textContent).toContain('失败'))
    expect(overviews[0]).toEqual([['/work/r', '/work/plain'], false])
    const row = byTestId(el, 'ci-repo-o/r')!.textContent!
    expect(row).toContain('CI · main 分支')
    expect(row).toContain('连续失败 2 次')
    expect(byTestId(el, 'ci-repo-/work/plain')!.textContent).toContain('远端不是 GitHub 仓库')
    expect(byTestId(el, 'ci-gh-ready')).not.toBeNull()

    byTestId(el, 'ci-open-o/r')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('CIStatusOpenRun', 'https://github.com/o/r/actions/runs/7'))
  })

  it('re-reads every 30 s without force', async () => {
    mountPage(CICard)
    await until(() => expect(overviews.length).toBe(1))
    vi.advanceTimersByTime(30_000)
    await until(() => expect(overviews.length).toBe(2))
    expect(overviews[1]![1]).toBe(false)
  })

  it('says when gh is missing or signed out', async () => {
    state.cliLoggedIn = false
    const el = mountPage(CICard)
    await until(() => expect(byTestId(el, 'ci-gh-signed-out')).not.toBeNull())
    state.cliInstalled = false
    byTestId(el, 'ci-refresh')!.click()
    await until(() => expect(byTestId(el, 'ci-gh-missing')).not.toBeNull())
    expect(overviews.at(-1)![1]).toBe(true)
  })
})
