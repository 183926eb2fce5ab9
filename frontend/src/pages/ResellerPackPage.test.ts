import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn((_event: string, _fn: (data: unknown) => void) => () => {}),
}))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import ResellerPackPage from './ResellerPackPage.vue'

const resources = { skills: 1, rules: 2, agents: 0, mcp: 1, hooks: 1, env: 2 }

function backend(over: Record<string, (...args: unknown[]) => unknown> = {}) {
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    ResellerPackKeyInfo: () => ({ exists: false }),
    ResellerPackRemote: () => ({ published: false }),
    PickDirectory: () => '/srv/kit',
    ResellerPackPreview: () => ({ name: 'Kit', version: '1.0.0', files: 7, bytes: 2048, resources, risks: ['声明了 2 个密钥槽:…', '[高风险] docs:按名字从网络拉取程序并执行'] }),
    ...over,
  }
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    if (!answers[method]) throw new Error(`unexpected call ${method}`)
    return answers[method]!(...args)
  })
}

beforeEach(() => {
  bridge.call.mockReset()
})

describe('pack publishing page', () => {
  it('picks the folder, previews it and publishes with the typed version', async () => {
    backend({
      ResellerPackPublish: () => ({ version: '1.1.0', sha256: 'ab'.repeat(32), size: 900, updatedAt: 1735776000, packUrl: 'https://hub.example/api/v2/acme/deck/teampack' }),
    })
    const el = mountPage(ResellerPackPage)
    await until(() => expect(byTestId(el, 'rp-remote-none')?.textContent).toContain('尚未发布'))
    expect(byTestId(el, 'rp-no-key')).not.toBeNull()

    byTestId(el, 'rp-pick')!.click()
    await until(() => expect(byTestId(el, 'rp-view-name')?.textContent).toContain('Kit'))
    expect(bridge.call).toHaveBeenCalledWith('ResellerPackPreview', '/srv/kit')
    expect(byTestId(el, 'rp-count-rules')?.textContent).toContain('2')
    expect(byTestId(el, 'rp-risk-1')?.textContent).toContain('[高风险]')

    typeInto(el, 'rp-version', 'not ok')
    await until(() => expect((byTestId(el, 'rp-publish') as HTMLButtonElement).disabled).toBe(true))
    typeInto(el, 'rp-version', ' 1.1.0 ')
    await until(() => expect((byTestId(el, 'rp-publish') as HTMLButtonElement).disabled).toBe(false))
    backend({
      ResellerPackPublish: () => ({ version: '1.1.0', sha256: 'ab'.repeat(32), size: 900, updatedAt: 1735776000, packUrl: 'https://hub.example/api/v2/acme/deck/teampack' }),
      ResellerPackRemote: () => ({ published: true, version: '1.1.0', sha256: 'ab'.repeat(32), size: 900, updatedAt: 1735776000 }),
    })
    byTestId(el, 'rp-publish')!.click()
    await until(() => expect(byTestId(el, 'rp-pack-url')?.textContent).toBe('https://hub.example/api/v2/acme/deck/teampack'))
    expect(bridge.call).toHaveBeenCalledWith('ResellerPackPublish', '/srv/kit', '1.1.0')
    await until(() => expect(byTestId(el, 'rp-remote-version')?.textContent).toBe('1.1.0'))
  })

  it('says once, in the page language, that the page is for the reseller mode', async () => {
    const refuse = () => {
      throw new Error('ResellerPackKeyInfo: 资料包发布只在经销商模式下可用。请先在设置里切换到经销商模式并完成 Hub 配置')
    }
    backend({ ResellerPackKeyInfo: refuse, ResellerPackRemote: refuse })
    const el = mountPage(ResellerPackPage)
    await until(() => expect(byTestId(el, 'rp-wrong-mode')?.textContent).toContain('经销商模式'))
    expect(byTestId(el, 'rp-key-error')).toBeNull()
    expect(byTestId(el, 'rp-remote-error')).toBeNull()
  })

  it('shows blocked lines and keeps publish off; a refused key leaves the shown one', async () => {
    backend({
      ResellerPackKeyInfo: () => ({ exists: true, pubKeyHex: 'cd'.repeat(32), createdAt: '2026-01-02T03:04:05+08:00' }),
      ResellerPackGenerateKey: () => {
        throw new Error('ResellerPackGenerateKey: resellerpack: 本机已有签名密钥;覆盖会让已发出的白标安装包验不过新资料包')
      },
      ResellerPackPreview: () => ({ name: '', version: '', files: 3, bytes: 10, resources: { ...resources, rules: 0 }, blocked: ['路径只有大小写不同,终端会拒绝这样的包:a / A。请重命名其中一个。'] }),
    })
    const el = mountPage(ResellerPackPage)
    await until(() => expect(byTestId(el, 'rp-pubkey')?.textContent).toBe('cd'.repeat(32)))
    byTestId(el, 'rp-generate')!.click()
    await until(() => expect(byTestId(el, 'rp-key-card')?.textContent).toContain('本机已有签名密钥'))
    expect(byTestId(el, 'rp-pubkey')?.textContent).toBe('cd'.repeat(32))

    typeInto(el, 'rp-folder', '/srv/bad')
    await until(() => expect((byTestId(el, 'rp-preview') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'rp-preview')!.click()
    await until(() => expect(byTestId(el, 'rp-blocked-0')?.textContent).toContain('路径只有大小写不同'))
    expect((byTestId(el, 'rp-publish') as HTMLButtonElement).disabled).toBe(true)
  })
})
