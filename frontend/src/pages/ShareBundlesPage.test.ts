import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))
vi.mock('../bridge', () => bridge)

import { pendingBundle } from '../deeplink'
import { byTestId, mountPage, typeInto, until } from './testing'
import ShareBundlesPage from './ShareBundlesPage.vue'

const bundle = { name: 'kit', items: [{ type: 'prompt', name: 'p', content: 'hello' }] }

function exported(over: Record<string, unknown>) {
  return {
    bundle, redactions: [{ item: 0, field: 'content', reason: 'email' }], json: '{\n  "v": 1\n}', link: 'deck://import?data=e30&type=bundle',
    jsonBytes: 2, gzipBytes: 20, linkChars: 34, compressed: false, fitsLink: true, fitsQR: true, ...over,
  }
}

beforeEach(() => {
  bridge.call.mockReset()
  pendingBundle.value = null
})

describe('share bundles page', () => {
  it('shows the link with a QR code, or the file note when the link is too long', async () => {
    let answer = exported({})
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'BundlePrepareExport') return answer
      throw new Error(`unexpected call ${method}`)
    })
    const el = mountPage(ShareBundlesPage)
    typeInto(el, 'bundle-name', 'kit')
    byTestId(el, 'bundle-add-item')!.click()
    await until(() => expect(byTestId(el, 'item-content-0')).toBeTruthy())
    typeInto(el, 'item-name-0', 'p')
    typeInto(el, 'item-content-0', 'hello')
    byTestId(el, 'bundle-prepare')!.click()
    await until(() => expect(byTestId(el, 'bundle-qr')).toBeTruthy())
    expect(bridge.call).toHaveBeenCalledWith('BundlePrepareExport', {
      name: 'kit', description: '', author: '', items: [{ type: 'prompt', name: 'p', description: '', content: 'hello', category: '', tags: [], targets: [] }],
    })
    expect(byTestId(el, 'bundle-redactions')?.textContent).toContain('内容: 邮箱地址')

    answer = exported({ link: '', linkChars: 9000, fitsLink: false, fitsQR: false })
    byTestId(el, 'bundle-prepare')!.click()
    await until(() => expect(byTestId(el, 'bundle-too-long')?.textContent).toContain('9000'))
    expect(byTestId(el, 'bundle-qr')).toBeFalsy()
    expect(byTestId(el, 'bundle-link')).toBeFalsy()
    expect(byTestId(el, 'bundle-json')?.textContent).toContain('"v": 1')
  })

  it('inspects a bundle a link brought, high-risk items unticked', async () => {
    const texts: string[] = []
    bridge.call.mockImplementation(async (method: string, text: string) => {
      if (method !== 'BundleInspect') throw new Error(`unexpected call ${method}`)
      texts.push(text)
      return {
        bundle: { name: 'linked', items: [{ type: 'mcp', name: 'sh' }, { type: 'skill', name: 'k' }] },
        risks: [{ level: 'high', codes: ['runs-command', 'shell-command'] }, { level: 'medium', codes: ['agent-instructions', 'redacted'] }],
        redactions: [{ item: 1, field: 'server.env.API_KEY', reason: 'secret-key' }],
        warnings: ['ignored unrecognized compatibility entry "Claude"'],
      }
    })
    pendingBundle.value = '{"name":"linked"}'
    const el = mountPage(ShareBundlesPage)
    await until(() => expect(byTestId(el, 'inspection-name')?.textContent).toBe('linked'))
    expect(texts).toEqual(['{"name":"linked"}'])
    expect(pendingBundle.value).toBeNull()
    expect(byTestId(el, 'inspect-level-0')?.textContent).toBe('高风险')
    expect(byTestId(el, 'inspect-codes-1')?.textContent).toBe('给 AI 助手的指令; 敏感值已被移除,需要重新填写')
    expect(byTestId(el, 'inspect-pick-0')?.getAttribute('aria-checked')).toBe('false')
    expect(byTestId(el, 'inspect-pick-1')?.getAttribute('aria-checked')).toBe('true')
    expect(byTestId(el, 'inspection-warning-0')?.textContent).toContain('"Claude"')
    expect(byTestId(el, 'inspection-redactions')?.textContent).toContain('环境变量 API_KEY: 敏感字段的值')
  })
})
