import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const handlers = vi.hoisted(() => new Map<string, (data: unknown) => void>())
const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn((event: string, fn: (data: unknown) => void) => {
    handlers.set(event, fn)
    return () => handlers.delete(event)
  }),
}))

vi.mock('../../bridge', () => bridge)

const mounted: Array<{ unmount(): void; el: HTMLElement }> = []

async function mount(path: string, props: Record<string, unknown>): Promise<HTMLElement> {
  vi.resetModules()
  const { createApp } = await import('vue')
  const { default: Component } = await import(/* @vite-ignore */ path)
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(Component, props)
  app.mount(el)
  mounted.push({ unmount: () => app.unmount(), el })
  return el
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })
const byTestId = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const button = (root: HTMLElement, id: string) => byTestId(root, id) as HTMLButtonElement

const spec = { kind: 'xray', exePath: '/opt/xray', configPath: '/home/u/x.json' }
const session = (state: string, extra: Record<string, unknown> = {}) => ({
  id: 's1',
  kind: 'xray',
  exePath: spec.exePath,
  configPath: spec.configPath,
  pid: 4321,
  state,
  startedAt: '2026-01-01T00:00:00Z',
  exitCode: 0,
  error: '',
  logPath: '/data/proxycore/logs/session-s1.log',
  ...extra,
})

beforeEach(() => {
  localStorage.clear()
  bridge.call.mockReset()
  handlers.clear()
})

afterEach(() => {
  for (const m of mounted.splice(0)) {
    m.unmount()
    m.el.remove()
  }
})

