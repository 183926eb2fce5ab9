// The LAN sentinel's and the run queue's words on the Constellation page: the program's notes
// are Chinese, each with its English twin; the policy modes the page offers; the budget field read
// into a number of US dollars.
import type { Lang, Text } from '../../i18n'

const notes: Text[] = [
  {
    zh: '未检测到局域网哨兵。请在本机或网关主机启动 kavra-wardle。',
    en: 'No LAN sentinel found. Start kavra-wardle on this computer or on the gateway host.',
  },
  { zh: '哨兵尚未确认「自有网络」同意书。', en: 'The sentinel has not yet confirmed the own-network consent.' },
  { zh: '白标模式下不提供局域网哨兵功能', en: 'The LAN sentinel is not offered in the white-label edition' },
]

// A note or error of the program in the page's language; texts it does not know stay as they are.
export function sentinelText(text: string, lang: Lang): string {
  if (lang === 'zh') return text
  return notes.find((n) => n.zh === text)?.en ?? text
}

export interface PolicyMode {
  id: string
  label: Text
  hint: Text
}

// The modes a user picks from; the sentinel decides what each does and answers with its policy.
export const policyModes: PolicyMode[] = [
  { id: 'monitor', label: { zh: '仅监测', en: 'Monitor only' }, hint: { zh: '记录命中,不拦截', en: 'Record hits without blocking' } },
  { id: 'enforce', label: { zh: '拦截', en: 'Enforce' }, hint: { zh: '按规则拦截命中的域名', en: 'Block the domains the rules hit' } },
  { id: 'off', label: { zh: '关闭', en: 'Off' }, hint: { zh: '不记录也不拦截', en: 'Neither record nor block' } },
]

// The budget field: blank is no budget (0); otherwise a non-negative number, or null when unreadable.
export function parseBudget(text: string): number | null {
  const t = text.trim()
  if (t === '') return 0
  if (!/^\d+(\.\d+)?$/.test(t)) return null
  return Number(t)
}

// A sentinel timestamp for the page: the zero time Go writes for "never" is shown as empty.
export function stampText(at: string | undefined): string {
  if (!at || at.startsWith('0001-01-01')) return ''
  const d = new Date(at)
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString()
}
