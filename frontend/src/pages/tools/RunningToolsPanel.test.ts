import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, clickConfirmed, mountPage, typeInto, until } from '../testing'
import RunningToolsPanel from './RunningToolsPanel.vue'

const row = (pid: number, tool: string, extra: Record<string, unknown> = {}) => ({
  pid,
  tool,
  command: `/usr/bin/${tool} --flag`,
  status: 'running',
  memory: 50 * 1024 * 1024,
  since: '2026-12-17T07:00:00Z',
  cwd: '',
  ...extra,
})

beforeEach(() => {
  bridge.call.mockReset()
})

describe('running tools panel', () => {
  it('lists the running tools and ends one after the question', async () => {
    let rows: unknown[] | null = [row(41, 'claude'), row(52, 'codex', { host: 'node' })]
    const killed: number[] = []
    bridge.call.mockImplementation((method: string, pid?: number) => {
      if (method === 'ListCLIProcesses') return Promise.resolve(rows)
      if (method === 'ProcessListDegraded') return Promise.resolve(false)
      if (method === 'KillCLIProcess') {
        killed.push(pid!)
        rows = [row(52, 'codex', { host: 'node' })]
        return Promise.resolve(null)
      }
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(RunningToolsPanel)
    await until(() => expect(byTestId(root, 'running-row-52')).not.toBeNull())
    const codex = byTestId(root, 'running-row-52')!.textContent!
    expect(codex).toContain('node')
    expect(codex).toContain('50.0 MB')
    expect(codex).toContain('/usr/bin/codex --flag')
    expect(byTestId(root, 'running-degraded')).toBeNull()

    await clickConfirmed(root, 'running-end-41')
    await until(() => expect(byTestId(root, 'running-row-41')).toBeNull())
    expect(killed).toEqual([41])
    expect(byTestId(root, 'running-row-52')).not.toBeNull()
  })

  it('says when nothing runs, and when the listing is degraded or fails to end a process', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'ListCLIProcesses') return Promise.resolve(null)
      if (method === 'ProcessListDegraded') return Promise.resolve(true)
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(RunningToolsPanel)
    await until(() => expect(byTestId(root, 'running-degraded')).not.toBeNull())
    expect(byTestId(root, 'running-empty')).not.toBeNull()
  })

  it('launches a tool with its arguments, shows its output, stops it and shows how it ended', async () => {
    let output = ['one', 'two']
    let running = true
    let launched: unknown[] = []
    let stopped = ''
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      switch (method) {
        case 'ListCLIProcesses':
          return Promise.resolve(null)
        case 'ProcessListDegraded':
          return Promise.resolve(false)
        case 'LaunchTool':
          launched = args
          return Promise.resolve('claude-1700000000000')
        case 'GetToolOutput':
          expect(args).toEqual(['claude-1700000000000', 500])
          return running ? Promise.resolve(output) : Promise.reject(new Error('session not found: claude-1700000000000'))
        case 'StopToolSession':
          stopped = args[0] as string
          running = false
          return Promise.resolve(null)
        case 'GetToolSessionResult':
          return Promise.resolve({ code: 137, killed: true, found: true })
      }
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(RunningToolsPanel)
    await until(() => expect(byTestId(root, 'launch-start')).not.toBeNull())
    typeInto(root, 'launch-args', '-p "hello there" --json')
    byTestId(root, 'launch-start')!.click()
    await until(() => expect(byTestId(root, 'launch-output')?.textContent).toBe('one\ntwo'))
    expect(launched).toEqual(['claude', ['-p', 'hello there', '--json']])
    expect(byTestId(root, 'launch-id')?.textContent).toBe('claude-1700000000000')
    expect(byTestId(root, 'launch-running')).not.toBeNull()

    byTestId(root, 'launch-stop')!.click()
    await until(() => expect(byTestId(root, 'launch-ended')?.textContent).toContain('137'))
    expect(stopped).toBe('claude-1700000000000')
    expect(byTestId(root, 'launch-ended')?.textContent).toContain('已停止')
    expect(byTestId(root, 'launch-stop')).toBeNull()
    expect(byTestId(root, 'launch-output')?.textContent).toBe('one\ntwo')  // kept after the end
  })

  it('shows why a launch failed', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'ListCLIProcesses') return Promise.resolve(null)
      if (method === 'ProcessListDegraded') return Promise.resolve(false)
      if (method === 'LaunchTool') return Promise.reject(new Error('failed to start claude: exec: "claude": not found'))
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const root = mountPage(RunningToolsPanel)
    await until(() => expect(byTestId(root, 'launch-start')).not.toBeNull())
    byTestId(root, 'launch-start')!.click()
    await until(() => expect(byTestId(root, 'launch-error')?.textContent).toContain('failed to start claude'))
    expect(byTestId(root, 'launch-session')).toBeNull()
  })
})
