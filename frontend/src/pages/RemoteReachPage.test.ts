import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, typeInto, until } from './testing'
import RemoteReachPage from './RemoteReachPage.vue'

const emptyStatus = {
  binaryInstalled: false, installing: false, downloadDone: 0, downloadTotal: 0, version: '', configured: false,
  deployed: false, needsRedeploy: false, deploying: false, running: false, connected: false, pid: 0, uptimeSec: 0,
  purpose: 'team_door', dualHang: false, publicUrl: '', plaintext: false, hostKeyFingerprint: '', lastError: '',
  lastErrorHint: '', logPath: '/x/edge/logs/frpc.log', controlTlsVerified: false, controlTlsNotAfter: '', controlTlsNotice: '',
}
const emptyView = {
  purpose: 'team_door', host: '', sshPort: 22, user: '', authMethod: 'password', hasPassword: false, hasPrivateKey: false,
  domain: '', email: '', hostKeyFingerprint: '', deployed: false, needsRedeploy: false,
}

let status: Record<string, unknown>
let view: Record<string, unknown>
let saved: Array<Record<string, unknown>>

beforeEach(() => {
  lang.value = 'zh'
  status = { ...emptyStatus }
  view = { ...emptyView }
  saved = []
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'TunnelStatus':
        return status
      case 'TunnelGetConfig':
        return view
      case 'TunnelSaveConfig': {
        const cfg = args[0] as Record<string, unknown>
        saved.push(cfg)
        if (cfg.domain === 'bad domain') {
          throw new Error('域名格式不对:请填写形如 example.com 的域名,并先把它的 A 记录指向 VPS;没有域名就留空')
        }
        if (cfg.host === 'busy') throw new Error('正在部署,不能修改配置。下一步:等部署结束后再保存')
        view = { ...emptyView, host: String(cfg.host).trim(), user: cfg.user, hasPassword: !!cfg.password || !!view.hasPassword }
        status = { ...status, configured: true, publicUrl: `http://${view.host}`, plaintext: true }
        return view
      }
      default:
        return null
    }
  })
})

