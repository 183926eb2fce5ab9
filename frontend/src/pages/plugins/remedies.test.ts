import { describe, expect, it } from 'vitest'
import type { PluginHealthIssue, PluginInstalled, PluginsReport } from '../../bridge'
import { remedyFor } from './remedies'

const installed = (id: string, scope: string, effectiveSource = 'user'): PluginInstalled => ({
  id, name: id.split('@')[0]!, marketplace: id.split('@')[1] ?? '', version: '1.0.0', scope, installPath: `/cache/${id}`,
  installs: [], manifest: { found: true, name: id }, components: { skills: 0, commands: 0, agents: 0, hookHandlers: 0, outputStyles: 0 },
  enabledBy: { user: null, project: null, local: null, effective: false, effectiveSource, defaultEnabled: true, overridden: false },
  health: [], dataDir: '', dataDirExists: false, marketplaceKnown: true, updateAvailable: false,
})

const report = (projectDir?: string): PluginsReport => ({
  scannedAt: '', pluginRoot: '/root', pluginRootExists: true, projectDir, marketplaces: [],
  installed: [installed('dep@m', 'user', 'project'), installed('plain@m', 'user', 'default')], declaredOnly: [], settings: [],
  official: [
    { name: 'claude-plugins-official', repo: 'anthropics/claude-plugins-official', kind: 'official', docUrl: '', added: false },
    { name: '', repo: 'anthropics/skills', kind: 'topic', docUrl: '', added: false },
  ],
  stats: { marketplaces: 0, installed: 0, enabled: 0, problems: 0, updatable: 0 },
  docs: { loading: '', manifest: '', marketplace: '', cli: '', settings: '', official: '', troubleshooting: '' },
})

const finding = (fix: string, target?: string): PluginHealthIssue => ({ code: 'x', severity: 'warn', message: 'm', fix, target })

describe('remedies of findings', () => {
  const local = installed('demo@m', 'local')
  const user = installed('demo@m', 'user')
  const cases: Array<[string, PluginHealthIssue, PluginsReport, PluginInstalled | undefined, [string, unknown[]] | null]> = [
    ['reinstall at the recorded scope', finding('reinstall', 'demo@m'), report('/p'), local, ['PluginsInstall', ['demo@m', 'local']]],
    ['reinstall of a project install with no project open: the page scope', finding('reinstall', 'demo@m'), report(), local, ['PluginsInstall', ['demo@m', 'user']]],
    ['update', finding('update', 'demo@m'), report(), user, ['PluginsUpdate', ['demo@m']]],
    ['disable for the local project', finding('set-local', 'demo@m'), report('/p'), user, ['PluginsSetEnabled', ['demo@m', 'local', false]]],
    ['no local project to disable it in', finding('set-local', 'demo@m'), report(), user, null],
    ['install a missing dependency', finding('install', 'need@m'), report(), user, ['PluginsInstall', ['need@m', 'user']]],
    ['enable a dependency where it was turned off', finding('enable', 'dep@m'), report('/p'), user, ['PluginsSetEnabled', ['dep@m', 'project', true]]],
    ['enable a dependency off by default: the user scope', finding('enable', 'plain@m'), report('/p'), user, ['PluginsSetEnabled', ['plain@m', 'user', true]]],
    ['enable in a project scope with no project open: the user scope', finding('enable', 'dep@m'), report(), user, ['PluginsSetEnabled', ['dep@m', 'user', true]]],
    ['a declared marketplace added from its source', finding('add-marketplace', 'acme/tools#stable'), report(), undefined, ['PluginsMarketplaceAdd', ['acme/tools#stable']]],
    ['a missing official marketplace added from its repo', finding('add-marketplace', 'claude-plugins-official'), report(), user, ['PluginsMarketplaceAdd', ['anthropics/claude-plugins-official']]],
    ['a missing marketplace known only by name', finding('add-marketplace', 'acme'), report(), user, null],
    ['update a marketplace', finding('update-marketplace', 'acme'), report(), undefined, ['PluginsMarketplaceUpdate', ['acme']]],
    ['validate the plugin folder', finding('validate'), report(), user, ['PluginsValidate', ['/cache/demo@m']]],
    ['a fix with nothing to act on', finding('update'), report(), user, null],
    ['no fix', finding(''), report(), user, null],
  ]
  for (const [name, h, r, p, want] of cases) {
    it(name, () => {
      const got = remedyFor(h, r, 'user', p)
      expect(got && [got.method, got.args]).toEqual(want)
    })
  }

  it('reads the inventory again after everything but a validate', () => {
    expect(remedyFor(finding('validate'), report(), 'user', user)?.reload).toBe(false)
    expect(remedyFor(finding('update', 'demo@m'), report(), 'user', user)?.reload).toBe(true)
  })
})
