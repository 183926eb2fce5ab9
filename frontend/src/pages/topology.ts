// What the topology page derives from GetTopologySnapshot: the columns the graph is drawn in
// (left to right: tools, gateway, proxy and sign-in, hub and relays, providers), the page of this
// build that shows a node, and what a node's fix action does here.
import type { TopologyNode, TopologySnapshot } from '../bridge'
import type { Text } from '../i18n'

export const columnKinds: string[][] = [['tool'], ['gateway'], ['proxy', 'auth'], ['hub', 'relay', 'mcp'], ['provider']]

// The nodes of each column, in the snapshot's (render) order.
export function columns(s: TopologySnapshot): TopologyNode[][] {
  return columnKinds.map((kinds) => s.nodes.filter((n) => kinds.includes(n.kind)))
}

// The navigation key of the page that shows a node, or '' when this build has none.
export function navTarget(n: TopologyNode): string {
  switch (n.navPage) {
    case 'tools':
      return 'tools'
    case 'gateway':
      return n.navSubTab === 'relay' ? 'channels' : 'gateway'
    case 'settings':
      return 'network'
    case 'account':
      return 'account'
    case 'system':
      return 'system'
    default:
      return ''
  }
}

// One fix action as this page carries it out: the back-end calls and the button's words.
export type Fix =
  | { kind: 'call'; method: 'InstallTool' | 'UpdateTool' | 'AutoFixToolConfig'; tool: string; label: Text }
  | { kind: 'start-gateway'; label: Text }
  | { kind: 'reset-relay'; label: Text }
  | { kind: 'login'; label: Text }

export function fixFor(action: string | undefined): Fix | null {
  if (!action) return null
  const tool = (prefix: string) => (action.startsWith(prefix) ? action.slice(prefix.length) : '')
  if (tool('install-tool:')) return { kind: 'call', method: 'InstallTool', tool: tool('install-tool:'), label: { zh: '安装', en: 'Install' } }
  if (tool('update-tool:')) return { kind: 'call', method: 'UpdateTool', tool: tool('update-tool:'), label: { zh: '更新', en: 'Update' } }
  if (tool('fix-tool:')) return { kind: 'call', method: 'AutoFixToolConfig', tool: tool('fix-tool:'), label: { zh: '修复配置', en: 'Repair' } }
  if (action === 'start-gateway') return { kind: 'start-gateway', label: { zh: '启动', en: 'Start' } }
  if (action === 'reset-relay') return { kind: 'reset-relay', label: { zh: '重置熔断', en: 'Reset circuits' } }
  if (action === 'login') return { kind: 'login', label: { zh: '登录', en: 'Sign in' } }
  return null
}

// The channels whose circuit is not closed, from GetRelayCircuitState.
export function restingChannels(state: unknown): string[] {
  if (!Array.isArray(state)) return []
  return state
    .filter((s) => s && typeof s === 'object' && (s as { status?: string }).status !== 'closed')
    .map((s) => String((s as { endpointID?: string }).endpointID ?? ''))
    .filter((id) => id !== '')
}

export const statusLabels: Record<string, Text> = {
  ok: { zh: '正常', en: 'OK' },
  degraded: { zh: '降级', en: 'Degraded' },
  down: { zh: '不可用', en: 'Down' },
  notconfigured: { zh: '未配置', en: 'Not set up' },
  unknown: { zh: '未知', en: 'Unknown' },
}

export const statusColors: Record<string, string> = {
  ok: '#18a058',
  degraded: '#f0a020',
  down: '#d03050',
  notconfigured: '#8a94a6',
  unknown: '#5b8def',
}

export const credentialLabels: Record<string, Text> = {
  config: { zh: '配置文件', en: 'config file' },
  oidc: { zh: 'OIDC 登录', en: 'OIDC sign-in' },
  apikey: { zh: 'API 密钥', en: 'API key' },
}

// A bilingual label ("本地网关 / Local Gateway") in English is its English half; other labels
// (tool names, "Kavra Hub") stay as they are.
export function labelIn(label: string, lang: string): string {
  if (lang === 'zh') return label
  const cut = label.indexOf(' / ')
  return cut >= 0 ? label.slice(cut + 3) : label
}

// The facts' labels for an English page (the snapshot carries the Chinese ones).
export const englishFactLabels: Record<string, string> = {
  version: 'Version',
  update: 'Update',
  sessions: 'Live sessions',
  sessionCost: 'Session cost',
  path: 'Installed at',
  config: 'Config file',
  uptime: 'Uptime',
  requests: 'Requests',
  port: 'Port',
  upstream: 'Upstream',
  url: 'Address',
  latency: 'Latency',
  error: 'Error',
  account: 'Account',
  gatewayToken: 'Gateway token',
  expires: 'Token expires',
  route: 'Route',
  directLatency: 'Direct latency',
  proxyLatency: 'Latency via proxy',
  endpoints: 'Relays',
  healthy: 'Available',
  open: 'Tripped',
  halfOpen: 'Probing',
}

// The machine words among the facts' values, as the page words them.
export const factValues: Record<string, Text> = {
  available: { zh: '有可用更新', en: 'available' },
  issued: { zh: '已签发', en: 'issued' },
  missing: { zh: '未签发', en: 'missing' },
  direct: { zh: '直连', en: 'direct' },
  'via-proxy': { zh: '经代理', en: 'via the proxy' },
  'dns-failed': { zh: 'DNS 解析失败', en: 'name lookup failed' },
  unreachable: { zh: '不可达', en: 'unreachable' },
}
