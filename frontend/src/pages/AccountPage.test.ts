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
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import AccountPage from './AccountPage.vue'

const emit = (event: string, data: unknown) => (bridge.listeners[event] ?? []).forEach((fn) => fn(data))
const signedOut = { is_logged_in: false, has_gateway_token: false, unreadable: false }
const signedIn = {
  is_logged_in: true,
  user: { sub: 's1', name: 'Ada', email: 'ada@example.test', picture: '' },
  platform: { account_id: 1, kavra_id: 'K1', vip_level: 2, wallet_balance: 12.5, wallet_frozen: 0 },
  expires_at: '2030-01-01T00:00:00Z',
  has_gateway_token: false,
  unreadable: false,
}

let current: unknown = signedOut
let finishLogin: (v: unknown) => void
let failLogin: (e: Error) => void

beforeEach(() => {
  current = signedOut
  for (const k of Object.keys(bridge.listeners)) delete bridge.listeners[k]
  bridge.call.mockReset()
  bridge.call.mockImplementation((method: string) => {
    switch (method) {
      case 'GetAuthState':
        return Promise.resolve(current)
      case 'Login':
        return new Promise((resolve, reject) => {
          finishLogin = (v) => {
            current = v
            resolve(v)
          }
          failLogin = reject
        })
      case 'CancelLogin':
        failLogin(new Error('cancelled: 已取消登录'))
        return Promise.resolve(true)
      default:
        return Promise.resolve(null)
    }
  })
})

describe('Account page', () => {
  it('shows the sign-in address and port notice while signing in, then the account and the provisioning outcome', async () => {
    const el = mountPage(AccountPage)
    await until(() => expect(byTestId(el, 'account-login')).toBeTruthy())
    byTestId(el, 'account-login')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('Login'))
    emit('auth:login-port-fallback', { preferred: '31416', actual: '31417' })
    emit('auth:login-url', { url: 'https://id.example.test/authorize?state=abc' })
    await until(() => expect(byTestId(el, 'account-login-url')).toBeTruthy())
    expect((byTestId(el, 'account-login-url')!.querySelector('input') as HTMLInputElement).value).toContain('state=abc')
    expect(byTestId(el, 'account-port-fallback')!.textContent).toContain('31417')

    finishLogin(signedIn)
    await until(() => expect(byTestId(el, 'account-card')!.textContent).toContain('ada@example.test'))
    expect(byTestId(el, 'account-wallet')!.textContent).toBe('12.50')
    expect(byTestId(el, 'account-login-url')).toBeFalsy()

    emit('auth:gateway-provision-failed', { message: 'no eligible subscription plan (plan_code="")', reason: 'no-subscription', plan_code: '', subscribe_url: 'https://id.example.test/claude-code' })
    await until(() => expect(byTestId(el, 'account-provision-failed')!.textContent).toContain('https://id.example.test/claude-code'))
    byTestId(el, 'account-provision-retry')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('RetryGatewayProvision'))
    emit('auth:gateway-provisioned', { plan_code: 'cc_pro', base_url: 'https://hub.example.test', replayed: 'false' })
    await until(() => expect(byTestId(el, 'account-gateway-ready')).toBeTruthy())
  })

  it('a cancelled sign-in is a notice, not an error', async () => {
    const el = mountPage(AccountPage)
    await until(() => expect(byTestId(el, 'account-login')).toBeTruthy())
    byTestId(el, 'account-login')!.click()
    await until(() => expect(byTestId(el, 'account-cancel')).toBeTruthy())
    byTestId(el, 'account-cancel')!.click()
    await until(() => expect(byTestId(el, 'account-notice')!.textContent).toContain('已取消登录'))
    expect(byTestId(el, 'account-error')).toBeFalsy()
    expect(bridge.call).toHaveBeenCalledWith('CancelLogin')
  })
})
