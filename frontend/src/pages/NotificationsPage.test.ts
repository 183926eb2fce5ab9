import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, typeInto, until } from './testing'
import NotificationsPage from './NotificationsPage.vue'

const MASK = '••••••••'
let testResult: unknown = null

beforeEach(() => {
  testResult = null
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string) => {
    switch (method) {
      case 'GetNotifyConfig':
        return {
          enabled: true,
          feishu: { webhookUrl: '' },
          telegram: { botToken: MASK, chatId: '42', enableApproval: true },
          slack: { webhookUrl: MASK },
          desktop: { enabled: true, kinds: ['session_done'], kindsRev: 4 },
          rules: { stuckAfterSec: 60, stuckEscalateSec: 300, idleAfterSec: 300, notifyStuck: true, notifyDone: false },
        }
      case 'GetRecentNotifications':
        return [
          { id: 'a', time: '2026-01-01T10:00:00Z', kind: 'tool_stuck', severity: 'warning', title: 'older', body: '' },
          { id: 'b', time: '2026-01-01T10:05:00Z', kind: 'test', severity: 'info', title: 'Deck 测试通知', body: 'card' },
        ]
      case 'TestNotify':
        if (testResult) throw testResult
        return null
      default:
        return null
    }
  })
})

const zone = process.env.TZ
afterEach(() => {
  lang.value = 'zh'
  process.env.TZ = zone
})

describe('Notifications page', () => {
  it('shows stored secrets masked and saves the page sections without the desktop one', async () => {
    const el = mountPage(NotificationsPage)
    await until(() => expect((byTestId(el, 'notify-telegram-chat')!.querySelector('input') as HTMLInputElement).value).toBe('42'))
    const token = byTestId(el, 'notify-telegram-token')!.querySelector('input') as HTMLInputElement
    expect(token.type).toBe('password')
    expect(token.value).toBe(MASK)
    typeInto(el, 'notify-feishu-url', 'https://open.feishu.cn/hook/x')
    typeInto(el, 'notify-telegram-chat', '-100')
    byTestId(el, 'notify-save')!.click()
    await until(() => expect(byTestId(el, 'notify-saved')).not.toBeNull())
    const saveCall = bridge.call.mock.calls.find((c) => c[0] === 'SaveNotifyConfig')!
    const sent = saveCall[1] as Record<string, any>
    expect(sent.desktop).toBeUndefined()
    expect(sent.telegram).toMatchObject({ botToken: MASK, chatId: '-100', enableApproval: true })
    expect(sent.feishu.webhookUrl).toBe('https://open.feishu.cn/hook/x')
    expect(sent.slack.webhookUrl).toBe(MASK)
    expect(sent.rules.notifyDone).toBe(false)
  })

  it('shows the answer of the test and the recent notices newest first', async () => {
    const el = mountPage(NotificationsPage)
    await until(() => expect(el.querySelectorAll('[data-testid="notify-recent-item"]').length).toBe(2))
    expect(el.querySelectorAll('[data-testid="notify-recent-item"]').item(0)!.textContent).toContain('Deck 测试通知')
    testResult = new Error('telegram rejected message: Bad Request: chat not found')
    byTestId(el, 'notify-test')!.click()
    await until(() => expect(byTestId(el, 'notify-test-answer')!.textContent).toContain('telegram rejected message: Bad Request'))
    testResult = null
    byTestId(el, 'notify-test')!.click()
    await until(() => expect(byTestId(el, 'notify-test-answer')!.textContent).toContain('测试通知已送达'))
  })

  it('names each notice by its kind in words, at the local time; in English the program’s Chinese words folded away', async () => {
    process.env.TZ = 'Asia/Shanghai'
    const row = (el: HTMLElement, i: number) => el.querySelectorAll<HTMLElement>('[data-testid="notify-recent-item"]').item(i)
    const shown = (r: HTMLElement) =>
      [...r.querySelectorAll<HTMLElement>('.n-tag, .title, .muted, .body:not(details)')].map((e) => e.textContent?.trim()).join(' | ')
    const zh = mountPage(NotificationsPage)
    await until(() => expect(row(zh, 0)).not.toBeNull())
    expect(shown(row(zh, 0))).toBe('测试通知 | Deck 测试通知 | 2026/01/01 18:05:00 | card')
    expect(shown(row(zh, 1))).toBe('工具卡住 | older | 2026/01/01 18:00:00')
    expect(row(zh, 0).querySelector('details')).toBeNull()

    lang.value = 'en'
    const en = mountPage(NotificationsPage)
    await until(() => expect(row(en, 0)).not.toBeNull())
    expect(shown(row(en, 0))).toBe('Test notice | Test notice | 01/01/2026, 18:05:00 | card')
    expect(row(en, 0).querySelector('details')!.textContent).toContain('Deck 测试通知')
    expect(shown(row(en, 1))).toBe('Tool stuck | older | 01/01/2026, 18:00:00')
    expect(row(en, 1).querySelector('details')).toBeNull()
  })
})
