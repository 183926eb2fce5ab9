// English twins of what the plugin manager writes in Chinese only: the fixed texts of an action's
// answer (by its code and reason) and the health findings (by their code). The agent's own words
// are shown as they came in either language.
import type { PluginHealthIssue, PluginOpResult } from '../../bridge'
import { inPageLang } from '../common/text'

const health: Record<string, string> = {
  'hooks-invalid': 'The hooks file is not valid JSON: none of its hooks take effect',
  'mcp-invalid': 'The MCP server file is not valid JSON',
  'lsp-invalid': 'The LSP server file is not valid JSON',
  'path-escape': 'A path of the manifest leads out of the plugin folder',
  'path-invalid': 'A path of the manifest must start with ./ or validation fails',
  'path-missing': 'A path of the manifest does not exist',
  'manifest-invalid': 'The plugin manifest cannot be read, so the plugin does not load',
  'not-cached': 'The folder the install record names is gone (cache cleared?): the plugin does not load',
  'version-mismatch': 'The installed version differs from the name of its cache folder',
  'disabled-but-loads': 'Disabled for the user but enabled by the project, so it still loads; disable it for the local project instead',
  'dependency-missing': 'A plugin it depends on is not installed',
  'dependency-disabled': 'A plugin it depends on is disabled',
  'marketplace-missing': 'Its marketplace is no longer in the list, so it cannot be updated',
  'catalog-missing': 'The marketplace folder is missing',
  'catalog-invalid': 'The marketplace catalogue cannot be read',
  'not-fetched': 'Declared in the settings but not downloaded yet',
}

// A finding in the page's language; its target (a plugin id or a marketplace) said alongside.
export function healthText(h: PluginHealthIssue): string {
  return inPageLang(h.message) || health[h.code] || 'A problem was found'
}

function englishAnswer(r: PluginOpResult): string {
  const p = r.reasonParams ?? {}
  switch (r.code) {
    case 'ok':
      if (r.fallback) return 'The settings file was written directly (backed up first, can be undone)'
      if (r.op === 'restore') return 'Restored to how it was before the change'
      if (r.op === 'details') return 'Components and context cost read: see the output below'
      return 'Done'
    case 'already':
      return r.op === 'restore' ? 'This change was already undone' : 'Already in that state'
    case 'invalid':
      if (r.nextStep === 'choose-project') return 'Project and local scopes need a project folder first'
      return 'Refused before anything ran: the value given cannot be used'
    case 'not-installed':
      return 'Claude Code was not found on this computer'
    case 'unsupported':
      if (r.reason === 'no-flag') return `The installed Claude Code has no ${p.flag ?? ''} option`
      return `The installed Claude Code has no “${p.path ?? ''}” command`
    case 'timeout':
      return `The command ran past ${p.timeout ?? 'its limit'} and was stopped with the processes it started; on a slow network wait a moment, refresh to see the result, then decide whether to try again`
    case 'needs-terminal':
      return 'Claude Code wants the command it will run confirmed in a terminal: paste the command below into one, read it, then answer y'
    case 'not-found':
      return 'This backup is gone; it may have been cleaned up'
    case 'conflict':
      return 'The settings file changed again since, so it was not restored, to keep the later edits'
    default:
      return r.reason === 'spawn-failed' ? 'Claude Code could not be run' : 'The action failed'
  }
}

// An action's answer as the page shows it: the agent's words pass in either language, fixed
// Chinese texts get their English twin.
export function answerText(r: PluginOpResult): string {
  return inPageLang(r.message) || englishAnswer(r)
}
