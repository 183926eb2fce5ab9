import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp } from 'vue'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../../bridge', () => bridge)

import { navigateKey } from '../../navigate'
import { byTestId, clickConfirmed, mountPage, typeInto, until } from '../testing'
import HubChannelsPanel from './HubChannelsPanel.vue'
import HubTokensPanel from './HubTokensPanel.vue'
import HubUsersPanel from './HubUsersPanel.vue'
import { changedFields } from './hub'

const channel = (id: number, name: string, over: Record<string, unknown> = {}) => ({
  id, name, type: 1, status: 1, group: 'default', models: 'gpt-4o', weight: 0, priority: 0, base_url: 'https://up.example',
  balance: 0, used_quota: 0, tag: null, remark: null, created_time: 1, test_time: 0, response_time: 0, ...over,
})
const token = (id: number, name: string) => ({
  id, user_id: 1, key: 'sk-ab**********cd', name, status: 1, used_quota: 0, remain_quota: 5000, unlimited_quota: false,
  expired_time: -1, created_time: 1, accessed_time: 1, model_limits: '', group: 'default', model_limits_enabled: false, allow_ips: null,
})
const user = (id: number, username: string, status = 1) => ({
  id, username, display_name: username, role: 1, status, email: '', group: 'default', quota: 2000, used_quota: 0,
  request_count: 0, aff_code: '', inviter_id: 0, created_time: 1,
})
const pageOf = (items: unknown[]) => ({ items, page: 1, page_size: 20, total: items.length })

let channels: ReturnType<typeof channel>[]
beforeEach(() => {
  document.body.innerHTML = ''
  channels = [channel(1, 'openai-main'), channel(7, 'claude-pool', { tag: 'prod' })]
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'HubListChannels':
        return pageOf(channels)
      case 'HubUpdateChannel': {
        const f = args[0] as { id: number; name?: string }
        channels = channels.map((c) => (c.id === f.id ? { ...c, ...f } : c))
        return null
      }
      case 'HubTestChannel':
        return 1500
      case 'HubListTokens':
        return pageOf([token(1, 'alice'), token(2, 'bob')])
      case 'HubGetTokenKey':
        return 'sk-full-key-of-' + args[0]
      case 'HubListUsers':
        return pageOf([user(7, 'ana'), user(8, 'ben', 2)])
      default:
        return null
    }
  })
})

const calls = (method: string) => bridge.call.mock.calls.filter((c) => c[0] === method).map((c) => c.slice(1))

describe('Hub console: channels', () => {
  it('lists the first page and renames a channel with only the changed field', async () => {
    const el = mountPage(HubChannelsPanel)
    await until(() => expect(byTestId(el, 'channel-name-7')?.textContent).toBe('claude-pool'))
    expect(calls('HubListChannels')[0]).toEqual([1, 20, ''])
    byTestId(el, 'channel-edit-7')!.click()
    await until(() => expect(byTestId(document.body, 'channel-form-name')).not.toBeNull())
    typeInto(document.body, 'channel-form-name', 'renamed')
    byTestId(document.body, 'channel-form-save')!.click()
    await until(() => expect(byTestId(el, 'channel-name-7')?.textContent).toBe('renamed'))
    expect(calls('HubUpdateChannel')).toEqual([[{ id: 7, name: 'renamed' }]])
    expect(byTestId(el, 'channels-notice')?.textContent).toContain('已保存「renamed」')
  })

  it('adds a channel with the fields filled in, the key among them', async () => {
    const el = mountPage(HubChannelsPanel)
    await until(() => expect(byTestId(el, 'channel-name-1')).not.toBeNull())
    byTestId(el, 'channel-add')!.click()
    await until(() => expect(byTestId(document.body, 'channel-form-name')).not.toBeNull())
    typeInto(document.body, 'channel-form-name', ' fresh ')
    typeInto(document.body, 'channel-form-key', 'sk-up')
    typeInto(document.body, 'channel-form-models', 'm1,m2')
    byTestId(document.body, 'channel-form-save')!.click()
    await until(() => expect(calls('HubAddChannel')).toHaveLength(1))
    expect(calls('HubAddChannel')[0]![0]).toEqual({
      name: 'fresh', type: 1, key: 'sk-up', models: 'm1,m2', group: 'default', priority: 0, weight: 0, status: 1,
    })
  })

  it('tests a channel and shows the latency it measured; deletes only after the question', async () => {
    const el = mountPage(HubChannelsPanel)
    await until(() => expect(byTestId(el, 'channel-test-7')).not.toBeNull())
    byTestId(el, 'channel-test-7')!.click()
    await until(() => expect(byTestId(el, 'channel-latency-7')?.textContent).toBe('1500 ms'))
    expect(calls('HubTestChannel')).toEqual([[7, '']])
    byTestId(el, 'channel-delete-7')!.click()
    await until(() => expect(byTestId(document.body, 'channel-delete-7-question')?.textContent).toContain('claude-pool'))
    expect(calls('HubDeleteChannel')).toEqual([])
    byTestId(document.body, 'channel-delete-7-confirm')!.click()
    await until(() => expect(calls('HubDeleteChannel')).toEqual([[7]]))
  })

  it('tells a hub missing from the settings in its own words and leads to the Delivery page', async () => {
    const text = 'Hub 地址未配置，请先在经销商设置中填写 Hub 地址: Hub URL 未配置 — 请先在 Reseller 设置中填写'
    bridge.call.mockImplementation(async () => {
      throw new Error(text)
    })
    const navigate = vi.fn()
    const el = document.createElement('div')
    document.body.appendChild(el)
    const app = createApp(HubChannelsPanel)
    app.provide(navigateKey, navigate)
    app.mount(el)
    try {
      await until(() => expect(byTestId(el, 'hub-missing-text')?.textContent).toBe(text))
      // No list came: none is shown, not even an empty one.
      expect(byTestId(el, 'channels-table')).toBeNull()
      byTestId(el, 'hub-open-delivery')!.click()
      expect(navigate).toHaveBeenCalledWith('delivery')
    } finally {
      app.unmount()
    }
  })

  it('shows another failure through the error note, not as a missing hub', async () => {
    bridge.call.mockImplementation(async () => {
      throw new Error('hub admin: non-JSON response (81 bytes) (HTTP 502)')
    })
    const el = mountPage(HubChannelsPanel)
    await until(() => expect(byTestId(el, 'error-text')).not.toBeNull())
    expect(byTestId(el, 'hub-missing')).toBeNull()
  })
})

