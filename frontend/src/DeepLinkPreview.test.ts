import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App as VueApp } from 'vue'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('./bridge', () => bridge)

const raw = 'deck://import?type=provider&data=eyJuYW1lIjoiSCJ9'

const mounted: VueApp[] = []

async function mount(): Promise<HTMLElement> {
  const { default: Preview } = await import('./DeepLinkPreview.vue')
  const { pendingImport } = await import('./deeplink')
  const app = createApp(Preview)
  const el = document.createElement('div')
  document.body.appendChild(el)
  app.mount(el)
  mounted.push(app)
  pendingImport.value = {
    type: 'provider',
    raw,
    data: { name: 'Home LAN', baseUrl: 'http://192.168.1.10:8000/v1', hosts: ['192.168.1.10:8000'], hasKey: true, keyMasked: 'sk-h…6789' },
  }
  return document.body
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })
const byTestId = (id: string) => document.body.querySelector<HTMLElement>(`[data-testid="${id}"]`)

beforeEach(() => {
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string) => {
    if (method.startsWith('TakePending')) return {}
    if (method === 'ImportProviderLink') {
      return { items: [{ id: 'pi-1', name: 'Home LAN', action: 'added', targetId: 'c1', addedKeys: 1, message: '已新建自定义供应商「Home LAN」' }], added: 1, merged: 0, failed: 0 }
    }
    throw new Error(`unexpected ${method}`)
  })
})

afterEach(async () => {
  for (const app of mounted.splice(0)) app.unmount()
  const { linkError, downloadNotice } = await import('./deeplink')
  linkError.value = ''
  downloadNotice.value = null
  document.body.innerHTML = ''
})

describe('deep-link provider preview', () => {
  it('hands the link back to the program for the import instead of saving what the page holds', async () => {
    await mount()
    await until(() => expect(byTestId('preview-import')).not.toBeNull())
    byTestId('preview-import')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('ImportProviderLink', raw, 'custom', ''))
    expect(bridge.call.mock.calls.some((c) => c[0] === 'SaveCustomProvider')).toBe(false)
    await until(() => expect(document.body.textContent).toContain('已新建自定义供应商「Home LAN」'))
  })

  it('shows the refusal of the import', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method.startsWith('TakePending')) return {}
      throw new Error('当前是白标客户端模式')
    })
    await mount()
    await until(() => expect(byTestId('preview-import')).not.toBeNull())
    byTestId('preview-import')!.click()
    await until(() => expect(byTestId('link-error')?.textContent).toContain('白标客户端模式'))
  })
})

describe('download link outcome', () => {
  it('shows what the download center did with the link', async () => {
    const handlers: Record<string, (ev: unknown) => void> = {}
    bridge.on.mockImplementation(((event: string, fn: (ev: unknown) => void) => {
      handlers[event] = fn
      return () => {}
    }) as never)
    await mount()
    await until(() => expect(handlers['deeplink:download']).toBeDefined())
    handlers['deeplink:download']!({ count: 1, ok: false, code: 'not-ready', message: '下载中心还没准备好,请稍等几秒再点一次链接。' })
    await until(() => expect(byTestId('link-download')?.textContent).toContain('下载中心还没准备好'))
    handlers['deeplink:download']!({ count: 3, ok: true })
    await until(() => expect(byTestId('link-download')?.textContent).toMatch(/3/))
    bridge.on.mockImplementation(() => () => {})
  })
})
