import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App as VueApp } from 'vue'
import type { CustomProvider, ProviderPreset } from '../bridge'
import { maskKey, parseModels, presetModels, providerFromForm, formFromProvider } from './providers/format'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('../bridge', () => bridge)

const preset = (id: string, category: string, extra: Partial<ProviderPreset> = {}): ProviderPreset => ({
  id,
  name: `Name ${id}`,
  icon: id,
  iconColor: '#112233',
  category,
  baseUrl: `https://${id}.example.com/v1`,
  keyFormat: 'sk-...',
  docsUrl: `https://docs.${id}.example.com`,
  models: `${id}-large, ${id}-small,(note)`,
  description: `about ${id}`,
  freeTier: false,
  needsProxy: false,
  ...extra,
})

const presets = [
  preset('anthropic', 'official'),
  preset('openai', 'official'),
  preset('deepseek', 'china'),
  preset('kimi-code', 'china', { plan: 'coding' }),
]

let customs: CustomProvider[] = []

const mounted: Array<{ app: VueApp; el: HTMLElement }> = []

async function mount(): Promise<HTMLElement> {
  const { default: Page } = await import('./ProvidersPage.vue')
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(Page)
  app.mount(el)
  mounted.push({ app, el })
  return el
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })
const byTestId = (root: ParentNode, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)

function typeInto(id: string, value: string): void {
  const input = document.body.querySelector<HTMLInputElement>(`[data-testid="${id}"] input`)
  expect(input).not.toBeNull()
  input!.value = value
  input!.dispatchEvent(new Event('input', { bubbles: true }))
}

beforeEach(() => {
  customs = [
    {
      id: 'custom-lan-1',
      name: 'LAN relay',
      baseUrl: 'http://192.168.1.20:8080/v1',
      apiKey: 'sk-lan-0123456789-secret',
      defaultModels: ['qwen'],
      createdAt: '2026-01-01T00:00:00Z',
    },
  ]
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'GetProviderPresets':
        return presets
      case 'ListCustomProviders':
        return customs
      case 'SaveCustomProvider': {
        const p = args[0] as CustomProvider
        if (p.baseUrl.startsWith('http://api.')) throw new Error('渠道地址无效:必须使用 https')
        const stored = { ...p, id: p.id || 'custom-new-7', createdAt: '2026-02-02T00:00:00Z' }
        customs = [...customs.filter((c) => c.id !== stored.id), stored]
        return stored
      }
      case 'DeleteCustomProvider':
        customs = customs.filter((c) => c.id !== args[0])
        return null
      case 'TestCustomProvider':
        return { ok: true, models: ['m1', 'm2', 'm3'], latencyMs: 42 }
      case 'FetchProviderModels':
        return ['fetched-a', 'qwen']
      case 'LoadProviderPresetCache':
        return { state: 'baseline', version: 3, updated: false, message: '使用内置预设' }
      case 'RefreshProviderPresets':
        return { state: 'remote', version: 4, updated: true, message: '预设已更新到版本 4' }
      default:
        throw new Error(`unexpected ${method}`)
    }
  })
})

afterEach(() => {
  for (const m of mounted.splice(0)) {
    m.app.unmount()
    m.el.remove()
  }
  document.body.innerHTML = ''
})

