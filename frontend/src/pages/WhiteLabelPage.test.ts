import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import WhiteLabelPage from './WhiteLabelPage.vue'

let listeners: Array<(d: unknown) => void>
let history: unknown[]

beforeEach(() => {
  listeners = []
  history = []
  bridge.on.mockReset()
  bridge.on.mockImplementation((event: string, fn: (d: unknown) => void) => {
    if (event === 'activity:event') listeners.push(fn)
    return () => {}
  })
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'ListWhiteLabelBuilds':
        return history
      case 'BuildWhiteLabelPackage': {
        const inputs = args[0] as { brandName: string; hubUrl: string }
        for (const fn of listeners) fn({ titleZh: '构建白标安装包', phase: 'progress', progress: 50, detailZh: '打包二进制 + 资源' })
        history = [{ builtAt: '2026-01-01T00:00:00Z', brandName: inputs.brandName, hubUrl: inputs.hubUrl, binaryPath: '/o/acme-Deck', sha256: 'ab' }]
        return { outputDir: '/o', binaryPath: '/o/acme-Deck', sidecarPath: '/o/whitelabel.json', binarySha256: 'ab',
          sidecarSha256: 'cd', notes: ['base binary is not a Windows PE — icon replacement skipped'] }
      }
      case 'WhiteLabelPreflight':
        return { ok: false, checks: [
          { id: 'hub-root', pass: true, titleZh: 'Hub 根路径可达', titleEn: 'Hub root reachable', detailEn: 'HTTP 404' },
          { id: 'reseller-cfg', pass: false, titleZh: '本机 Reseller 配置就绪', titleEn: 'Local Reseller config ready',
            detailZh: '请先在 Reseller Setup Wizard 配置 Hub URL + Admin Token', detailEn: 'Run it' }] }
      case 'ZipWhiteLabelOutputDir':
        return `${args[0]}.zip`
      case 'PreviewWhiteLabelLogo':
        return { size: 300000, mime: 'image/png', limit: 262144, oversized: true }
      default:
        return null
    }
  })
})

describe('White-label page', () => {
  it('builds with progress, shows notes and history, and zips the package', async () => {
    const el = mountPage(WhiteLabelPage)
    await until(() => expect(bridge.call).toHaveBeenCalledWith('ListWhiteLabelBuilds', 10))
    typeInto(el, 'wl-brand', 'Acme Cloud!')
    typeInto(el, 'wl-hub', 'https://hub.acme.example')
    byTestId(el, 'wl-build')!.click()
    await until(() => expect(byTestId(el, 'wl-binary')?.textContent).toBe('/o/acme-Deck'))
    expect(bridge.call).toHaveBeenCalledWith('BuildWhiteLabelPackage', expect.objectContaining({ brandName: 'Acme Cloud!', hubUrl: 'https://hub.acme.example' }))
    expect(byTestId(el, 'wl-note')!.textContent).toContain('icon replacement skipped')
    expect(byTestId(el, 'wl-progress')).not.toBeNull()
    await until(() => expect(byTestId(el, 'wl-history-row')?.textContent).toContain('Acme Cloud!'))
    byTestId(el, 'wl-zip')!.click()
    await until(() => expect(byTestId(el, 'wl-zip-path')?.textContent).toContain('/o.zip'))
  })

  it('shows the preflight report with failing details', async () => {
    const el = mountPage(WhiteLabelPage)
    typeInto(el, 'wl-hub', 'https://hub.acme.example')
    byTestId(el, 'wl-preflight')!.click()
    await until(() => expect(byTestId(el, 'wl-check-reseller-cfg')).not.toBeNull())
    expect(byTestId(el, 'wl-check-hub-root')!.textContent).toContain('HTTP 404')
    expect(byTestId(el, 'wl-check-reseller-cfg')!.textContent).toContain('Reseller Setup Wizard')
  })

  it('shows the lock refusal in the end-user mode', async () => {
    bridge.call.mockImplementation(async () => {
      throw new Error('当前为白标终端用户模式,不能打包白标安装包;如需打包请使用经销商版 Deck')
    })
    const el = mountPage(WhiteLabelPage)
    await until(() => expect(byTestId(el, 'wl-error')?.textContent).toContain('白标终端用户模式'))
  })
})
