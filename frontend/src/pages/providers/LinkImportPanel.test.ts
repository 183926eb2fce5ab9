import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App as VueApp } from 'vue'
import type { ProviderLinkPreview } from '../../bridge'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('../../bridge', () => bridge)

const keyed: ProviderLinkPreview = {
  name: 'Share Relay',
  baseUrl: 'https://a.example.com/v1',
  anthropicUrl: 'https://b.example.com',
  models: 'm1,m2',
  primaryProtocol: 'chat',
  hosts: ['a.example.com', 'b.example.com'],
  hasKey: true,
  keyMasked: 'sk-s…cdef',
  keyNotice: '这条链接里带着 API key:它会留在浏览器历史',
  nameNotice: '名称与「DeepSeek」相同',
}

const keyless: ProviderLinkPreview = {
  name: 'Open',
  baseUrl: 'https://open.example.com',
  primaryProtocol: 'messages',
  hosts: ['open.example.com'],
  hasKey: false,
}

const mounted: Array<{ app: VueApp; el: HTMLElement }> = []

async function mount(): Promise<{ el: HTMLElement; imported: ReturnType<typeof vi.fn> }> {
  const { default: Panel } = await import('./LinkImportPanel.vue')
  const el = document.createElement('div')
  document.body.appendChild(el)
  const imported = vi.fn()
  const app = createApp(Panel, { onImported: imported })
  app.mount(el)
  mounted.push({ app, el })
  return { el, imported }
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })
const byTestId = (root: ParentNode, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const allByTestId = (root: ParentNode, id: string) => [...root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)]

function typeInto(root: HTMLElement, id: string, value: string): void {
  const field = byTestId(root, id)?.querySelector<HTMLInputElement | HTMLTextAreaElement>('input, textarea')
  if (!field) throw new Error(`no text field in ${id}`)
  field.value = value
  field.dispatchEvent(new Event('input', { bubbles: true }))
}

async function previewLink(el: HTMLElement, link: string): Promise<void> {
  typeInto(el, 'share-link-input', link)
  await until(() => expect(byTestId(el, 'share-link-preview-run')?.hasAttribute('disabled')).toBe(false))
  byTestId(el, 'share-link-preview-run')!.click()
}

beforeEach(() => {
  bridge.call.mockReset()
})

afterEach(() => {
  for (const m of mounted.splice(0)) {
    m.app.unmount()
    m.el.remove()
  }
  document.body.innerHTML = ''
})

