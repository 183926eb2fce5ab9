import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, typeInto, until } from './testing'
import WSLPage from './WSLPage.vue'

const tool = (id: string, path = '', version = '') => ({ id, path, version })
const ubuntu = {
  name: 'Ubuntu', default: true, running: true, state: 'Running', version: 2, probed: true,
  home: '/home/dev', shell: '/usr/bin/zsh',
  tools: [tool('claude', '/home/dev/.local/bin/claude', '2.1.0 (Claude Code)'), tool('codex')],
  hostAddress: '127.0.0.1', gatewayUrl: 'http://127.0.0.1:19090', reachable: 'unreachable', reachDetail: 'connect-failed',
  reachHint: 'gateway-down', transcriptRoots: ['\\\\wsl$\\Ubuntu\\home\\dev\\.claude\\projects'], error: '',
}
const debian = {
  name: 'Debian', default: false, running: false, state: 'Stopped', version: 2, probed: false, home: '', shell: '',
  tools: [], hostAddress: '', gatewayUrl: '', reachable: '', reachDetail: '', reachHint: '', transcriptRoots: [], error: '',
}
const overview = {
  supported: true, installed: true, distros: [ubuntu, debian], networkMode: 'mirrored', gatewayRunning: false,
  gatewayPort: 19090, transcriptDistros: 1, windowsBuild: 0, mirroredSupported: true, checkedAt: '2026-01-02T03:04:05Z', error: '',
}
const token = 'sk-deck-secret-claude'
const recipe = (installed: boolean) => ({
  distro: 'Ubuntu',
  vars: [
    { name: 'ANTHROPIC_BASE_URL', value: 'http://127.0.0.1:19090', secret: false },
    { name: 'ANTHROPIC_AUTH_TOKEN', value: token, secret: true },
  ],
  lines: [],
  block: `# >>> kavra-deck:wsl-gateway >>>\nexport ANTHROPIC_AUTH_TOKEN='${token}'\n# <<< kavra-deck:wsl-gateway <<<`,
  gatewayUrl: 'http://127.0.0.1:19090', reachable: 'unreachable', reachHint: 'gateway-down', networkMode: 'mirrored',
  profilePath: '/home/dev/.profile', installed, upToDate: installed, shell: '/usr/bin/zsh', shellNote: 'zsh',
})

let calls: Array<[string, ...unknown[]]>
let installed: boolean
let applyError: string

beforeEach(() => {
  lang.value = 'zh'
  calls = []
  installed = false
  applyError = ''
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, ...args])
    switch (method) {
      case 'WSLOverview':
        return structuredClone(overview)
      case 'WSLProbeDistro':
        if (args[0] === 'Debian') return { ...ubuntu, name: 'Debian', default: false, tools: [], reachHint: '', transcriptRoots: [] }
        throw new Error('not-found: 没有名为 X 的发行版,刷新后再试')
      case 'WSLGatewayRecipe':
        return recipe(installed)
      case 'WSLGatewayApply':
        if (applyError) throw new Error(applyError)
        installed = true
        return { distro: 'Ubuntu', profilePath: '/home/dev/.profile', backupPath: '/home/dev/.profile.kavra-deck.bak.20260102-030405', changed: true }
      case 'WSLGatewayRemove':
        installed = false
        return { distro: 'Ubuntu', profilePath: '/home/dev/.profile', backupPath: '/home/dev/.profile.kavra-deck.bak.20260102-030406', changed: true }
      case 'WSLLaunchTool':
        return null
      default:
        return null
    }
  })
})

const distro = (el: HTMLElement, name: string) => el.querySelector<HTMLElement>(`[data-distro="${name}"]`)!

