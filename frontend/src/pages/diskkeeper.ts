// Texts of the disk keeper page: sizes written as the back-end writes them in
// its advice, and the English twins of the advice it sends in Chinese.
import type { DiskKeeperAdvice, DiskKeeperLocation } from '../bridge'
import type { Text } from '../i18n'

const units = ['KB', 'MB', 'GB', 'TB', 'PB']

export function humanBytes(n: number): string {
  if (n < 1024) return `${n} B`
  let v = n
  let u = -1
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024
    u++
  }
  return v >= 100 ? `${v.toFixed(0)} ${units[u]}` : `${v.toFixed(1)} ${units[u]}`
}

export const categoryLabels: Record<string, Text> = {
  transcripts: { zh: '会话记录', en: 'Transcripts' },
  caches: { zh: '包与构建缓存', en: 'Caches' },
  models: { zh: '本地模型', en: 'Local models' },
  logs: { zh: '日志', en: 'Logs' },
  deck: { zh: 'Deck 自己的数据', en: "Deck's own data" },
}

export const severityLabels: Record<string, Text> = {
  error: { zh: '严重', en: 'Critical' },
  warn: { zh: '注意', en: 'Warning' },
  info: { zh: '提示', en: 'Info' },
  ok: { zh: '良好', en: 'Good' },
}

// Why a location was measured only in part: the back-end's time-limit texts in both languages;
// any other text is the system's own words about the folder (null here).
export function timeoutNote(err: string): Text | null {
  if (!err.startsWith('scan-timeout: ')) return null
  return err.includes('整体')
    ? { zh: '整体扫描时间已到,这个位置只统计了一部分', en: 'The scan ran out of time; this place was measured only in part' }
    : { zh: '这个位置太大,限定时间内只统计了一部分', en: 'This place is too large to measure in the time allowed; measured in part' }
}

export const severityTag: Record<string, 'error' | 'warning' | 'info' | 'success'> = {
  error: 'error',
  warn: 'warning',
  info: 'info',
  ok: 'success',
}

// The advice's title and detail in both languages; the Chinese ones are the back-end's own.
export function adviceText(a: DiskKeeperAdvice, transcriptDays: number): { title: Text; detail: Text } {
  const b = humanBytes(a.bytes)
  const en = (title: string, detail: string) => ({ title: { zh: a.title, en: title }, detail: { zh: a.detail, en: detail } })
  switch (a.kind) {
    case 'disk_low':
      return a.preselect
        ? en(`System disk ${a.root ?? ''} has only ${humanBytes(a.free ?? 0)} left; ${b} can be freed safely`,
          'These are caches, old logs and old transcripts marked safe; moved to the Trash, they can be restored at any time.')
        : en(`System disk ${a.root ?? ''} has only ${humanBytes(a.free ?? 0)} left`,
          'The AI tools leave little that can be cleaned safely; something else fills the disk. A disk usage analyser shows what.')
    case 'transcripts_old':
      return en(`Transcripts older than ${transcriptDays} days take ${b}`,
        'Summaries of sessions Deck has indexed stay searchable, but the logs go to the Trash; restore them from there when needed.')
    case 'cache_bloat':
      return en(`Package caches total ${b}`,
        'Downloaded dependency caches: they are fetched again on the next install and installed tools are not affected.')
    case 'models_large':
      return en(`Local model files total ${b}`,
        'Downloading models again is slow: remove the ones you no longer use in their own tool, or tick the folder yourself.')
    case 'deck_bloat':
      return en(`Deck's own data takes ${b}`,
        'Mostly logs, screenshots, diagnostic dumps and backups. Backups are not ticked; choose them once no rollback is needed.')
    default:
      return en('The disk is in good shape', 'What the AI tools leave behind is within reason; nothing needs cleaning for now.')
  }
}

export function ageRuleText(l: DiskKeeperLocation): Text {
  if (!l.ageRule.perFile) return { zh: '整个位置', en: 'The whole location' }
  const exts = l.ageRule.exts?.length ? ` (${l.ageRule.exts.join(' ')})` : ''
  return { zh: `${l.ageDays} 天前的文件${exts}`, en: `Files older than ${l.ageDays} days${exts}` }
}

// The locations the advice ticks in advance.
export function preselected(advice: DiskKeeperAdvice[]): Set<string> {
  const out = new Set<string>()
  for (const a of advice) if (a.preselect) for (const id of a.locationIds) out.add(id)
  return out
}