describe('providers page', () => {
  it('lists presets by category and custom providers with masked keys', async () => {
    const el = await mount()
    await until(() => expect(byTestId(el, 'custom-custom-lan-1')).not.toBeNull())
    expect(byTestId(el, 'custom-key')?.textContent).toBe('sk-••••cret')
    expect(el.textContent).not.toContain('sk-lan-0123456789-secret')
    expect(byTestId(el, 'preset-anthropic')).not.toBeNull()
    expect(byTestId(el, 'preset-deepseek')).toBeNull()

    const tab = [...byTestId(el, 'preset-tabs')!.querySelectorAll('label')].find((l) => l.textContent?.trim() === '国内')
    expect(tab).toBeDefined()
    tab!.click()
    await until(() => expect(byTestId(el, 'preset-deepseek')).not.toBeNull())
    expect(byTestId(el, 'preset-anthropic')).toBeNull()
    expect(byTestId(el, 'preset-kimi-code')?.textContent).toContain('编码套餐')
  })

  it('adds a provider from a preset and shows the back-end refusal', async () => {
    const el = await mount()
    await until(() => expect(byTestId(el, 'preset-openai')).not.toBeNull())
    byTestId(el, 'preset-use-openai')!.click()
    await until(() => expect(byTestId(document.body, 'custom-form')).not.toBeNull())
    const base = document.body.querySelector<HTMLInputElement>('[data-testid="form-base"] input')!
    expect(base.value).toBe('https://openai.example.com/v1')
    expect(document.body.querySelector<HTMLInputElement>('[data-testid="form-models"] input')!.value).toBe(
      'openai-large, openai-small',
    )
    expect(document.body.querySelector<HTMLInputElement>('[data-testid="form-key"] input')!.type).toBe('password')

    typeInto('form-base', 'http://api.example.com/v1')
    typeInto('form-key', ' sk-new-key ')
    byTestId(document.body, 'form-save')!.click()
    await until(() => expect(byTestId(document.body, 'form-error')?.textContent).toContain('必须使用 https'))

    typeInto('form-base', 'https://openai.example.com/v1')
    byTestId(document.body, 'form-save')!.click()
    await until(() => expect(byTestId(el, 'custom-custom-new-7')).not.toBeNull())
    const saved = bridge.call.mock.calls.filter((c) => c[0] === 'SaveCustomProvider').at(-1)![1] as CustomProvider
    expect(saved).toMatchObject({
      id: '',
      name: 'Name openai',
      baseUrl: 'https://openai.example.com/v1',
      apiKey: 'sk-new-key',
      defaultModels: ['openai-large', 'openai-small'],
    })
  })

  it('fetches models into the form', async () => {
    const el = await mount()
    await until(() => expect(byTestId(el, 'custom-edit')).not.toBeNull())
    byTestId(el, 'custom-edit')!.click()
    await until(() => expect(byTestId(document.body, 'form-fetch')).not.toBeNull())
    byTestId(document.body, 'form-fetch')!.click()
    await until(() =>
      expect(document.body.querySelector<HTMLInputElement>('[data-testid="form-models"] input')!.value).toBe(
        'qwen, fetched-a',
      ),
    )
    expect(bridge.call).toHaveBeenCalledWith('FetchProviderModels', 'http://192.168.1.20:8080/v1', 'sk-lan-0123456789-secret')
  })

  it('tests and deletes a custom provider after confirmation', async () => {
    const el = await mount()
    await until(() => expect(byTestId(el, 'custom-test')).not.toBeNull())
    byTestId(el, 'custom-test')!.click()
    await until(() => expect(byTestId(el, 'custom-test-result')?.textContent).toContain('42 ms'))
    expect(byTestId(el, 'custom-test-result')?.textContent).toContain('3 个模型')
    expect(bridge.call).toHaveBeenCalledWith('TestCustomProvider', customs[0])

    byTestId(el, 'custom-delete')!.click()
    await until(() => expect(byTestId(el, 'custom-delete-confirm')).not.toBeNull())
    expect(bridge.call).not.toHaveBeenCalledWith('DeleteCustomProvider', 'custom-lan-1')
    byTestId(el, 'custom-delete-confirm')!.click()
    await until(() => expect(byTestId(el, 'custom-empty')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('DeleteCustomProvider', 'custom-lan-1')
  })

  it('reloads the preset list when the feed put a newer table into effect', async () => {
    const el = await mount()
    await until(() => expect(byTestId(el, 'preset-feed-state-baseline')).not.toBeNull())
    const before = bridge.call.mock.calls.filter((c) => c[0] === 'GetProviderPresets').length
    byTestId(el, 'preset-feed-refresh')!.click()
    await until(() => expect(byTestId(el, 'preset-feed-message')?.textContent).toBe('预设已更新到版本 4'))
    expect(bridge.call).toHaveBeenCalledWith('RefreshProviderPresets', true)
    await until(() =>
      expect(bridge.call.mock.calls.filter((c) => c[0] === 'GetProviderPresets').length).toBe(before + 1),
    )
  })

  it('shows a load failure and retries', async () => {
    const answer = bridge.call.getMockImplementation()!
    let refused = false
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      if (method === 'GetProviderPresets' && !refused) {
        refused = true
        return Promise.reject(new Error('bridge: call GetProviderPresets: HTTP 401'))
      }
      return answer(method, ...args)
    })
    const el = await mount()
    // In the page's words, the program's own kept under Details.
    await until(() => expect(byTestId(el, 'providers-error')?.textContent).toContain('程序没有回应这次操作'))
    expect(byTestId(el, 'providers-error')!.querySelector('details')?.textContent).toContain('HTTP 401')
    byTestId(el, 'providers-retry')!.click()
    await until(() => expect(byTestId(el, 'preset-anthropic')).not.toBeNull())
  })
})

describe('provider formatting', () => {
  it('masks keys', () => {
    expect(maskKey('')).toBe('')
    expect(maskKey('short')).toBe('••••')
    expect(maskKey('12345678')).toBe('••••')
    expect(maskKey('sk-abcdef-9876')).toBe('sk-••••9876')
  })

  it('reads model lists and keeps notes out', () => {
    expect(presetModels(preset('x', 'proxy', { models: '(loaded model)' }))).toEqual([])
    expect(parseModels(' a, b ,a\nc,, ')).toEqual(['a', 'b', 'c'])
    const p: CustomProvider = {
      id: 'i',
      name: ' n ',
      baseUrl: ' https://x ',
      apiKey: ' k ',
      defaultModels: null,
      headers: { 'X-Org': '1' },
      createdAt: 't',
    }
    expect(providerFromForm(formFromProvider(p))).toEqual({
      id: 'i',
      name: 'n',
      baseUrl: 'https://x',
      apiKey: 'k',
      defaultModels: [],
      docsUrl: '',
      description: '',
      headers: { 'X-Org': '1' },
      createdAt: 't',
    })
  })
})
