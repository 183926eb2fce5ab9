import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => undefined) }))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, until } from './testing'
import SystemPage from './SystemPage.vue'

let settings: Record<string, unknown>
let locked: boolean

beforeEach(() => {
  lang.value = 'zh'
  locked = false
  settings = { language: 'zh', closeToTray: false, theme: 'dark', npmRegistry: 'https://r.example' }
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'GetSystemInfo':
        return { appVersion: 'v1', os: 'linux', arch: 'amd64' }
      case 'GetAppSettings':
        return settings
      case 'SaveAppSettings':
        settings = args[0] as Record<string, unknown>
        return null
      case 'GetAppMode':
        return 'personal'
      case 'IsModeLocked':
        return locked
      default:
        return null
    }
  })
})

describe('system page settings', () => {
  it('switches the language and close-to-tray, keeping every other setting', async () => {
    const el = mountPage(SystemPage)
    await until(() => expect(byTestId(el, 'settings-mode')!.textContent).toContain('个人'))
    byTestId(el, 'settings-close-to-tray')!.click()
    await until(() => expect(settings.closeToTray).toBe(true))
    expect(settings).toMatchObject({ theme: 'dark', npmRegistry: 'https://r.example', language: 'zh' })
    expect(byTestId(el, 'settings')!.textContent).toContain('隐藏到托盘')

    const english = [...byTestId(el, 'settings-language')!.querySelectorAll('label')].find((l) => l.textContent === 'English')!
    english.click()
    await until(() => expect(settings.language).toBe('en'))
    expect(lang.value).toBe('en')
    await until(() => expect(byTestId(el, 'settings')!.textContent).toContain('Closing the window'))
    expect(settings.closeToTray).toBe(true)
  })

  it('keeps the app mode locked by a white-label package', async () => {
    locked = true
    const el = mountPage(SystemPage)
    await until(() => expect(byTestId(el, 'settings')!.textContent).toContain('由白标安装包锁定'))
    byTestId(el, 'settings-mode')!.click()
    expect(document.body.textContent).not.toContain('企业')
    expect(bridge.call).not.toHaveBeenCalledWith('SetAppMode', expect.anything())
  })
})
