import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, clickConfirmed, mountPage, typeInto, until } from './testing'
import PluginsPage from './PluginsPage.vue'
import { lang } from '../i18n'

type Enabled = { user: boolean | null; project: boolean | null; local: boolean | null }
let enabled: Enabled
let projectDir = ''
let answers: Record<string, unknown> = {}
const calls: Array<[string, unknown[]]> = []

const plugin = () => ({
  id: 'demo@local', name: 'demo', marketplace: 'local', version: '1.0.0', scope: 'user', installPath: '/h/cache/demo',
  installs: [], manifest: { found: true, name: 'demo', description: 'Demo plugin' },
  components: { skills: 0, commands: 1, agents: 0, hookHandlers: 0, outputStyles: 0 },
  enabledBy: { ...enabled, effective: enabled.user !== false, effectiveSource: 'user', defaultEnabled: true, overridden: false },
  health: [{ code: 'not-cached', severity: 'error', message: '插件缓存不见了' }],
  dataDir: '/h/data/demo-local', dataDirExists: false, marketplaceKnown: true, updateAvailable: false,
})

const report = () => ({
  scannedAt: '2026-01-02T03:04:05Z', pluginRoot: '/h/.claude/plugins', pluginRootExists: true, projectDir,
  marketplaces: [{
    name: 'local', source: { type: 'directory', path: '/m', display: '/m' }, autoUpdateEffective: false, onDisk: true,
    inline: false, official: false, pluginCount: 2, installedCount: 1,
    catalog: [
      { name: 'demo', id: 'demo@local', sourceType: 'relative', source: './demo', installed: true },
      { name: 'other', id: 'other@local', sourceType: 'relative', source: './other', installed: false, description: 'Another' },
    ],
  }],
  installed: [plugin()], declaredOnly: [], settings: [], official: [],
  stats: { marketplaces: 1, installed: 1, enabled: 1, problems: 1, updatable: 0 },
  docs: {},
})

const ok = (op: string, extra: Record<string, unknown> = {}) => ({ success: true, code: 'ok', op, message: '完成', exitCode: 0, durationMs: 3, ...extra })

beforeEach(() => {
  lang.value = 'zh'
  enabled = { user: true, project: null, local: null }
  projectDir = ''
  answers = {}
  calls.length = 0
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, args])
    if (method in answers) return answers[method]
    switch (method) {
      case 'PluginsInventory':
        projectDir = String(args[0])
        return report()
      case 'PluginsSetEnabled': {
        const scope = args[1] as keyof Enabled
        enabled[scope] = Boolean(args[2])
        return ok(args[2] ? 'enable' : 'disable', {
          method: 'settings', fallback: 'no-scope-flag', backupId: '20260102T030405-0a1b2c3d',
          change: { scope, path: '/h/.claude/settings.json', key: 'enabledPlugins', pluginId: args[0], before: true, after: args[2], created: false },
          message: '命令行工具不支持按作用域启停,已直接改写设置文件(改前已备份,可撤销)',
        })
      }
      case 'PluginsRestore':
        enabled.user = true
        return ok('restore', { method: 'settings', message: '已还原到改动前' })
      default:
        return ok(method)
    }
  })
})

const switchOf = (el: HTMLElement, scope: string) => byTestId(el, `plugin-enable-${scope}-demo@local`)!
const checked = (sw: HTMLElement) => sw.classList.contains('n-switch--active')

