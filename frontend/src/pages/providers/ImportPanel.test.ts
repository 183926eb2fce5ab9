import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App as VueApp } from 'vue'
import type { ProviderImportPreview } from '../../bridge'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('../../bridge', () => bridge)

const preview: ProviderImportPreview = {
  sources: [
    { id: 'ccswitch', name: 'CC Switch', path: '/h/.cc-switch/cc-switch.db', found: false, skipped: [], entries: 0 },
    {
      id: 'msgcfg',
      name: 'Quarn',
      path: '/h/.quarn/settings.json',
      found: true,
      skipped: [{ name: 'login', from: 'settings.json', reason: '没有 API key。' }],
      entries: 1,
    },
    { id: 'respcfg', name: 'Codex', path: '/h/.codex/config.toml', found: true, error: '读取 配置文件 失败', skipped: [], entries: 0 },
  ],
  candidates: [
    {
      id: 'pi-aaaaaaaaaaaa',
      name: 'Relay',
      protocol: 'messages',
      host: 'relay.example.com',
      keys: [{ masked: 'sk-q…mnop', from: 'settings.json' }],
      from: ['settings.json'],
      models: ['m1'],
      status: 'new',
      newKeys: 1,
      warning: '地址是明文 http,key 会明文传输',
    },
    {
      id: 'pi-bbbbbbbbbbbb',
      name: 'Held',
      protocol: 'chat',
      host: 'held.example.com',
      keys: [{ masked: 'a****', from: 'Codex' }],
      from: ['Codex'],
      models: [],
      status: 'same',
      existing: 'Mine',
      newKeys: 0,
    },
  ],
}

const mounted: Array<{ app: VueApp; el: HTMLElement }> = []

async function mount(): Promise<{ el: HTMLElement; imported: ReturnType<typeof vi.fn> }> {
  const { default: Panel } = await import('./ImportPanel.vue')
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

beforeEach(() => {
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string) => {
    switch (method) {
      case 'ScanProviderImport':
        return preview
      case 'ImportProviders':
        return {
          items: [{ id: 'pi-aaaaaaaaaaaa', name: 'Named', action: 'added', targetId: 'custom-1', addedKeys: 1, message: '已新建自定义供应商「Named」(key 已加密保存)' }],
          added: 1,
          merged: 0,
          failed: 0,
        }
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

describe('provider import panel', () => {
  it('scans, shows sources and masked candidates, and imports the ticked ones with their target and name', async () => {
    const { el, imported } = await mount()
    byTestId(el, 'import-scan')!.click()
    await until(() => expect(byTestId(el, 'import-candidate-pi-aaaaaaaaaaaa')).not.toBeNull())
    expect(byTestId(el, 'import-source-respcfg')?.textContent).toContain('读取 配置文件 失败')
    expect(byTestId(el, 'import-skipped')?.textContent).toContain('没有 API key')
    expect(byTestId(el, 'import-keys')?.textContent).toContain('sk-q…mnop')
    expect(byTestId(el, 'import-warning')?.textContent).toContain('明文 http')
    expect(byTestId(el, 'import-run')?.textContent).toContain('(1)')

    const row = byTestId(el, 'import-candidate-pi-aaaaaaaaaaaa')!
    row.querySelector<HTMLInputElement>('[data-testid="import-target-custom"] input')!.click()
    const name = row.querySelector<HTMLInputElement>('[data-testid="import-name"] input')!
    name.value = ' Named '
    name.dispatchEvent(new Event('input', { bubbles: true }))
    await until(() => expect(byTestId(el, 'import-run')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'import-run')!.click()
    await until(() => expect(byTestId(el, 'import-item-added')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('ImportProviders', [{ id: 'pi-aaaaaaaaaaaa', target: 'custom', name: 'Named' }])
    expect(byTestId(el, 'import-result')?.textContent).toContain('新建 1')
    expect(imported).toHaveBeenCalledTimes(1)
  })

  it('shows the back-end refusal', async () => {
    bridge.call.mockRejectedValueOnce(new Error('当前是白标客户端模式'))
    const { el } = await mount()
    byTestId(el, 'import-scan')!.click()
    await until(() => expect(byTestId(el, 'import-error')?.textContent).toContain('白标客户端模式'))
    expect(byTestId(el, 'import-sources')).toBeNull()
  })
  it('says so when the scan finds nothing, lists arriving as null', async () => {
    bridge.call.mockResolvedValue({ sources: null, candidates: null })
    const { el } = await mount()
    byTestId(el, 'import-scan')!.click()
    await until(() => expect(byTestId(el, 'import-empty')).not.toBeNull())
    expect(byTestId(el, 'import-empty')!.textContent).toContain('没有找到可导入的供应商')
    expect(byTestId(el, 'import-error')).toBeNull()
  })
})