describe('share link import panel', () => {
  it('previews the link with its masked key and notices, then imports it as channels', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'PreviewProviderLink') return keyed
      if (method === 'ImportProviderLink') {
        return {
          items: [
            { id: 'pi-1', name: 'Share Relay', action: 'added', targetId: 'ch-1', addedKeys: 1, message: '已新建渠道' },
            { id: 'pi-2', name: 'Share Relay · Messages', action: 'added', targetId: 'ch-2', addedKeys: 1, message: '已新建渠道' },
          ],
          added: 2,
          merged: 0,
          failed: 0,
        }
      }
      throw new Error(`unexpected ${method}`)
    })
    const { el, imported } = await mount()
    await previewLink(el, '  deck://import?type=provider&data=abc \n')
    await until(() => expect(byTestId(el, 'share-link-preview')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('PreviewProviderLink', 'deck://import?type=provider&data=abc')
    expect(byTestId(el, 'share-link-name')?.textContent).toContain('Share Relay')
    const endpoints = allByTestId(el, 'share-link-endpoint').map((e) => e.textContent)
    expect(endpoints).toHaveLength(2)
    expect(endpoints[0]).toContain('Chat')
    expect(endpoints[0]).toContain('https://a.example.com/v1')
    expect(endpoints[1]).toContain('Messages')
    expect(byTestId(el, 'share-link-hosts')?.textContent).toContain('a.example.com, b.example.com')
    expect(byTestId(el, 'share-link-key')?.textContent).toContain('sk-s…cdef')
    expect(byTestId(el, 'share-link-key-notice')?.textContent).toContain('带着 API key')
    expect(byTestId(el, 'share-link-name-notice')?.textContent).toContain('DeepSeek')
    expect(byTestId(el, 'share-link-needs-key')).toBeNull()

    typeInto(el, 'share-link-import-name', ' Mine ')
    byTestId(el, 'share-link-import')!.click()
    await until(() => expect(allByTestId(el, 'share-link-item-added')).toHaveLength(2))
    expect(bridge.call).toHaveBeenCalledWith('ImportProviderLink', 'deck://import?type=provider&data=abc', 'relay', 'Mine')
    expect(byTestId(el, 'share-link-result')?.textContent).toContain('Share Relay · Messages')
    expect(imported).toHaveBeenCalledTimes(1)
  })

  it('takes a keyless link as a custom provider by default and warns when a channel is chosen', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'PreviewProviderLink') return keyless
      if (method === 'ImportProviderLink') throw new Error('这条链接里没有 key。渠道必须带 key')
      throw new Error(`unexpected ${method}`)
    })
    const { el, imported } = await mount()
    await previewLink(el, 'deck://import?type=provider&data=k')
    await until(() => expect(byTestId(el, 'share-link-preview')).not.toBeNull())
    expect(byTestId(el, 'share-link-key')?.textContent).toContain('没有 key')
    expect(byTestId(el, 'share-link-key-notice')).toBeNull()
    expect(byTestId(el, 'share-link-needs-key')).toBeNull()
    byTestId(el, 'share-link-target-relay')!.querySelector('input')!.click()
    await until(() => expect(byTestId(el, 'share-link-needs-key')).not.toBeNull())
    byTestId(el, 'share-link-import')!.click()
    await until(() => expect(byTestId(el, 'share-link-error')?.textContent).toContain('没有 key'))
    expect(bridge.call).toHaveBeenCalledWith('ImportProviderLink', 'deck://import?type=provider&data=k', 'relay', '')
    expect(imported).not.toHaveBeenCalled()
  })

  it('shows why a link is refused and drops an earlier preview', async () => {
    bridge.call.mockResolvedValueOnce(keyed).mockRejectedValueOnce(new Error('这不是供应商导入链接(类型是 mcp)'))
    const { el } = await mount()
    await previewLink(el, 'deck://import?type=provider&data=a')
    await until(() => expect(byTestId(el, 'share-link-preview')).not.toBeNull())
    await previewLink(el, 'deck://import?type=mcp&data=b')
    await until(() => expect(byTestId(el, 'share-link-error')?.textContent).toContain('类型是 mcp'))
    expect(byTestId(el, 'share-link-preview')).toBeNull()
  })

  it("lists the vendor's live models at the link's endpoint with the key the user types", async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'PreviewProviderLink') return keyless
      if (method === 'FetchVendorModels') return { models: [{ id: 'claude-x' }, { id: 'claude-y' }], listUrl: 'https://open.example.com/v1/models', pages: 1 }
      throw new Error(`unexpected ${method}`)
    })
    const { el } = await mount()
    await previewLink(el, 'deck://import?type=provider&data=k')
    await until(() => expect(byTestId(el, 'vendor-models')).not.toBeNull())
    expect(byTestId(el, 'vendor-base')?.querySelector('input')?.value).toBe('https://open.example.com')
    typeInto(el, 'vendor-key', ' sk-mine ')
    byTestId(el, 'vendor-list')!.click()
    await until(() => expect(allByTestId(el, 'vendor-model')).toHaveLength(2))
    expect(bridge.call).toHaveBeenCalledWith('FetchVendorModels', {
      baseUrl: 'https://open.example.com',
      apiKey: 'sk-mine',
      protocol: 'anthropic',
    })
    expect(byTestId(el, 'vendor-result')?.textContent).toContain('共 2 个模型')

    bridge.call.mockRejectedValueOnce(new Error('拉取不到模型列表'))
    byTestId(el, 'vendor-list')!.click()
    await until(() => expect(byTestId(el, 'vendor-error')?.textContent).toContain('拉取不到模型列表'))
    expect(byTestId(el, 'vendor-result')).toBeNull()
  })
})
