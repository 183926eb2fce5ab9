import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => {
  const listeners: Record<string, Array<(data: unknown) => void>> = {}
  return {
    listeners,
    call: vi.fn(),
    on: vi.fn((event: string, fn: (data: unknown) => void) => {
      ;(listeners[event] ??= []).push(fn)
      return () => {
        listeners[event] = (listeners[event] ?? []).filter((f) => f !== fn)
      }
    }),
  }
})
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import FlowStrip from './FlowStrip.vue'

const frame = (over: Record<string, unknown> = {}) => ({
  at: '2025-05-01T10:00:00Z',
  events: [],
  models: [
    { model: 'claude-sonnet-4-5', provider: 'anthropic', intensity: 0.5, costPerMin: 0.0421, tokensPerMin: 12000, sources: ['s1'] },
  ],
  sources: [
    {
      source: { kind: 'session', id: 's1', label: 'my-app', tool: 'claude' },
      intensity: 0.5,
      costPerMin: 0.0421,
      lastModel: 'claude-sonnet-4-5',
      lastAt: '2025-05-01T10:00:00Z',
      spiking: true,
    },
  ],
  totalCostPerMin: 0.0421,
  ambient: 0.5,
  ambientEnabled: true,
  totals: { windowMinutes: 15, costUsd: 0.25, savedUsd: 0.01, turns: 3, tokensIn: 1500, tokensOut: 200, cacheRead: 0 },
  ...over,
})

let ambientSave: (on: boolean) => Promise<void>

beforeEach(() => {
  for (const k of Object.keys(bridge.listeners)) delete bridge.listeners[k]
  ambientSave = async () => {}
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    if (method === 'GetFlowSnapshot') return frame()
    if (method === 'GetFlowAmbient') return true
    if (method === 'GetRegisteredApps') return [{ id: 'app-1', name: 'Scripts' }]
    if (method === 'SetFlowAmbient') return ambientSave(args[0] as boolean)
    throw new Error(`unexpected ${method}`)
  })
})

const emit = (event: string, data: unknown) => (bridge.listeners[event] ?? []).forEach((f) => f(data))

describe('FlowStrip', () => {
  it('shows the snapshot: model and source heat, the spend rate and the 15-minute totals', async () => {
    const el = mountPage(FlowStrip)
    await until(() => expect(byTestId(el, 'flow-model-claude-sonnet-4-5')).not.toBeNull())
    expect(byTestId(el, 'flow-rate')!.textContent).toBe('$0.0421/min')
    expect(byTestId(el, 'flow-model-claude-sonnet-4-5')!.textContent).toContain('12.0k tok/min')
    expect(byTestId(el, 'flow-source-s1')!.textContent).toContain('my-app')
    expect(byTestId(el, 'flow-spiking')).not.toBeNull()
    const totals = byTestId(el, 'flow-totals')!.textContent!
    expect(totals).toMatch(/15/)
    expect(totals).toContain('$0.2500')
    expect(totals).toMatch(/3 (轮|turns)/)
    expect(totals).toContain('1.5k / 200')
    // A gateway source carries its app's id; the strip names the app.
    emit('flow:tick', frame({ sources: [{ source: { kind: 'gateway', id: 'gw:app-1', label: 'app-1' }, intensity: 0.2, costPerMin: 0.001, lastAt: '', spiking: false }] }))
    await until(() => expect(byTestId(el, 'flow-source-gw:app-1')!.textContent).toContain('Scripts'))
    expect(byTestId(el, 'flow-source-gw:app-1')!.textContent).not.toContain('app-1')
  })

  it('moves with flow:tick frames', async () => {
    const el = mountPage(FlowStrip)
    await until(() => expect(byTestId(el, 'flow-model-claude-sonnet-4-5')).not.toBeNull())
    expect(byTestId(el, 'flow-strip')!.dataset.ticks).toBe('0')
    emit('flow:tick', frame({ models: [{ model: 'plain', intensity: 0.1, costPerMin: 0.002, tokensPerMin: 30, sources: [] }], sources: [], totalCostPerMin: 0.002 }))
    await until(() => expect(byTestId(el, 'flow-model-plain')).not.toBeNull())
    expect(byTestId(el, 'flow-model-claude-sonnet-4-5')).toBeNull()
    expect(byTestId(el, 'flow-rate')!.textContent).toBe('$0.0020/min')
    expect(byTestId(el, 'flow-strip')!.dataset.ticks).toBe('1')
    expect(byTestId(el, 'flow-line')!.querySelector('polyline')).not.toBeNull()
    emit('flow:tick', frame({ models: [], sources: [], totalCostPerMin: 0 }))
    await until(() => expect(byTestId(el, 'flow-models-empty')).not.toBeNull())
  })

  it('saves the ambient switch, and puts it back when saving fails', async () => {
    const el = mountPage(FlowStrip)
    await until(() => expect(byTestId(el, 'flow-model-claude-sonnet-4-5')).not.toBeNull())
    expect(byTestId(el, 'flow-ambient')!.getAttribute('aria-checked')).toBe('true')
    byTestId(el, 'flow-ambient')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('SetFlowAmbient', false))
    await until(() => expect(byTestId(el, 'flow-ambient')!.getAttribute('aria-checked')).toBe('false'))
    ambientSave = async () => {
      throw new Error('save flow preference: disk full')
    }
    byTestId(el, 'flow-ambient')!.click()
    await until(() => expect(byTestId(el, 'flow-error')!.textContent).toContain('save flow preference: disk full'))
    expect(byTestId(el, 'flow-ambient')!.getAttribute('aria-checked')).toBe('false')
  })
})
