// Words for the download MCP panel: a tool's hook-up state and the
// endpoint's recent decisions.
import type { DlMcpEvent, DlMcpTool } from '../../bridge'

type Text = { zh: string; en: string }

export type HookState = 'connected' | 'stale' | 'none'

export function hookState(t: Pick<DlMcpTool, 'connected' | 'stale'>): HookState {
  if (t.connected) return 'connected'
  if (t.stale) return 'stale'
  return 'none'
}

export const hookLabels: Record<HookState, Text> = {
  connected: { zh: '已接入', en: 'Connected' },
  stale: { zh: '配置已过期', en: 'Out of date' },
  none: { zh: '未接入', en: 'Not connected' },
}

// Why a stale entry no longer works, and what to do.
export const staleHint: Text = {
  zh: '配置里的地址或令牌已经不是现在的了(令牌被更换过,或引擎换了端口),请重新接入。',
  en: 'The address or token in its configuration is no longer the current one (the token was replaced or the engine moved to another port); connect it again.',
}

export const outcomeLabels: Record<string, Text> = {
  allowed: { zh: '已放行', en: 'Allowed' },
  denied: { zh: '已拒绝', en: 'Denied' },
  error: { zh: '出错', en: 'Error' },
}

export function outcomeText(e: Pick<DlMcpEvent, 'outcome'>): Text {
  return outcomeLabels[e.outcome] ?? { zh: e.outcome, en: e.outcome }
}

// The newest decisions first, for reading.
export function newestFirst<T>(events: readonly T[]): T[] {
  return [...events].reverse()
}
