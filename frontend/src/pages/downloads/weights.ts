// Helpers of the model-weights screen: the links typed one per line, byte
// counts as the back end writes them, and the labels of plan warnings and
// progress states.
import type { DlRewriteRule, DlWeightsPlan, DlWeightsProgress } from '../../bridge'
import type { Text } from '../../i18n'

// One link per line; blank lines dropped (the back end numbers only non-empty ones too).
export function linksOf(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '')
}

// Rules with both sides blank are left out; the others go as typed, for the back end to judge.
export function rulesOf(rows: DlRewriteRule[]): DlRewriteRule[] {
  return rows.filter((r) => r.from.trim() !== '' || r.to.trim() !== '')
}

const GiB = 1024 * 1024 * 1024
const MiB = 1024 * 1024

// 1.5 GB, 12.0 MB, 3.0 KB, 512 B: the same text the back end's messages use.
export function formatBytes(n: number): string {
  if (n >= GiB) return (n / GiB).toFixed(1) + ' GB'
  if (n >= MiB) return (n / MiB).toFixed(1) + ' MB'
  if (n < 1024) return Math.trunc(n) + ' B'
  return (n / 1024).toFixed(1) + ' KB'
}

export function sizeText(n: number): Text {
  return n < 0 ? { zh: '大小未知', en: 'size unknown' } : { zh: formatBytes(n), en: formatBytes(n) }
}

// What the disk check shows: free, needed (files plus the reserve) and missing.
export function diskFigures(plan: DlWeightsPlan): { free: string; needed: string; missing: string } {
  return {
    free: formatBytes(plan.freeBytes),
    needed: formatBytes(Math.max(plan.totalBytes, 0) + plan.reserveBytes),
    missing: formatBytes(plan.shortBytes),
  }
}

export const warningLabels: Record<string, Text> = {
  sizeUnknown: { zh: '有文件问不到大小，磁盘检查只算了已知的部分', en: 'Some sizes are unknown; the disk check counts only the known ones' },
  fileExists: { zh: '保存文件夹里已有同名文件', en: 'A file of the same name is already in the save folder' },
}

export const progressLabels: Record<string, Text> = {
  pending: { zh: '等待中', en: 'Waiting' },
  downloading: { zh: '下载中', en: 'Downloading' },
  paused: { zh: '已暂停', en: 'Paused' },
  completed: { zh: '已完成', en: 'Finished' },
  error: { zh: '出错', en: 'Failed' },
  preparing: { zh: '准备中', en: 'Preparing' },
  missing: { zh: '任务已不在', en: 'Task gone' },
  unknown: { zh: '未知', en: 'Unknown' },
}

export function progressLabel(state: string): Text {
  return progressLabels[state] ?? { zh: '未知', en: 'Unknown' }
}

// Rows that may still change: polled and cancellable.
export function unfinished(row: DlWeightsProgress): boolean {
  return row.state !== 'completed' && row.state !== 'missing'
}

export function progressPercent(row: DlWeightsProgress): number {
  if (row.state === 'completed') return 100
  if (row.totalBytes <= 0) return 0
  return Math.min(100, Math.floor((row.downloadedBytes / row.totalBytes) * 100))
}
