import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, until } from './testing'
import SystemProfilePage from './SystemProfilePage.vue'

function profile(generatedAt: string, fromCache = false) {
  return {
    schemaVersion: 1,
    generatedAt,
    durationMs: 812,
    fromCache,
    identity: { hostname: 'box', username: 'u', personal: true },
    os: {
      platform: 'linux', arch: 'amd64', productName: 'Debian GNU/Linux 12 (bookworm)', edition: 'debian',
      displayVersion: '12', build: '6.1.0-18-amd64', ubr: 0, buildFull: '6.1.0-18-amd64', family: '',
      locale: 'zh-CN', uiLanguages: ['zh-CN'], ansiCodePage: 65001, timeZone: 'China Standard Time',
      timeZoneOffset: '+08:00', isAdmin: false, developerMode: false, longPathsEnabled: false,
      wsl: { installed: false, distros: [] }, powerShell: { windowsPowerShell: '', pwsh: [] },
      defaultShell: '/bin/bash',
      terminals: [
        { id: 'windows-terminal', name: 'Windows Terminal', installed: false },
        { id: 'git-bash', name: 'Git Bash', installed: false },
        { id: 'alacritty', name: 'Alacritty', installed: true, path: '/usr/bin/alacritty' },
      ],
      defaultTerminal: 'default',
    },
    hardware: {
      cpu: { model: 'Intel(R) Xeon(R)', vendor: 'intel', physicalCores: 4, logicalProcessors: 8, mhz: 2600 },
      memory: { totalBytes: 16 * 2 ** 30, availableBytes: 8 * 2 ** 30, totalGB: 16, availableGB: 8 },
      disks: [{ roles: ['system', 'home'], root: '/', totalBytes: 100 * 2 ** 30, freeBytes: 25 * 2 ** 30, freeGB: 25 }],
      gpus: [{ name: 'NVIDIA GeForce RTX 4090', vendor: 'nvidia', vramBytes: 24564 * 2 ** 20, vramMB: 24564, driverVersion: '550.54.14', discrete: true, cudaVersion: '12.4' }],
      nvidiaSmi: { available: true, path: '/usr/bin/nvidia-smi', driverVersion: '550.54.14', cudaVersion: '12.4', gpus: [{ name: 'NVIDIA GeForce RTX 4090', memoryMB: 24564 }] },
      displays: [], scalePercent: 100,
      power: { supported: true, hasBattery: true, acOnline: true, onBattery: false, charging: true, percent: 57, batterySaver: false, scheme: 'balanced' },
    },
    peripherals: {
      microphones: [{ id: 'pcmC0D0c', name: 'ALC892 Analog', adapter: 'HDA Intel PCH', state: 'active', active: true, kind: 'microphone' }],
      speakers: [],
      microphoneAccess: { machine: 'unknown', user: 'unknown', desktopApps: 'unknown', effective: 'unknown' },
      cameras: [],
      cameraAccess: { machine: 'unknown', user: 'unknown', desktopApps: 'unknown', effective: 'unknown' },
      bluetooth: { adapterPresent: false },
    },
    devEnv: {
      tools: [
        { id: 'node', name: 'Node.js', category: 'runtime', installed: true, version: '20.11.0', path: '/a/node', source: 'path', shadowed: ['/b/node'], issues: ['shadowed'] },
        { id: 'deno', name: 'Deno', category: 'runtime', installed: false },
        { id: 'docker', name: 'Docker', category: 'container', installed: true, version: '25.0.3', path: '/usr/bin/docker', source: 'system', issues: ['daemon-down'] },
        { id: 'cursor', name: 'Cursor', category: 'editor', installed: true, path: '/usr/share/cursor', source: 'system', extra: { cli: '/usr/bin/cursor' } },
      ],
      python: { launcherPresent: false, installs: [], storeAliasPresent: false, storeStubActive: false, condaEnvs: 2, pipIndexUrl: 'https://pypi.tuna.tsinghua.edu.cn/simple' },
      node: { managers: ['fnm'], npmRegistry: 'https://registry.npmmirror.com' },
      git: { hasUserIdentity: true, defaultBranch: 'main' },
      docker: { cli: true, daemonReachable: false, desktopInstalled: false },
      java: { javaHome: '/opt/jdk', javaHomeValid: false },
      go: { goproxy: 'https://goproxy.cn' },
      shells: {},
    },
    network: {
      systemProxy: { enabled: true, server: 'http=127.0.0.1:7890', bypass: 'localhost', autoDetect: false },
      envProxies: [{ name: 'HTTPS_PROXY', value: 'http://u:***@127.0.0.1:7890' }],
      noProxy: 'localhost,.lan',
      candidates: [{ source: 'clash', url: 'http://127.0.0.1:7890', type: 'http', port: 7890 }],
      adapters: [{ name: 'eth0', description: 'e1000e', kind: 'ethernet', up: true, hasGateway: true, ipv4: true, ipv6Global: false, dnsServers: ['223.5.5.5'] }],
      dnsServers: ['223.5.5.5'],
      ipv6Enabled: true,
      ipv6Global: false,
      mirrors: [
        { ecosystem: 'cargo', url: 'https://mirrors.ustc.edu.cn/crates.io-index/', host: 'mirrors.ustc.edu.cn', source: '/home/u/.cargo/config.toml', isCnMirror: true },
        { ecosystem: 'go', url: 'https://proxy.golang.org', host: 'proxy.golang.org', source: 'GOPROXY', isCnMirror: false },
      ],
      cost: { type: 'fixed', approachingLimit: false, overLimit: false, roaming: false, source: 'hint' },
      ports: [],
    },
    envVars: {
      total: 3,
      vars: [
        { name: 'GOPATH', category: 'path', isSecret: false, value: '/home/u/go', length: 10, scope: 'process' },
        { name: 'OPENAI_API_KEY', category: 'ai', isSecret: true, masked: 'aZ3…(40)', length: 40, scope: 'user', affects: ['codex', 'aider', 'opencode'] },
        { name: 'USER', category: 'system', isSecret: false, personal: true, value: 'u', length: 1, scope: 'process' },
      ],
      aiOverrides: [{ name: 'OPENAI_API_KEY', affects: ['codex', 'aider', 'opencode'], isSecret: true, masked: 'aZ3…(40)' }],
      pendingRestart: ['NEW_VAR'],
      path: [{ dir: '/usr/bin', exists: true }, { dir: '/usr/bin/', exists: true, duplicate: true }, { dir: '/gone', exists: false }],
    },
    products: { items: [], mcpServers: { claude: ['npx', 'server-x'], codex: [], gemini: ['kavra-deck', 'recallo-server'], quarn: [] } },
    facts: [],
    probes: [
      { name: 'os', durationMs: 3 },
      { name: 'hardware', durationMs: 5, error: 'memory: not readable' },
      { name: 'gpu-nvidia-smi', durationMs: 3500, error: 'timed out', timedOut: true },
    ],
  }
}

