import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import KeysPage from './KeysPage.vue'

let keys: Array<Record<string, string>> = []
const updates: unknown[][] = []

beforeEach(() => {
  updates.length = 0
  keys = [
    { tool: 'gemini', key: 'GEMINI_API_KEY', maskedValue: 'gm-o****', source: '/h/.gemini/.env' },
    { tool: 'codex', key: 'OPENAI_API_KEY', maskedValue: 'sk-e****', source: 'environment' },
  ]
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'ListAllAPIKeys':
        return keys
      case 'UpdateAPIKey':
        updates.push(args)
        if (args[0] === 'codex') throw new Error('not persisted: Codex 当前没有接入 Deck 网关')
        keys = keys.map((k) => (k.tool === args[0] ? { ...k, maskedValue: 'gm-n****' } : k))
        return null
      default:
        return null
    }
  })
})

describe('API keys page', () => {
  it('lists keys masked and replaces one in place', async () => {
    const el = mountPage(KeysPage)
    await until(() => expect(byTestId(el, 'key-gemini-GEMINI_API_KEY')?.textContent).toContain('gm-o****'))
    expect(byTestId(el, 'key-codex-OPENAI_API_KEY')?.textContent).toContain('环境变量')
    byTestId(el, 'key-edit-gemini')!.click()
    await until(() => expect(byTestId(el, 'key-input')).not.toBeNull())
    typeInto(el, 'key-input', '  gm-new-secret ')
    await until(() => expect(byTestId(el, 'key-save')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'key-save')!.click()
    await until(() => expect(byTestId(el, 'key-gemini-GEMINI_API_KEY')?.textContent).toContain('gm-n****'))
    expect(updates).toEqual([['gemini', 'GEMINI_API_KEY', 'gm-new-secret']])
    expect(el.textContent).not.toContain('gm-new-secret')
  })

  it('shows why a key was not stored', async () => {
    const el = mountPage(KeysPage)
    await until(() => expect(byTestId(el, 'key-edit-codex')).not.toBeNull())
    byTestId(el, 'key-edit-codex')!.click()
    await until(() => expect(byTestId(el, 'key-input')).not.toBeNull())
    typeInto(el, 'key-input', 'sk-x')
    await until(() => expect(byTestId(el, 'key-save')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'key-save')!.click()
    await until(() => expect(byTestId(el, 'keys-error')?.textContent).toContain('not persisted'))
    expect(byTestId(el, 'keys-notice')).toBeNull()
  })
})