describe('Remote reach page', () => {
  it('saves the VPS form, sends the password once and shows the stored marker and the plain-http warning', async () => {
    const el = mountPage(RemoteReachPage)
    await until(() => expect(byTestId(el, 'tunnel-save')).not.toBeNull())
    expect(byTestId(el, 'tunnel-password-stored')).toBeNull()
    typeInto(el, 'tunnel-host', ' 203.0.113.10 ')
    typeInto(el, 'tunnel-user', 'root')
    typeInto(el, 'tunnel-password', 'pw-1')
    byTestId(el, 'tunnel-save')!.click()
    await until(() => expect(byTestId(el, 'tunnel-notice')).not.toBeNull())
    expect(saved[0]).toMatchObject({ host: ' 203.0.113.10 ', user: 'root', password: 'pw-1', authMethod: 'password', sshPort: 22 })
    expect(saved[0]).not.toHaveProperty('privateKey')
    await until(() => expect(byTestId(el, 'tunnel-password-stored')).not.toBeNull())
    expect(byTestId(el, 'tunnel-public-url')!.textContent).toContain('http://203.0.113.10')
    expect(byTestId(el, 'tunnel-plaintext')).not.toBeNull()
    // The password field is empty again; a second save sends none.
    expect(byTestId(el, 'tunnel-password')!.querySelector('input')!.value).toBe('')
    byTestId(el, 'tunnel-save')!.click()
    await until(() => expect(saved).toHaveLength(2))
    expect(saved[1]).not.toHaveProperty('password')
  })

  it('shows a settings check at its field, in English too', async () => {
    const el = mountPage(RemoteReachPage)
    await until(() => expect(byTestId(el, 'tunnel-save')).not.toBeNull())
    typeInto(el, 'tunnel-domain', 'bad domain')
    byTestId(el, 'tunnel-save')!.click()
    await until(() => expect(byTestId(el, 'field-domain')!.textContent).toContain('域名格式不对'))
    expect(byTestId(el, 'tunnel-error')).toBeNull()
    expect(byTestId(el, 'field-host')!.textContent).not.toContain('域名格式不对')
    lang.value = 'en'
    await until(() => expect(byTestId(el, 'field-domain')!.textContent).toContain('The domain is not valid'))
    expect(byTestId(el, 'field-domain')!.textContent).not.toMatch(/[\u3400-\u9fff]/)
  })

  it('shows other refusals with their next step', async () => {
    lang.value = 'en'
    const el = mountPage(RemoteReachPage)
    await until(() => expect(byTestId(el, 'tunnel-save')).not.toBeNull())
    typeInto(el, 'tunnel-host', 'busy')
    byTestId(el, 'tunnel-save')!.click()
    await until(() => expect(byTestId(el, 'tunnel-error')).not.toBeNull())
    expect(byTestId(el, 'tunnel-error')!.textContent).toContain('A deployment is running')
    expect(byTestId(el, 'tunnel-error-next')!.textContent).toContain('Save again when the deployment has ended')
  })

  it('tells the deployment state, the control-channel notice and the last error with its hint', async () => {
    status = {
      ...emptyStatus, configured: true, needsRedeploy: true, publicUrl: 'https://example.com', plaintext: false,
      controlTlsNotice: '隧道控制连接的证书将于 2026-01-02 到期;请在此之前点「重新部署」部署一次以续期',
      lastError: '保存的 VPS 登录凭据无法在这台电脑/这个 Windows 用户下解密',
      lastErrorHint: '重新填写 VPS 口令或私钥并保存,然后重新部署一次',
    }
    const el = mountPage(RemoteReachPage)
    await until(() => expect(byTestId(el, 'tunnel-deploy-state')).not.toBeNull())
    expect(byTestId(el, 'tunnel-deploy-state')!.textContent).toContain('需要重新部署')
    expect(byTestId(el, 'tunnel-plaintext')).toBeNull()
    expect(byTestId(el, 'tunnel-tls-notice')!.textContent).toContain('2026-01-02 到期')
    expect(byTestId(el, 'tunnel-last-error')!.textContent).toContain('无法在这台电脑')
    expect(byTestId(el, 'tunnel-last-hint')!.textContent).toContain('重新填写 VPS 口令或私钥')
    lang.value = 'en'
    await until(() => expect(byTestId(el, 'tunnel-tls-notice')!.textContent).toContain('expires on 2026-01-02'))
    expect(byTestId(el, 'tunnel-last-error')!.textContent).toContain('cannot be decrypted')
    expect(byTestId(el, 'tunnel-deploy-state')!.textContent).toContain('Needs a redeploy')
  })

  it('downloads frpc with a progress bar and then shows the failure with its hint', async () => {
    let polls = 0
    const base = bridge.call.getMockImplementation()!
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'TunnelEnsureBinary') {
        status = { ...status, installing: true, downloadDone: 1048576, downloadTotal: 4194304 }
        return null
      }
      if (method === 'TunnelStatus' && status.installing && ++polls > 4) {
        status = {
          ...emptyStatus,
          lastError: 'frpc 安装包校验没通过(没有 frp_0.61.1_linux_amd64.tar.gz 的校验值),已删除下载的文件',
          lastErrorHint: '稍后重试;若反复失败,可能是网络被劫持或镜像异常,请更新到最新版 Deck 或联系 Kavra 支持',
        }
      }
      return base(method, ...args)
    })
    const el = mountPage(RemoteReachPage)
    await until(() => expect(byTestId(el, 'tunnel-download')).not.toBeNull())
    expect(byTestId(el, 'tunnel-binary')!.textContent).toContain('还没有下载 frpc')
    byTestId(el, 'tunnel-download')!.click()
    await until(() => expect(byTestId(el, 'tunnel-progress-text')!.textContent).toContain('1.0 / 4.0 MiB (25%)'))
    await until(() => expect(byTestId(el, 'tunnel-last-error')!.textContent).toContain('frpc 安装包校验没通过'))
    expect(byTestId(el, 'tunnel-last-hint')!.textContent).toContain('可能是网络被劫持')
    expect(byTestId(el, 'tunnel-progress')).toBeNull()
    lang.value = 'en'
    await until(() => expect(byTestId(el, 'tunnel-last-error')!.textContent).toContain('failed its checksum'))
  })

  it('starts and stops the tunnel and shows its pid, uptime and connection', async () => {
    status = { ...emptyStatus, binaryInstalled: true, version: '0.61.1', deployed: true, configured: true }
    const base = bridge.call.getMockImplementation()!
    const calls: string[] = []
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      calls.push(method)
      if (method === 'TunnelStart') status = { ...status, running: true, connected: true, pid: 4321, uptimeSec: 3725 }
      if (method === 'TunnelStop') status = { ...status, running: false, connected: false, pid: 0, uptimeSec: 0 }
      return base(method, ...args)
    })
    const el = mountPage(RemoteReachPage)
    await until(() => expect(byTestId(el, 'tunnel-version')!.textContent).toContain('frpc 0.61.1'))
    expect(byTestId(el, 'tunnel-download')).toBeNull()
    expect(byTestId(el, 'tunnel-running')!.textContent).toContain('已停止')
    byTestId(el, 'tunnel-start')!.click()
    await until(() => expect(byTestId(el, 'tunnel-connected')!.textContent).toContain('已连接 VPS'))
    expect(byTestId(el, 'tunnel-pid')!.textContent).toContain('PID 4321')
    expect(byTestId(el, 'tunnel-pid')!.textContent).toContain('1 小时 2 分 5 秒')
    expect(byTestId(el, 'tunnel-log-path')!.textContent).toBe('/x/edge/logs/frpc.log')
    byTestId(el, 'tunnel-stop')!.click()
    await until(() => expect(byTestId(el, 'tunnel-running')!.textContent).toContain('已停止'))
    expect(calls).toContain('TunnelStop')
  })

  it('shows a start refusal the status does not keep, with its next step in English', async () => {
    lang.value = 'en'
    status = { ...emptyStatus, binaryInstalled: true, version: '0.61.1' }
    const base = bridge.call.getMockImplementation()!
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'TunnelStart') {
        throw new Error('本机网关还没有运行,隧道转过来的请求没人接。下一步:先在开始页或网关设置里启动本机网关,再启动隧道')
      }
      return base(method, ...args)
    })
    const el = mountPage(RemoteReachPage)
    await until(() => expect(byTestId(el, 'tunnel-start')).not.toBeNull())
    byTestId(el, 'tunnel-start')!.click()
    await until(() => expect(byTestId(el, 'tunnel-error')!.textContent).toContain('The local gateway is not running'))
    expect(byTestId(el, 'tunnel-error-next')!.textContent).toContain('Start the local gateway')
  })

  it('checks reachability and shows the verdict with its status and latency', async () => {
    const base = bridge.call.getMockImplementation()!
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method === 'TunnelVerify') {
        return {
          processRunning: true, connected: true, doorRunning: true, purpose: 'local_gateway', localReady: true, reachable: true,
          statusCode: 200, latencyMs: 37, publicUrl: 'http://10.200.0.2', plaintext: true,
          message: '外部客户端可以访问:http://10.200.0.2', hint: '当前是明文 http,密钥可能被窃听;建议配域名改用 https',
        }
      }
      return base(method, ...args)
    })
    const el = mountPage(RemoteReachPage)
    await until(() => expect(byTestId(el, 'tunnel-verify')).not.toBeNull())
    byTestId(el, 'tunnel-verify')!.click()
    await until(() => expect(byTestId(el, 'tunnel-verify-message')!.textContent).toContain('外部客户端可以访问:http://10.200.0.2'))
    expect(byTestId(el, 'tunnel-verify-result')!.dataset.reachable).toBe('true')
    expect(byTestId(el, 'tunnel-verify-hint')!.textContent).toContain('明文 http')
    expect(byTestId(el, 'tunnel-verify-status')!.textContent).toBe('HTTP 200')
    expect(byTestId(el, 'tunnel-verify-latency')!.textContent).toBe('37 ms')
    lang.value = 'en'
    await until(() => expect(byTestId(el, 'tunnel-verify-message')!.textContent).toBe('Outside clients can reach it: http://10.200.0.2'))
    expect(byTestId(el, 'tunnel-verify-hint')!.textContent).toContain('plain http')
  })

  it('lists Tailscale with this computer, its peers and the notes', async () => {
    const base = bridge.call.getMockImplementation()!
    const calls: string[] = []
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
      if (method.startsWith('Tailnet')) {
        calls.push(method)
        return {
          checkedAt: '2026-01-01T00:00:00Z', installed: true, running: false, cliPath: '/usr/bin/tailscale', version: '1.80.2',
          backendState: 'Unknown', locked: false, degraded: true,
          self: { id: '', hostName: 'self', dnsName: '', os: '', tailscaleIPs: ['100.101.102.103'], online: true, lastSeen: '', self: true },
          peers: [{ id: 'n2', hostName: 'laptop', dnsName: 'laptop.tail.ts.net', os: 'windows', tailscaleIPs: ['100.70.0.9'],
            online: true, lastSeen: '', self: false }],
          notes: ['cli:path', '仅拿到本机 Tailscale IPv4,peer 列表不可用'],
        }
      }
      return base(method, ...args)
    })
    const el = mountPage(RemoteReachPage)
    await until(() => expect(byTestId(el, 'tailnet-self')!.textContent).toContain('100.101.102.103'))
    expect(byTestId(el, 'tailnet-self')!.textContent).toContain('self')
    expect(byTestId(el, 'tailnet-peer')!.textContent).toContain('laptop.tail.ts.net')
    expect(byTestId(el, 'tailnet-backend')!.textContent).toContain('Unknown')
    expect(byTestId(el, 'tailnet-notes')!.textContent).toContain('peer 列表不可用')
    byTestId(el, 'tailnet-refresh')!.click()
    await until(() => expect(calls).toContain('TailnetRefresh'))
    byTestId(el, 'tailnet-docs')!.click()
    await until(() => expect(calls).toContain('TailnetOpenDocs'))
    lang.value = 'en'
    await until(() => expect(byTestId(el, 'tailnet-notes')!.textContent).toContain('the peer list is not available'))
  })

  it('in the locked mode shows the refusal instead of the form', async () => {
    status = { ...emptyStatus, purpose: '', lastError: '当前版本不提供小队长功能', lastErrorHint: '如需组队共享,请安装 Kavra Deck 标准版' }
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'TunnelStatus') return status
      throw new Error('当前版本不提供小队长功能。下一步:如需组队共享,请安装 Kavra Deck 标准版')
    })
    const el = mountPage(RemoteReachPage)
    await until(() => expect(byTestId(el, 'tunnel-locked')).not.toBeNull())
    expect(byTestId(el, 'tunnel-form')).toBeNull()
    expect(byTestId(el, 'tunnel-client')).toBeNull()
    expect(byTestId(el, 'tunnel-verify-card')).toBeNull()
    expect(byTestId(el, 'tailnet-card')).toBeNull()
    expect(byTestId(el, 'tunnel-locked')!.textContent).toContain('当前版本不提供小队长功能')
  })
})