let publicAnswer: Record<string, string> = {}

beforeEach(() => {
  lang.value = 'zh'
  publicAnswer = { ip: '203.0.113.7', country: 'CN', region: 'Zhejiang', city: 'Hangzhou', org: 'AS4134' }
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string) => {
    switch (method) {
      case 'GetSystemProfile':
        return profile('2026-01-01T08:00:00+08:00')
      case 'RefreshSystemProfile':
        return profile('2026-01-01T08:05:00+08:00')
      case 'ProbeSystemPublicNetwork':
        return publicAnswer
      default:
        return null
    }
  })
})

describe('System profile page', () => {
  it('shows the sections, the probes and a fresh collection on request', async () => {
    const el = mountPage(SystemProfilePage)
    await until(() => expect(byTestId(el, 'os-product')?.textContent).toContain('Debian GNU/Linux 12'))
    expect(byTestId(el, 'os-codepage')?.textContent).toBe('UTF-8')
    expect(byTestId(el, 'os-timezone')?.textContent).toContain('China Standard Time (UTC+08:00)')
    // Only the terminal programs that are there.
    expect(byTestId(el, 'os-terminals')?.textContent).toContain('Alacritty')
    expect(byTestId(el, 'os-terminals')?.textContent).not.toContain('Windows Terminal')
    expect(byTestId(el, 'os-wsl')).toBeNull()
    expect(byTestId(el, 'hw-cpu')?.textContent).toBe('Intel(R) Xeon(R)')
    expect(byTestId(el, 'hw-disk-system-home')?.textContent).toContain('可用 25.0 GB，共 100.0 GB')
    expect(byTestId(el, 'hw-gpu')?.textContent).toContain('24564 MB')
    expect(byTestId(el, 'hw-gpu')?.textContent).toContain('独立显卡')
    expect(byTestId(el, 'hw-nvidia-smi')?.textContent).toContain('CUDA 12.4')
    expect(byTestId(el, 'power-state')?.textContent).toBe('电池 57%，正在充电')
    expect(byTestId(el, 'net-cost')?.textContent).toContain('按流量计费')
    expect(byTestId(el, 'per-microphones')?.textContent).toContain('ALC892 Analog')
    expect(byTestId(el, 'per-mic-access')?.textContent).toBe('系统未记录')
    expect(byTestId(el, 'probe-gpu-nvidia-smi')?.textContent).toContain('超时')
    expect(byTestId(el, 'probe-hardware')?.textContent).toContain('memory: not readable')
    expect(byTestId(el, 'sysprofile-facts')?.textContent).toContain('暂无标签')
    const before = byTestId(el, 'sysprofile-generated')!.textContent
    byTestId(el, 'sysprofile-refresh')!.click()
    await until(() => expect(byTestId(el, 'sysprofile-generated')!.textContent).not.toBe(before))
    expect(bridge.call).toHaveBeenCalledWith('RefreshSystemProfile')
  })

  it('asks for the public address only when told, and shows a failure as text', async () => {
    const el = mountPage(SystemProfilePage)
    await until(() => expect(byTestId(el, 'sysprofile-public-ip')).not.toBeNull())
    expect(bridge.call).not.toHaveBeenCalledWith('ProbeSystemPublicNetwork')
    byTestId(el, 'sysprofile-public-ip')!.click()
    await until(() => expect(byTestId(el, 'sysprofile-public-address')?.textContent).toBe('203.0.113.7'))
    expect(byTestId(el, 'sysprofile-public-result')?.textContent).toContain('Hangzhou, Zhejiang, CN')
    publicAnswer = { ip: '', country: '', error: '429 Too Many Requests' }
    byTestId(el, 'sysprofile-public-ip')!.click()
    await until(() => expect(byTestId(el, 'sysprofile-public-result')?.textContent).toContain('429 Too Many Requests'))
  })

  it('shows the network and the environment with secrets masked', async () => {
    const el = mountPage(SystemProfilePage)
    await until(() => expect(byTestId(el, 'sysprofile-network')).not.toBeNull())
    expect(byTestId(el, 'net-system-proxy')?.textContent).toContain('http=127.0.0.1:7890')
    expect(byTestId(el, 'net-system-proxy')?.textContent).toContain('不走代理：localhost')
    expect(byTestId(el, 'net-env-proxy-HTTPS_PROXY')?.textContent).toContain('http://u:***@127.0.0.1:7890')
    expect(byTestId(el, 'net-candidates')?.textContent).toContain('http://127.0.0.1:7890')
    expect(byTestId(el, 'net-adapter-eth0')?.textContent).toContain('默认网关')
    expect(byTestId(el, 'net-ipv6')?.textContent).toContain('已启用')
    expect(byTestId(el, 'net-mirror-0')?.textContent).toContain('国内镜像')
    expect(byTestId(el, 'net-mirror-1')?.textContent).not.toContain('国内镜像')
    expect(byTestId(el, 'net-mirror-1')?.textContent).toContain('GOPROXY')

    const key = byTestId(el, 'env-var-OPENAI_API_KEY')!
    expect(key.textContent).toContain('aZ3…(40)')
    expect(key.textContent).toContain('密钥')
    expect(key.textContent).toContain('用户')
    expect(byTestId(el, 'env-ai-OPENAI_API_KEY')?.textContent).toContain('codex')
    expect(byTestId(el, 'env-pending')?.textContent).toContain('NEW_VAR')
    expect(byTestId(el, 'env-var-USER')?.textContent).toContain('个人信息')
    expect(byTestId(el, 'env-path-1')?.textContent).toContain('重复')
    expect(byTestId(el, 'env-path-2')?.textContent).toContain('不存在')
    expect(byTestId(el, 'env-path-0')?.textContent).not.toMatch(/重复|不存在/)
    expect(byTestId(el, 'env-path-summary')?.textContent).toContain('1 个目录不存在，1 个重复')

    // The filter keeps the rows whose name or kind matches.
    const input = byTestId(el, 'env-filter')!.querySelector('input')!
    input.value = 'gopath'
    input.dispatchEvent(new Event('input'))
    await until(() => expect(byTestId(el, 'env-var-OPENAI_API_KEY')).toBeNull())
    expect(byTestId(el, 'env-var-GOPATH')).not.toBeNull()
  })

  it('shows the developer tools by kind and the MCP servers per coding tool', async () => {
    const el = mountPage(SystemProfilePage)
    await until(() => expect(byTestId(el, 'sysprofile-devenv')).not.toBeNull())
    const node = byTestId(el, 'dev-tool-node')!
    expect(node.textContent).toContain('20.11.0')
    expect(byTestId(node, 'dev-tool-path')?.textContent).toBe('/a/node')
    expect(byTestId(node, 'dev-tool-shadowed')?.textContent).toContain('/b/node')
    expect(node.textContent).toContain('有多份副本')
    expect(byTestId(el, 'dev-missing-runtime')?.textContent).toContain('Deno')
    expect(byTestId(el, 'dev-tool-deno')).toBeNull()
    expect(byTestId(el, 'dev-tool-docker')?.textContent).toContain('引擎未运行')
    expect(byTestId(el, 'dev-tool-cursor')?.textContent).toContain('/usr/bin/cursor')
    expect(byTestId(el, 'dev-tools-editor')).not.toBeNull()
    expect(byTestId(el, 'dev-git')?.textContent).toContain('已设置用户名和邮箱：是')
    expect(byTestId(el, 'dev-java')?.textContent).toContain('目录里没有 java')
    expect(byTestId(el, 'dev-node')?.textContent).toContain('fnm')
    expect(byTestId(el, 'dev-python')?.textContent).toContain('pypi.tuna.tsinghua.edu.cn')
    expect(byTestId(el, 'mcp-claude')?.textContent).toContain('server-x')
    expect(byTestId(el, 'mcp-gemini')?.textContent).toContain('recallo-server')
    expect(byTestId(el, 'mcp-codex')?.textContent).toContain('没有配置 MCP 服务')
    expect(byTestId(el, 'products-none')).not.toBeNull()
  })

  it('speaks English when the page does', async () => {
    lang.value = 'en'
    const el = mountPage(SystemProfilePage)
    await until(() => expect(byTestId(el, 'power-state')?.textContent).toBe('Battery 57%, charging'))
    expect(byTestId(el, 'net-cost')?.textContent).toContain('Metered (data plan)')
    expect(byTestId(el, 'hw-disk-system-home')?.textContent).toContain('25.0 GB free of 100.0 GB')
    expect(byTestId(el, 'net-mirror-0')?.textContent).toContain('China mirror')
    expect(byTestId(el, 'env-var-OPENAI_API_KEY')?.textContent).toContain('Secret')
  })
})
