import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { lang } from '../../i18n'
import { byTestId, mountPage, until } from '../testing'
import DevicesCard from './DevicesCard.vue'

const zero = '0001-01-01T00:00:00Z'
const link = (code: string, over: object = {}) => ({ code, maxJoins: 0, joins: 0, perMemberQuotaUsd: 0.5, expiresAt: zero, models: [],
  createdAt: zero, revoked: false, ...over })
const door = { running: true, addr: '127.0.0.1:19290', port: 19290, urls: ['http://192.168.1.5:19290'] }
let overview: { team: object; door: object; links: object[] }
const board = { id: 'aaaaaaaaaaaaaaaaaaaaaaaa', memberId: 3, class: 'esp32', label: 'esp32-device', status: 'active',
  enrolledAt: '2026-05-01T12:00:00Z', lastHeartbeatAt: '2026-05-01T12:01:00Z', online: true }
const phone = { ...board, id: 'bbbbbbbbbbbbbbbbbbbbbbbb', memberId: 4, class: 'phone', label: '阿乙的手机', online: false }
const old = { ...board, id: 'cccccccccccccccccccccccc', memberId: 5, class: 'other', label: '旧板子', status: 'revoked', online: false }
let devices: object[]
let mintAnswer: () => unknown

beforeEach(() => {
  lang.value = 'zh'
  devices = [board, phone, old]
  overview = { team: { name: '测试队' }, door, links: [link('gone', { revoked: true }), link('open1')] }
  mintAnswer = () => ({ token: 'T'.repeat(32), linkCode: 'open1', expiresAt: new Date(Date.now() + 90_000).toISOString(), enrollPath: '/device/enroll' })
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'TeamOverview':
        return overview
      case 'TeamListDevices':
        return devices
      case 'TeamMembers':
        return [{ id: 3, nickname: '客厅板子' }, { id: 4, nickname: '阿乙' }]
      case 'TeamMintDeviceEnroll':
        expect(args).toEqual(['open1'])
        return mintAnswer()
      case 'TeamRevokeDevice':
        devices = devices.map((d) => ((d as { id: string }).id === args[0] ? { ...d, status: 'revoked', online: false } : d))
        return null
      default:
        return null
    }
  })
})

describe('the device card', () => {
  it('mints a ticket for an open link with the door path and the time left', async () => {
    const root = mountPage(DevicesCard)
    await until(() => expect(byTestId(root, 'device-mint')).not.toBeNull())
    byTestId(root, 'device-mint')!.click()
    await until(() => expect(byTestId(root, 'device-token')?.textContent).toBe('T'.repeat(32)))
    expect(byTestId(root, 'device-enroll-path')?.textContent).toBe('http://192.168.1.5:19290/device/enroll')
    expect(byTestId(root, 'device-countdown')?.textContent).toMatch(/^剩余 1:(30|29)$/)
    expect(byTestId(root, 'device-ticket-expired')).toBeNull()
  })

  it('tells an expired ticket and a refused mint', async () => {
    mintAnswer = () => ({ token: 'x', linkCode: 'open1', expiresAt: new Date(Date.now() - 1000).toISOString(), enrollPath: '/device/enroll' })
    const root = mountPage(DevicesCard)
    await until(() => expect(byTestId(root, 'device-mint')).not.toBeNull())
    byTestId(root, 'device-mint')!.click()
    await until(() => expect(byTestId(root, 'device-ticket-expired')?.textContent).toBe('已过期，请重新签发'))
    expect(byTestId(root, 'device-countdown')).toBeNull()

    mintAnswer = () => { throw new Error('TeamMintDeviceEnroll: 链接名额已满') }
    lang.value = 'en'
    byTestId(root, 'device-mint')!.click()
    await until(() => expect(byTestId(root, 'devices-problem')?.textContent).toBe('All seats of the invite link are taken. Next: create a link with more seats.'))
  })

  it('lists the devices with their member and online state and revokes one after saying the member goes too', async () => {
    const root = mountPage(DevicesCard)
    await until(() => expect(root.querySelectorAll('[data-testid="device"]').length).toBe(3))
    const row = (id: string) => root.querySelector(`[data-testid="device"][data-id="${id}"]`)!
    expect(row(board.id).getAttribute('data-online')).toBe('true')
    expect(row(phone.id).getAttribute('data-online')).toBe('false')
    expect(row(board.id).querySelector('[data-testid="device-class"]')?.textContent).toBe('ESP32')
    expect(row(phone.id).querySelector('[data-testid="device-class"]')?.textContent).toBe('手机')
    expect(row(board.id).querySelector('[data-testid="device-member"]')?.textContent).toBe('客厅板子')
    expect(row(old.id).querySelector('[data-testid="device-member"]')?.textContent).toBe('#5')
    expect(row(old.id).querySelector('[data-testid="device-revoke"]')).toBeNull()
    expect(row(old.id).querySelector('[data-testid="device-revoked"]')).not.toBeNull()

    ;(row(board.id).querySelector('[data-testid="device-revoke"]') as HTMLElement).click()
    const question = await until(() => {
      const q = byTestId(document.body, 'device-revoke-question')
      if (!q) throw new Error('no question')
      return q
    })
    expect(question.textContent).toContain('吊销「esp32-device」？它的队员「客厅板子」也会被移出队伍')
    byTestId(document.body, 'device-revoke-confirm')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('TeamRevokeDevice', board.id))
    await until(() => expect(row(board.id).getAttribute('data-status')).toBe('revoked'))
    expect(row(board.id).getAttribute('data-online')).toBe('false')
  })

  it('asks for an invite link first when there is none open', async () => {
    overview.links = [link('gone', { revoked: true })]
    devices = []
    const root = mountPage(DevicesCard)
    await until(() => expect(byTestId(root, 'devices-no-link')).not.toBeNull())
    expect(byTestId(root, 'device-mint')).toBeNull()
    expect(byTestId(root, 'devices-none')?.textContent).toBe('还没有设备报名。')
  })
})
