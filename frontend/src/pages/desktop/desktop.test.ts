import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn() }))
vi.mock('../../bridge', () => bridge)

import { lang } from '../../i18n'
import { byTestId, mountPage, typeInto, until } from '../testing'
import DesktopNotifyPanel from './DesktopNotifyPanel.vue'
import CapturePanel from './CapturePanel.vue'

const allKinds = ['session_done', 'budget_alert', 'quota_low', 'api_error']
let config: { enabled: boolean; kinds?: string[] | null; quietFrom?: string; quietTo?: string; kindsRev: number }
let prefs: { startMinimized: boolean; closeToTray: boolean }

const prefsState = () => ({
  ...prefs,
  activeCloseToTray: false,
  startedHidden: false,
  restartRequired: prefs.closeToTray,
  autostart: { supported: true, enabled: false, args: '', startsMinimized: false, plannedCommand: '', location: '/h/.config/autostart/kavra-deck.desktop', needsRefresh: false, registeredExe: '', exeStale: false },
})

beforeEach(() => {
  lang.value = 'zh'
  config = { enabled: false, kinds: null, kindsRev: 4 }
  prefs = { startMinimized: true, closeToTray: false }
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'GetDesktopNotifyStatus':
        return {
          config,
          status: { available: false, initialized: false, clickSupported: false, lastSentAt: '', sentCount: 2, mergedCount: 1 },
          platform: 'linux',
          registered: config.enabled,
          kinds: allKinds,
          registryWrites: ['/home/u/.local/share/kavra-deck/appicon.png'],
        }
      case 'SaveDesktopNotifyConfig': {
        const c = args[0] as typeof config
        if (c.quietFrom && !c.quietTo) throw new Error('静音时段需要同时填写开始和结束时间')
        config = { ...c, kindsRev: 4 }
        return null
      }
      case 'TestDesktopNotification':
        if (!config.enabled) throw new Error('desktop-off: 系统通知还没开启,请先打开「在系统通知中心提醒我」')
        return null
      case 'GetDesktopPrefs':
        return prefsState()
      case 'SaveDesktopPrefs':
        prefs = args[0] as typeof prefs
        return prefsState()
      case 'CaptureScreen':
        return { imagePath: '/d/captures/1.png', takenAt: '', bytes: 9, workspacePath: `${args[0]}/.kavra/captures/1.png` }
      case 'CaptureList':
        return [{ imagePath: '/d/captures/1.png', takenAt: '', bytes: 9 }]
      case 'HotkeyList':
        return [{ key: 'captureToAssist', shortcut: '' }, { key: 'quickSwitch', shortcut: 'Ctrl+Shift+P' }]
      case 'HotkeySet':
        if (args[1] === 'Ctrl+Shift+P') throw new Error('hotkey-conflict: 与 quickSwitch 冲突')
        return null
      default:
        return null
    }
  })
})

describe('Desktop notifications panel', () => {
  it('turns toasts on with one kind off and saves the list it shows', async () => {
    const el = mountPage(DesktopNotifyPanel)
    // A missing list shows every kind ticked.
    await until(() => expect(byTestId(el, 'desktop-kind-quota_low')!.className).toContain('n-checkbox--checked'))
    byTestId(el, 'desktop-enabled')!.click()
    byTestId(el, 'desktop-kind-quota_low')!.click()
    byTestId(el, 'desktop-save')!.click()
    await until(() =>
      expect(bridge.call).toHaveBeenCalledWith('SaveDesktopNotifyConfig', {
        enabled: true,
        kinds: ['session_done', 'budget_alert', 'api_error'],
        quietFrom: '',
        quietTo: '',
      }),
    )
    await until(() => expect(byTestId(el, 'desktop-notice')!.textContent).toContain('系统通知设置已保存'))
    expect(byTestId(el, 'desktop-kind-quota_low')!.className).not.toContain('n-checkbox--checked')
    expect(byTestId(el, 'desktop-registered')!.textContent).toContain('已接入')
    byTestId(el, 'desktop-test')!.click()
    await until(() => expect(byTestId(el, 'desktop-notice')!.textContent).toContain('测试通知已发出'))
  })

  it('shows refusals and the restart note of the window preferences', async () => {
    const el = mountPage(DesktopNotifyPanel)
    await until(() => expect(byTestId(el, 'desktop-test')).not.toBeNull())
    byTestId(el, 'desktop-test')!.click()
    await until(() => expect(byTestId(el, 'desktop-error')!.textContent).toContain('desktop-off:'))
    typeInto(el, 'desktop-quiet-from', '22:00')
    byTestId(el, 'desktop-save')!.click()
    await until(() => expect(byTestId(el, 'desktop-error')!.textContent).toContain('静音时段需要同时填写开始和结束时间'))

    expect(byTestId(el, 'desktop-restart')).toBeNull()
    byTestId(el, 'desktop-close-to-tray')!.click()
    byTestId(el, 'desktop-prefs-save')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('SaveDesktopPrefs', { startMinimized: true, closeToTray: true }))
    await until(() => expect(byTestId(el, 'desktop-restart')).not.toBeNull())
    expect(byTestId(el, 'desktop-autostart')!.textContent).toContain('/h/.config/autostart/kavra-deck.desktop')
  })
})

describe('Capture panel', () => {
  it('captures for a folder, shows the staged copy and saves a hotkey', async () => {
    const el = mountPage(CapturePanel)
    await until(() => expect(byTestId(el, 'hotkey-input-captureToAssist')).not.toBeNull())
    // Bindings read as what they do; their ids stay out of the text.
    expect(byTestId(el, 'hotkey-table')!.querySelector('[data-binding="captureToAssist"]')!.textContent).toBe('截屏给助手')
    expect(byTestId(el, 'hotkey-table')!.textContent).not.toMatch(/captureToAssist|quickSwitch/)
    typeInto(el, 'capture-cwd', '/work')
    // The folder reaches the button with the next render, as it does before any click of a person.
    await nextTick()
    byTestId(el, 'capture-button')!.click()
    await until(() => expect(byTestId(el, 'capture-attached')!.textContent).toBe('/work/.kavra/captures/1.png'))
    expect(bridge.call).toHaveBeenCalledWith('CaptureScreen', '/work')
    expect(byTestId(el, 'capture-list')!.textContent).toContain('/d/captures/1.png')

    typeInto(el, 'hotkey-input-captureToAssist', ' Ctrl+Shift+S ')
    byTestId(el, 'hotkey-save-captureToAssist')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('HotkeySet', 'captureToAssist', 'Ctrl+Shift+S'))
    typeInto(el, 'hotkey-input-captureToAssist', 'Ctrl+Shift+P')
    byTestId(el, 'hotkey-save-captureToAssist')!.click()
    await until(() => expect(byTestId(el, 'capture-error')!.textContent).toContain('hotkey-conflict:'))
  })
})