describe('managed proxy client sessions', () => {
  it('starts only after an identified preview, follows the status events, shows the log and stops', async () => {
    const calls: unknown[][] = []
    let identified = false
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      calls.push([method, ...args])
      if (method === 'ProxyCoreSessions') return Promise.resolve([])
      if (method === 'ProxyCorePreviewStart')
        return Promise.resolve({
          args: ['run', '-c', spec.configPath],
          display: `"/opt/xray" run -c "${spec.configPath}"`,
          version: identified ? '1.8.4' : '',
          identified,
          logDir: '/data/proxycore/logs',
          inbounds: [],
          reason: identified ? '' : '版本输出里没有 Xray',
        })
      if (method === 'ProxyCoreStart') return Promise.resolve(session('starting'))
      if (method === 'ProxyCoreLogTail') return Promise.resolve(['dialing <url> as <cred>@relay'])
      if (method === 'ProxyCoreStop') return Promise.resolve()
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const el = await mount('./ProxyCoreSessions.vue', { spec })
    expect(button(el, 'proxy-sessions-start').disabled).toBe(true)
    button(el, 'proxy-sessions-preview').click()
    await until(() => expect(byTestId(el, 'proxy-sessions-reason')!.textContent).toContain('版本输出里没有 Xray'))
    expect(button(el, 'proxy-sessions-start').disabled).toBe(true)
    identified = true
    button(el, 'proxy-sessions-preview').click()
    await until(() => expect(byTestId(el, 'proxy-sessions-identified')).not.toBeNull())
    expect(byTestId(el, 'proxy-sessions-command')!.textContent).toContain('run -c')
    await until(() => expect(button(el, 'proxy-sessions-start').disabled).toBe(false))
    button(el, 'proxy-sessions-start').click()
    await until(() => expect(byTestId(el, 'proxy-session-s1')).not.toBeNull())
    const row = () => byTestId(el, 'proxy-session-s1')!
    expect(byTestId(row(), 'proxy-session-state')!.textContent).toContain('启动中')
    handlers.get('proxycore:session:status')!(session('running'))
    await until(() => expect(byTestId(row(), 'proxy-session-state')!.textContent).toContain('运行中'))
    button(row(), 'proxy-session-log-toggle').click()
    await until(() => expect(byTestId(row(), 'proxy-session-log')!.textContent).toContain('<cred>@relay'))
    expect(calls).toContainEqual(['ProxyCoreLogTail', 's1', 200])
    button(row(), 'proxy-session-stop').click()
    await until(() => expect(calls).toContainEqual(['ProxyCoreStop', 's1']))
    handlers.get('proxycore:session:status')!(session('exited', { exitCode: 0 }))
    await until(() => expect(byTestId(row(), 'proxy-session-stop')).toBeNull())
    expect(byTestId(row(), 'proxy-session-exit')!.textContent).toContain('退出码 0')
  })

  it('asks for the picks first and shows a refused start', async () => {
    bridge.call.mockImplementation((method: string) => {
      if (method === 'ProxyCoreSessions') return Promise.resolve([session('failed', { id: 's0', error: 'exit status 23', exitCode: 23 })])
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const none = await mount('./ProxyCoreSessions.vue', { spec: null })
    expect(byTestId(none, 'proxy-sessions-need-picks')).not.toBeNull()
    await until(() => expect(byTestId(none, 'proxy-session-error')!.textContent).toContain('exit status 23'))
  })
})

describe('use as upstream proxy', () => {
  it('a failed test writes only after the confirmation; a write is undone through its entry', async () => {
    const calls: unknown[][] = []
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      calls.push([method, ...args])
      const req = args[0] as { url: string; force: boolean }
      const settings = { enabled: true, url: 'http://127.0.0.1:8080' }
      if (method === 'ProxyCoreApplyUpstream' && !req.force)
        return Promise.resolve({
          tested: true,
          test: { ok: false, error: 'connection refused', probedUrl: 'http://probe.invalid/generate_204' },
          saved: false,
          before: { enabled: false, url: '' },
          after: settings,
          envAdditions: [],
          reason: '连通性测试未通过,未写入;勾选确认框可强制写入',
          reasonCode: 'test_failed',
        })
      if (method === 'ProxyCoreApplyUpstream')
        return Promise.resolve({
          tested: true,
          test: { ok: false, error: 'connection refused', probedUrl: '' },
          saved: true,
          before: { enabled: false, url: '' },
          after: settings,
          envAdditions: ['HTTP_PROXY=http://127.0.0.1:8080'],
          reason: '',
          reasonCode: '',
        })
      if (method === 'ListAuditEntries')
        return Promise.resolve([
          { id: 'old', target: 'http://127.0.0.1:8080', outcome: 'ok', undoneAt: '2026-01-01T00:00:00Z' },
          { id: 'e2', target: 'http://127.0.0.1:8080', outcome: 'ok' },
        ])
      if (method === 'UndoAuditEntry') return Promise.resolve()
      return Promise.reject(new Error(`unexpected ${method}`))
    })
    const el = await mount('./UpstreamApply.vue', { url: 'http://127.0.0.1:8080' })
    button(el, 'proxy-upstream-apply').click()
    await until(() => expect(byTestId(el, 'proxy-upstream-confirm')!.textContent).toContain('勾选确认框可强制写入'))
    expect(byTestId(el, 'proxy-upstream-test')!.textContent).toContain('connection refused')
    expect(byTestId(el, 'proxy-upstream-saved')).toBeNull()
    expect(button(el, 'proxy-upstream-force').disabled).toBe(true)
    byTestId(el, 'proxy-upstream-confirm-box')!.click()
    await until(() => expect(button(el, 'proxy-upstream-force').disabled).toBe(false))
    button(el, 'proxy-upstream-force').click()
    await until(() => expect(byTestId(el, 'proxy-upstream-saved')).not.toBeNull())
    expect(calls).toContainEqual(['ProxyCoreApplyUpstream', { url: 'http://127.0.0.1:8080', force: true }])
    await until(() => expect(byTestId(el, 'proxy-upstream-undo')).not.toBeNull())
    button(el, 'proxy-upstream-undo').click()
    await until(() => expect(byTestId(el, 'proxy-upstream-undone')).not.toBeNull())
    expect(calls).toContainEqual(['UndoAuditEntry', 'e2'])
  })
})
