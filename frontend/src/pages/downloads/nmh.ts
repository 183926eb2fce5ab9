// Words for the browser-takeover status: each browser's state and reason,
// the signals of a stand-alone RavoZizu and the browsers' policy issues.
import type { DlNmhSignal, DlNmhPolicyIssue } from '../../bridge'

type Text = { zh: string; en: string }

export const nmhStates: Record<string, Text> = {
  missing: { zh: '未接管', en: 'Not registered' },
  ours: { zh: '由 Deck 接管', en: 'Taken over by Deck' },
  broken: { zh: '已损坏', en: 'Damaged' },
  otherInstall: { zh: '由 RavoZizu 接管', en: 'Taken over by RavoZizu' },
}

export const nmhReasons: Record<string, Text> = {
  'read-failed': { zh: '无法读取注册信息', en: 'The registration cannot be read' },
  'key-missing': { zh: '没有注册', en: 'Nothing is registered' },
  'value-missing': { zh: '注册项没有指向清单', en: 'The registration names no manifest' },
  'manifest-missing': { zh: '清单文件不见了', en: 'The manifest file is gone' },
  'manifest-invalid': { zh: '清单文件无法解析', en: 'The manifest cannot be read' },
  'manifest-no-path': { zh: '清单没有写中继程序', en: 'The manifest names no relay program' },
  'origins-mismatch': { zh: '清单不允许 RavoZizu 扩展', en: 'The manifest does not admit the RavoZizu extension' },
  'relay-moved': { zh: '清单指向旧的中继程序', en: 'The manifest names an older relay program' },
  'relay-missing': { zh: '中继程序不见了', en: 'The relay program is gone' },
  'sidecar-missing': { zh: '中继的连接信息缺失或过期', en: "The relay's connection file is missing or stale" },
  'points-elsewhere': { zh: '指向另一个 RavoZizu 安装', en: 'Points at another RavoZizu installation' },
  'points-nowhere': { zh: '指向的清单不可用', en: 'Points at a manifest that does not work' },
}

const signalKinds: Record<string, Text> = {
  installDir: { zh: '安装文件夹', en: 'Install folder' },
  process: { zh: '正在运行', en: 'Running' },
  registry: { zh: '浏览器注册', en: 'Browser registration' },
}

const policyCodes: Record<string, Text> = {
  'user-hosts-disabled': { zh: '策略禁止了用户级的本地程序', en: 'A policy turns off per-user native hosts' },
  blocklisted: { zh: '策略屏蔽了中继程序', en: 'A policy blocks the relay host' },
}

const raw = (s: string): Text => ({ zh: s, en: s })

export function stateText(state: string): Text {
  return nmhStates[state] ?? raw(state)
}

export function reasonText(reason: string): Text | null {
  if (!reason) return null
  return nmhReasons[reason] ?? raw(reason)
}

export function signalText(s: DlNmhSignal): { kind: Text; detail: string } {
  return { kind: signalKinds[s.kind] ?? raw(s.kind), detail: s.detail }
}

export function policyText(p: DlNmhPolicyIssue): Text {
  const code = policyCodes[p.code] ?? raw(p.code)
  return { zh: `${p.browser}：${code.zh}`, en: `${p.browser}: ${code.en}` }
}

// Why taking over is refused, by block code; the back-end's own message where the code is new.
const blockCodes: Record<string, Text> = {
  unsupported: { zh: '浏览器扩展接管只在 Windows 和 Linux 上可用。', en: 'Browser extension takeover is only available on Windows and Linux.' },
  unbundled: { zh: '此构建没有内置下载引擎，无法启用浏览器扩展接管。', en: 'This build carries no download engine, so browser extension takeover cannot be turned on.' },
  'ravozizu-installed': {
    zh: '浏览器扩展当前由 RavoZizu 接管；如需由 Deck 接管，请先卸载 RavoZizu。',
    en: 'RavoZizu handles the browser extension now; uninstall RavoZizu first to let Deck take over.',
  },
}

export function blockText(code: string, message: string): Text {
  return blockCodes[code] ?? raw(message)
}

// The takeover's preview in words: what a key or a file is before the change.
export function keyBefore(k: { beforeExists: boolean; before: string }): Text {
  if (!k.beforeExists) return { zh: '（没有）', en: '(none)' }
  if (k.before === '') return { zh: '（空）', en: '(empty)' }
  return { zh: k.before, en: k.before }
}

export function fileAction(f: { beforeExists: boolean; before: string; after: string }): Text {
  if (!f.beforeExists) return { zh: '新建', en: 'New' }
  if (f.before === f.after) return { zh: '不变', en: 'Unchanged' }
  return { zh: '替换', en: 'Replaced' }
}