describe('WSL page', () => {
  it('shows the distributions, the tools and the hint in plain words, and probes a stopped one', async () => {
    const el = mountPage(WSLPage)
    await until(() => expect(el.querySelectorAll('[data-testid="wsl-distro"]')).toHaveLength(2))
    expect(byTestId(el, 'wsl-network')!.textContent).toBe('mirrored')
    expect(byTestId(el, 'wsl-gateway')!.textContent).toContain('19090')
    const u = distro(el, 'Ubuntu')
    expect(byTestId(u, 'wsl-distro-default')).not.toBeNull()
    expect(byTestId(u, 'wsl-home')!.textContent).toBe('/home/dev')
    expect(byTestId(u, 'wsl-tool-version')!.textContent).toBe('2.1.0 (Claude Code)')
    expect(byTestId(u, 'wsl-missing-tools')!.textContent).toContain('codex')
    expect(byTestId(u, 'wsl-hint')!.textContent).toContain('本机网关没有运行')
    expect(byTestId(u, 'wsl-root')!.textContent).toContain('.claude')

    const d = distro(el, 'Debian')
    expect(byTestId(d, 'wsl-not-probed')).not.toBeNull()
    byTestId(d, 'wsl-probe')!.click()
    await until(() => expect(byTestId(distro(el, 'Debian'), 'wsl-probed')).not.toBeNull())
    expect(calls).toContainEqual(['WSLProbeDistro', 'Debian'])

    lang.value = 'en'
    await until(() => expect(byTestId(distro(el, 'Ubuntu'), 'wsl-hint')!.textContent).toContain('The local gateway is not running'))
  })

  it('opens a tool in a folder and says so', async () => {
    const el = mountPage(WSLPage)
    await until(() => expect(byTestId(el, 'wsl-open')).not.toBeNull())
    typeInto(distro(el, 'Ubuntu'), 'wsl-folder', ' \\\\wsl$\\Ubuntu\\home\\dev\\src ')
    byTestId(el, 'wsl-open')!.click()
    await until(() => expect(byTestId(el, 'wsl-launch-note')).not.toBeNull())
    expect(calls).toContainEqual(['WSLLaunchTool', 'Ubuntu', 'claude', '\\\\wsl$\\Ubuntu\\home\\dev\\src'])
  })

  it('shows the recipe with the tokens masked, applies it with the backup and removes it', async () => {
    const el = mountPage(WSLPage)
    await until(() => expect(byTestId(el, 'wsl-recipe-open')).not.toBeNull())
    byTestId(el, 'wsl-recipe-open')!.click()
    await until(() => expect(byTestId(el, 'wsl-recipe')).not.toBeNull())
    expect(el.textContent).not.toContain(token)
    expect(byTestId(el, 'wsl-block')!.textContent).toContain('sk-d••••••')
    expect(byTestId(el, 'wsl-shell-note')!.textContent).toContain('~/.zprofile')
    byTestId(el, 'wsl-reveal')!.click()
    await until(() => expect(byTestId(el, 'wsl-block')!.textContent).toContain(token))
    byTestId(el, 'wsl-reveal')!.click()

    byTestId(el, 'wsl-apply')!.click()
    await until(() => expect(byTestId(el, 'wsl-backup')).not.toBeNull())
    expect(byTestId(el, 'wsl-backup')!.textContent).toBe('/home/dev/.profile.kavra-deck.bak.20260102-030405')
    await until(() => expect(byTestId(el, 'wsl-recipe-uptodate')).not.toBeNull())

    byTestId(el, 'wsl-remove')!.click()
    await until(() => expect(byTestId(el, 'wsl-recipe-installed')!.textContent).toContain('未写入'))
    expect(calls.map((c) => c[0])).toContain('WSLGatewayRemove')
  })

  it('shows a conflict as it comes', async () => {
    applyError = 'conflict: ~/.profile 在预览之后被改动过,请重新打开接入方法再写入'
    const el = mountPage(WSLPage)
    await until(() => expect(byTestId(el, 'wsl-recipe-open')).not.toBeNull())
    byTestId(el, 'wsl-recipe-open')!.click()
    await until(() => expect(byTestId(el, 'wsl-apply')).not.toBeNull())
    byTestId(el, 'wsl-apply')!.click()
    await until(() => expect(byTestId(el, 'wsl-recipe-error')!.textContent).toContain(applyError))
  })

  it('says WSL is not available off Windows', async () => {
    bridge.call.mockImplementation(async () => ({
      supported: false, installed: false, distros: [], networkMode: '', gatewayRunning: false, gatewayPort: 19090,
      transcriptDistros: 0, windowsBuild: 0, mirroredSupported: true, checkedAt: '', error: 'unsupported: WSL 只在 Windows 上可用',
    }))
    const el = mountPage(WSLPage)
    await until(() => expect(byTestId(el, 'wsl-unsupported')).not.toBeNull())
    expect(byTestId(el, 'wsl-unsupported')!.textContent).toContain('只在 Windows 上可用')
    expect(el.querySelectorAll('[data-testid="wsl-distro"]')).toHaveLength(0)
  })
})