describe('plugins page', () => {
  it('lists the installed plugin, switches it off for the user scope and undoes that', async () => {
    const el = mountPage(PluginsPage)
    await until(() => expect(byTestId(el, 'plugin-demo@local')?.textContent).toContain('Demo plugin'))
    expect(byTestId(el, 'plugin-health-demo@local')?.textContent).toContain('插件缓存不见了')
    expect(byTestId(el, 'plugin-components-demo@local')?.textContent).toBe('命令 1')
    expect(checked(switchOf(el, 'user'))).toBe(true)
    // Project scopes wait for a project folder.
    expect(switchOf(el, 'project').classList.contains('n-switch--disabled')).toBe(true)

    switchOf(el, 'user').click()
    await until(() => expect(byTestId(el, 'plugins-restore')).not.toBeNull())
    expect(calls).toContainEqual(['PluginsSetEnabled', ['demo@local', 'user', false]])
    expect(byTestId(el, 'plugins-result-fallback')?.textContent).toContain('/h/.claude/settings.json')
    await until(() => expect(checked(switchOf(el, 'user'))).toBe(false))

    byTestId(el, 'plugins-restore')!.click()
    await until(() => expect(byTestId(el, 'plugins-restore-result')?.textContent).toContain('已还原到改动前'))
    expect(calls).toContainEqual(['PluginsRestore', ['20260102T030405-0a1b2c3d']])
    await until(() => expect(checked(switchOf(el, 'user'))).toBe(true))
  })

  it('opens a project, and project scopes can then be switched', async () => {
    const el = mountPage(PluginsPage)
    await until(() => expect(byTestId(el, 'plugin-demo@local')).not.toBeNull())
    typeInto(el, 'plugins-project-dir', '/work/app')
    byTestId(el, 'plugins-project-use')!.click()
    await until(() => expect(calls).toContainEqual(['PluginsInventory', ['/work/app', false]]))
    await until(() => expect(switchOf(el, 'project').classList.contains('n-switch--disabled')).toBe(false))
    switchOf(el, 'project').click()
    await until(() => expect(calls).toContainEqual(['PluginsSetEnabled', ['demo@local', 'project', true]]))
  })

  it('gives the command to paste into a terminal when the agent wants one', async () => {
    answers.PluginsInstall = {
      success: false, code: 'needs-terminal', nextStep: 'open-terminal', op: 'install', method: 'cli',
      message: '这个插件的安装要先在终端里确认它要运行的命令;复制命令到终端里执行,看清命令后按 y 接受即可:Not a TTY',
      command: 'claude plugin install other@local --scope user --json', terminalCommand: 'claude plugin install other@local --scope user',
      exitCode: 1, durationMs: 20, reason: 'needs-terminal', reasonParams: { detail: 'Not a TTY' },
    }
    const el = mountPage(PluginsPage)
    await until(() => expect(byTestId(el, 'catalog-install-other@local')).not.toBeNull())
    byTestId(el, 'catalog-install-other@local')!.click()
    await until(() => expect(byTestId(el, 'plugins-terminal-command')?.textContent).toBe('claude plugin install other@local --scope user'))
    expect(calls).toContainEqual(['PluginsInstall', ['other@local', 'user']])
    expect(byTestId(el, 'plugins-result-code')?.textContent).toBe('需要在终端里确认')
    expect(byTestId(el, 'plugins-result-next')?.textContent).toContain('复制下面的命令到终端里运行')
    expect(byTestId(el, 'plugins-restore')).toBeNull()
  })

  it('adds and removes a marketplace and uninstalls after asking', async () => {
    const el = mountPage(PluginsPage)
    await until(() => expect(byTestId(el, 'plugin-demo@local')).not.toBeNull())
    typeInto(el, 'market-source', ' /tmp/market ')
    await until(() => expect(byTestId(el, 'market-add')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'market-add')!.click()
    await until(() => expect(calls).toContainEqual(['PluginsMarketplaceAdd', ['/tmp/market']]))
    const idle = (id: string) => until(() => expect(byTestId(el, id)?.hasAttribute('disabled')).toBe(false))
    await idle('market-remove-local')
    await clickConfirmed(el, 'market-remove-local')
    await until(() => expect(calls).toContainEqual(['PluginsMarketplaceRemove', ['local']]))
    await idle('plugin-uninstall-demo@local')
    await clickConfirmed(el, 'plugin-uninstall-demo@local')
    await until(() => expect(calls).toContainEqual(['PluginsUninstall', ['demo@local', false]]))
    expect(calls.filter(([m]) => m === 'PluginsInventory').length).toBeGreaterThanOrEqual(4)
  })

  it('shows validate output without reading the inventory again', async () => {
    answers.PluginsValidate = ok('validate', { stdout: '✔ Validation passed', command: 'claude plugin validate /p' })
    const el = mountPage(PluginsPage)
    await until(() => expect(byTestId(el, 'plugin-demo@local')).not.toBeNull())
    const reads = calls.filter(([m]) => m === 'PluginsInventory').length
    typeInto(el, 'validate-path', '/p')
    await until(() => expect(byTestId(el, 'validate-run')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'validate-run')!.click()
    await until(() => expect(byTestId(el, 'plugins-result-command')?.textContent).toContain('claude plugin validate /p'))
    expect(byTestId(el, 'plugins-result-stdout')?.textContent).toBe('✔ Validation passed')
    expect(calls.filter(([m]) => m === 'PluginsInventory').length).toBe(reads)
  })

  it('offers the remedy a finding names, and the vendor\'s marketplaces to add', async () => {
    const base = report()
    answers.PluginsInventory = {
      ...base,
      installed: [{ ...plugin(), health: [{ code: 'not-cached', severity: 'error', message: '插件缓存不见了', fix: 'reinstall', target: 'demo@local' }] }],
      marketplaces: [{ ...base.marketplaces[0], health: [{ code: 'catalog-missing', severity: 'error', message: '市场目录读不出来', fix: 'update-marketplace', target: 'local' }] }],
      official: [
        { name: 'claude-plugins-official', repo: 'anthropics/claude-plugins-official', kind: 'official', docUrl: 'https://docs.example/o', added: true },
        { name: '', repo: 'anthropics/skills', kind: 'topic', docUrl: 'https://docs.example/o', added: false },
      ],
      docs: { loading: 'https://docs.example/l', manifest: '', marketplace: '', cli: '', settings: '', official: '', troubleshooting: '' },
    }
    const el = mountPage(PluginsPage)
    await until(() => expect(byTestId(el, 'fix-demo@local-not-cached')).not.toBeNull())
    expect(byTestId(el, 'fix-demo@local-not-cached')?.textContent).toContain('重新安装')
    byTestId(el, 'fix-demo@local-not-cached')!.click()
    await until(() => expect(calls).toContainEqual(['PluginsInstall', ['demo@local', 'user']]))
    await until(() => expect(byTestId(el, 'fix-local-catalog-missing')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'fix-local-catalog-missing')!.click()
    await until(() => expect(calls).toContainEqual(['PluginsMarketplaceUpdate', ['local']]))

    expect(byTestId(el, 'official-anthropics/claude-plugins-official')?.textContent).toContain('已添加')
    expect(byTestId(el, 'official-add-anthropics/claude-plugins-official')).toBeNull()
    await until(() => expect(byTestId(el, 'official-add-anthropics/skills')?.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'official-add-anthropics/skills')!.click()
    await until(() => expect(calls).toContainEqual(['PluginsMarketplaceAdd', ['anthropics/skills']]))
    expect(byTestId(el, 'plugins-docs')?.querySelector('a')?.getAttribute('href')).toBe('https://docs.example/l')
  })

  it('speaks English in English: fixed answers and findings get their twins, the agent\'s words pass', async () => {
    lang.value = 'en'
    const el = mountPage(PluginsPage)
    await until(() => expect(byTestId(el, 'plugin-health-demo@local')?.textContent).toContain('The folder the install record names is gone'))
    expect(byTestId(el, 'plugin-components-demo@local')?.textContent).toBe('Commands 1')
    switchOf(el, 'user').click()
    await until(() => expect(byTestId(el, 'plugins-result-message')?.textContent).toContain('The settings file was written directly'))
    expect(byTestId(el, 'plugins-result-code')?.textContent).toBe('Done')
    expect(el.textContent).not.toMatch(/[\u3400-\u9fff]/)

    answers.PluginsUpdate = ok('update', { message: 'Successfully updated plugin: demo', command: 'claude plugin update demo@local --json' })
    byTestId(el, 'plugin-update-demo@local')!.click()
    await until(() => expect(byTestId(el, 'plugins-result-message')?.textContent).toContain('Successfully updated plugin: demo'))
  })
})
