// The remedy a health finding names (its `fix`), as the action the page offers next to it: which
// method to call with which arguments. A finding whose remedy cannot be done from here (a
// marketplace known only by name, a project scope with no project open) offers none.
import type { PluginHealthIssue, PluginInstalled, PluginsReport } from '../../bridge'
import type { Text } from '../../i18n'

export type Scope = 'user' | 'project' | 'local'

export type Remedy =
  | { label: Text; method: 'PluginsInstall'; args: [string, Scope]; reload: true }
  | { label: Text; method: 'PluginsUpdate'; args: [string]; reload: true }
  | { label: Text; method: 'PluginsSetEnabled'; args: [string, Scope, boolean]; reload: true }
  | { label: Text; method: 'PluginsMarketplaceAdd'; args: [string]; reload: true }
  | { label: Text; method: 'PluginsMarketplaceUpdate'; args: [string]; reload: true }
  | { label: Text; method: 'PluginsValidate'; args: [string]; reload: false }

const isScope = (s: string | undefined): s is Scope => s === 'user' || s === 'project' || s === 'local'

// plugin: the installed plugin the finding is about; none for a marketplace's finding.
// installScope: the scope the page installs into.
export function remedyFor(h: PluginHealthIssue, report: PluginsReport, installScope: Scope, plugin?: PluginInstalled): Remedy | null {
  const target = h.target ?? ''
  const hasProject = Boolean(report.projectDir)
  const usable = (s: Scope) => s === 'user' || hasProject
  switch (h.fix) {
    case 'reinstall': {
      if (!target) return null
      const scope = isScope(plugin?.scope) && usable(plugin.scope) ? plugin.scope : installScope
      return { label: { zh: '重新安装', en: 'Reinstall' }, method: 'PluginsInstall', args: [target, scope], reload: true }
    }
    case 'update':
      return target ? { label: { zh: '更新', en: 'Update' }, method: 'PluginsUpdate', args: [target], reload: true } : null
    case 'set-local':
      if (!target || !hasProject) return null
      return { label: { zh: '在本机项目级停用', en: 'Disable for this project here' }, method: 'PluginsSetEnabled', args: [target, 'local', false], reload: true }
    case 'install':
      return target ? { label: { zh: '安装它', en: 'Install it' }, method: 'PluginsInstall', args: [target, installScope], reload: true } : null
    case 'enable': {
      if (!target) return null
      // Turned on where it was turned off, so the scope that decided changes.
      const dep = report.installed.find((p) => p.id === target)
      const from = dep?.enabledBy.effectiveSource
      const scope: Scope = isScope(from) && usable(from) ? from : 'user'
      return { label: { zh: '启用它', en: 'Enable it' }, method: 'PluginsSetEnabled', args: [target, scope, true], reload: true }
    }
    case 'add-marketplace': {
      // A marketplace's own finding names its source; a plugin's names the marketplace, which
      // can be added only when it is one of the vendor's.
      const source = plugin ? report.official.find((o) => o.name !== '' && o.name === target)?.repo : target
      return source ? { label: { zh: '添加这个市场', en: 'Add this marketplace' }, method: 'PluginsMarketplaceAdd', args: [source], reload: true } : null
    }
    case 'update-marketplace':
      return target ? { label: { zh: '更新市场', en: 'Update the marketplace' }, method: 'PluginsMarketplaceUpdate', args: [target], reload: true } : null
    case 'validate':
      return plugin?.installPath ? { label: { zh: '校验', en: 'Validate' }, method: 'PluginsValidate', args: [plugin.installPath], reload: false } : null
    default:
      return null
  }
}
