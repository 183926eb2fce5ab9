import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(),
}))
vi.mock('./bridge', () => bridge)

type Handler = (data: unknown) => void
let handlers: Record<string, Handler> = {}
let answers: Record<string, unknown> = {}

async function listen(navigate: (page: string) => void) {
  vi.resetModules()
  const { listenTrayEvents } = await import('./trayEvents')
  listenTrayEvents(navigate)
}

beforeEach(() => {
  handlers = {}
  answers = {}
  bridge.call.mockReset()
  bridge.on.mockReset()
  bridge.on.mockImplementation((name: string, fn: Handler) => {
    handlers[name] = fn
    return () => {}
  })
  bridge.call.mockImplementation((method: string) => Promise.resolve(answers[method] ?? null))
})

const calls = () => bridge.call.mock.calls.map((c) => c[0] as string)

describe('tray events', () => {
  it('opens pages for the commands that need one', async () => {
    const navigate = vi.fn()
    await listen(navigate)
    handlers['tray:switch-provider']!(null)
    handlers['tray:open-last-session']!(null)
    expect(navigate.mock.calls).toEqual([['channels'], ['conversations']])
  })

  it.each([
    [true, 'StopGateway'],
    [false, 'StartGateway'],
  ])('toggles a gateway whose running is %s with %s', async (running, want) => {
    answers.GetGatewayStatus = { running, port: 19090 }
    await listen(vi.fn())
    handlers['tray:gateway-toggle']!(null)
    await vi.waitFor(() => expect(calls()).toContain(want))
    expect(calls()).not.toContain(want === 'StopGateway' ? 'StartGateway' : 'StopGateway')
  })

  it('applies the picked channel to every mapped tool and connected app', async () => {
    answers.GetToolRelayMapping = { codex: 'old', claude: 'old' }
    answers.GetRegisteredApps = [{ id: 'gemini' }, { id: 'codex' }]
    await listen(vi.fn())
    handlers['tray:apply-relay']!('ch-b')
    await vi.waitFor(() => expect(calls()).toContain('SaveToolRelayMapping'))
    const saved = bridge.call.mock.calls.find((c) => c[0] === 'SaveToolRelayMapping')!
    expect(saved[1]).toEqual({ codex: 'ch-b', claude: 'ch-b', gemini: 'ch-b' })
  })

  it('opens the config folder and ignores a relay event without a channel', async () => {
    await listen(vi.fn())
    handlers['tray:open-config-dir']!(null)
    handlers['tray:apply-relay']!(null)
    await vi.waitFor(() => expect(calls()).toContain('OpenConfigDir'))
    expect(calls()).not.toContain('SaveToolRelayMapping')
  })
})
