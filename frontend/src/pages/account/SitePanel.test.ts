import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import SitePanel from './SitePanel.vue'

let status: Record<string, unknown> = {}
const answers: Record<string, (...args: unknown[]) => unknown> = {}

beforeEach(() => {
  status = { install_id: 'inst_1', product_id: 'deck', fleet_opt_in: false, enrolled: false, can_enroll: true, fleet_linked: false, has_fleet_cred: false, mode_role: 'tenant' }
  for (const k of Object.keys(answers)) delete answers[k]
  answers.SiteGetStatus = () => status
  bridge.call.mockReset()
  bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
    const fn = answers[method]
    try {
      return Promise.resolve(fn ? fn(...args) : null)
    } catch (e) {
      return Promise.reject(e)
    }
  })
})

const called = (method: string) => bridge.call.mock.calls.filter((c) => c[0] === method)

describe('SitePanel', () => {
  it('enrols and shows a pending local id with its note; linking waits for the platform', async () => {
    answers.SiteEnroll = () => {
      status = { ...status, site_id: 'local_abc', pending_remote: true }
      return status
    }
    const el = mountPage(SitePanel)
    await until(() => expect(byTestId(el, 'site-install-id')?.textContent).toBe('inst_1'))
    expect(byTestId(el, 'site-state')?.textContent).toContain('未登记')
    byTestId(el, 'site-enroll')!.click()
    await until(() => expect(byTestId(el, 'site-id')?.textContent).toBe('local_abc'))
    expect(byTestId(el, 'site-state')?.textContent).toContain('等待平台确认')
    expect(byTestId(el, 'site-pending-note')).not.toBeNull()
    expect(byTestId(el, 'site-fleet-link')?.hasAttribute('disabled')).toBe(true)
    expect(called('SiteEnroll')).toHaveLength(1)
  })

  it('links an enrolled site and switches the snapshots', async () => {
    status = { ...status, site_id: 'site_1', enrolled: true }
    answers.SiteFleetLink = () => {
      status = { ...status, fleet_linked: true, has_fleet_cred: true, fleet_deployment_id: 'dep_1', fleet_opt_in: true }
      return status
    }
    answers.SiteSetFleetOptIn = (on) => {
      status = { ...status, fleet_opt_in: on }
      return status
    }
    const el = mountPage(SitePanel)
    await until(() => expect(byTestId(el, 'site-fleet-link')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'site-fleet-link')!.click()
    await until(() => expect(byTestId(el, 'site-deployment')?.textContent).toBe('dep_1'))
    expect(byTestId(el, 'site-fleet')?.textContent).toContain('已连接')
    byTestId(el, 'site-fleet-optin')!.click()
    await until(() => expect(called('SiteSetFleetOptIn')).toEqual([['SiteSetFleetOptIn', false]]))
    // No reseller sync outside the reseller role.
    expect(byTestId(el, 'site-sync-hub')).toBeNull()
  })

  it('words the site refusals and offers the reseller sync', async () => {
    status = { ...status, mode_role: 'reseller', site_id: 'local_x', pending_remote: true }
    answers.SiteSyncResellerHub = () => {
      throw new Error('site: pending remote enroll')
    }
    const el = mountPage(SitePanel)
    await until(() => expect(byTestId(el, 'site-sync-hub')).not.toBeNull())
    byTestId(el, 'site-sync-hub')!.click()
    await until(() => expect(byTestId(el, 'site-error')?.textContent).toContain('等待平台确认'))
  })

  it('shows only the reason in the end-user mode', async () => {
    status = { ...status, can_enroll: false, mode_role: undefined, blocked_reason: 'site: enduser cannot enroll or mutate L1 site' }
    const el = mountPage(SitePanel)
    await until(() => expect(byTestId(el, 'site-blocked')?.textContent).toContain('site: enduser cannot enroll or mutate L1 site'))
    expect(byTestId(el, 'site-enroll')).toBeNull()
    expect(byTestId(el, 'site-fleet-optin')?.className).toContain('disabled')
  })
})