describe('Hub console: tokens', () => {
  it('shows the full key only on request and deletes the ticked tokens after the question', async () => {
    const el = mountPage(HubTokensPanel)
    await until(() => expect(byTestId(el, 'token-name-2')).not.toBeNull())
    expect(el.textContent).not.toContain('sk-full-key-of-2')
    byTestId(el, 'token-show-key-2')!.click()
    await until(() => expect(byTestId(el, 'token-key-2')?.textContent).toBe('sk-full-key-of-2'))
    expect(calls('HubGetTokenKey')).toEqual([[2]])
    // One tick at a time, each seen before the next, as a user's clicks are.
    for (const [n, name] of ['alice', 'bob'].entries()) {
      const row = [...el.querySelectorAll('tbody tr')].find((r) => r.textContent?.includes(name))
      row!.querySelector<HTMLElement>('.n-checkbox')!.click()
      await until(() => expect(el.querySelectorAll('tbody .n-checkbox--checked')).toHaveLength(n + 1))
    }
    await clickConfirmed(el, 'tokens-delete-checked')
    await until(() => expect(calls('HubDeleteTokenBatch')).toEqual([[[1, 2]]]))
  })

  it('edits a token sending only what changed', async () => {
    const el = mountPage(HubTokensPanel)
    await until(() => expect(byTestId(el, 'token-edit-1')).not.toBeNull())
    byTestId(el, 'token-edit-1')!.click()
    await until(() => expect(byTestId(document.body, 'token-form-name')).not.toBeNull())
    typeInto(document.body, 'token-form-name', 'alice2')
    byTestId(document.body, 'token-form-save')!.click()
    await until(() => expect(calls('HubUpdateToken')).toEqual([[{ id: 1, name: 'alice2' }]]))
  })
})

describe('Hub console: users', () => {
  it('switches a user off and on and sets a quota', async () => {
    const el = mountPage(HubUsersPanel)
    await until(() => expect(byTestId(el, 'user-toggle-8')).not.toBeNull())
    byTestId(el, 'user-toggle-7')!.click()
    await until(() => expect(calls('HubSetUserStatus')).toEqual([[7, 2]]))
    byTestId(el, 'user-toggle-8')!.click()
    await until(() => expect(calls('HubSetUserStatus')).toEqual([[7, 2], [8, 1]]))
    byTestId(el, 'user-quota-edit-7')!.click()
    await until(() => expect(byTestId(document.body, 'user-quota-value')).not.toBeNull())
    typeInto(document.body, 'user-quota-value', '900')
    byTestId(document.body, 'user-quota-save')!.click()
    await until(() => expect(calls('HubSetUserQuota')).toEqual([[7, 900]]))
  })
})

describe('changedFields', () => {
  it('keeps the id, the changed members and a secret only when one was typed', () => {
    const original = { id: 3, name: 'a', tag: null, models: 'm' }
    expect(changedFields(original, { name: 'a', tag: null, models: 'm', key: '' }, ['key'])).toEqual({ id: 3 })
    expect(changedFields(original, { name: 'b', tag: 'x', models: 'm', key: 'sk' }, ['key'])).toEqual({ id: 3, name: 'b', tag: 'x', key: 'sk' })
  })
})
