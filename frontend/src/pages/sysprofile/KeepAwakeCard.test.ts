import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../../bridge', () => bridge)

import { lang } from '../../i18n'
import { byTestId, mountPage, until } from '../testing'
import KeepAwakeCard from './KeepAwakeCard.vue'

let enabled = true
let saveError: string | null = null

function snapshot() {
  return {
    ready: false,
    collectedAt: '0001-01-01T00:00:00Z',
    power: { supported: true, hasBattery: false, acOnline: true, onBattery: false, charging: false, percent: -1, batterySaver: false },
    networkCost: { type: 'unknown', approachingLimit: false, overLimit: false, roaming: false },
    gatewayPort: 19090,
    portsScanned: true,
    ports: [
      { port: 7890, pid: 0, process: '', role: 'proxy', self: false },
      { port: 19090, pid: 42, process: 'kavra-deck', role: 'gateway', self: true },
    ],
    keepAwake: { enabled, supported: true, active: enabled, reasons: enabled ? ['assist', 'team-sharing'] : [] },
    routines: { enabled: 3, heavy: 1, running: 1 },
    liveAssist: 1,
  }
}

beforeEach(() => {
  lang.value = 'zh'
  enabled = true
  saveError = null
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'OSAwareSnapshot':
        return snapshot()
      case 'KeepAwakeSetEnabled':
        if (saveError) throw new Error(saveError)
        enabled = args[0] as boolean
        return null
      case 'PortOwner':
        if (args[0] === 8080) throw new Error('查询端口占用失败:proc: no readable /proc/net/tcp')
        return { port: args[0], busy: false }
      default:
        return null
    }
  })
})

describe('Keep-awake card', () => {
  it('shows what holds the machine awake and the watched ports in words', async () => {
    const el = mountPage(KeepAwakeCard)
    await until(() => expect(byTestId(el, 'keepawake-state')?.textContent).toContain('正在阻止睡眠'))
    const reasons = byTestId(el, 'keepawake-reasons')!.textContent
    expect(reasons).toContain('助手任务进行中')
    expect(reasons).toContain('小队共享中')
    expect(byTestId(el, 'osaware-ready')?.textContent).toContain('即时读数')
    expect(byTestId(el, 'osaware-routines')?.textContent).toBe('启用 3 个，其中耗时的 1 个；正在运行 1 个')
    expect(byTestId(el, 'osaware-port-7890')?.textContent).toContain('（无法读取）')
    expect(byTestId(el, 'osaware-port-19090')?.textContent).toContain('本程序')
  })

  it('keeps the switch where it was when the save fails, and says why', async () => {
    saveError = '保存防睡眠设置失败:atomicfile: rename'
    const el = mountPage(KeepAwakeCard)
    await until(() => expect(byTestId(el, 'keepawake-switch')).not.toBeNull())
    ;(byTestId(el, 'keepawake-switch') as HTMLElement).click()
    await until(() => expect(byTestId(el, 'keepawake-error')?.textContent).toContain('保存防睡眠设置失败'))
    expect(byTestId(el, 'keepawake-state')?.getAttribute('data-enabled')).toBe('true')
    expect(bridge.call).toHaveBeenCalledWith('KeepAwakeSetEnabled', false)
  })

  it('names a free port and shows a failed lookup', async () => {
    const el = mountPage(KeepAwakeCard)
    await until(() => expect(byTestId(el, 'port-owner-input')).not.toBeNull())
    const input = byTestId(el, 'port-owner-input')!.querySelector('input')!
    for (const [port, want] of [['7891', '端口 7891 空闲'], ['8080', '查询端口占用失败']] as const) {
      input.value = port
      input.dispatchEvent(new Event('input'))
      input.dispatchEvent(new Event('blur'))
      await until(() => expect((byTestId(el, 'port-owner-ask') as HTMLButtonElement).disabled).toBe(false))
      ;(byTestId(el, 'port-owner-ask') as HTMLElement).click()
      await until(() => expect(el.textContent).toContain(want))
    }
    expect(bridge.call).toHaveBeenCalledWith('PortOwner', 7891)
  })
})
