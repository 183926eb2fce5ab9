import type { Text } from '../../i18n'
import { worded } from './labels'
import { inPageLang } from './text'

// The kinds of notice the program sends, in words; the notice records and the toast settings
// carry the kind's key.
const kindNames: Record<string, Text> = {
  session_done: { zh: '会话完成', en: 'Session done' },
  budget_alert: { zh: '预算提醒', en: 'Budget alert' },
  quota_low: { zh: '额度不足', en: 'Quota low' },
  quota_reset: { zh: '额度已重置', en: 'Quota reset' },
  routine_done: { zh: '自动化完成', en: 'Routine done' },
  tool_stuck: { zh: '工具卡住', en: 'Tool stuck' },
  ci_failed: { zh: 'CI 失败', en: 'CI failed' },
  needs_input: { zh: '等待输入', en: 'Needs input' },
  api_error: { zh: '接口出错', en: 'API error' },
  distill_hint: { zh: '记忆提炼建议', en: 'Distill hint' },
  download_done: { zh: '下载完成', en: 'Download done' },
  download_failed: { zh: '下载失败', en: 'Download failed' },
  download_approval: { zh: '下载待确认', en: 'Download approval' },
  bashguard_approval: { zh: '命令待批准', en: 'Command approval' },
  test: { zh: '测试通知', en: 'Test notice' },
}
const kindWords = worded(kindNames)

// A kind this build has no words for reads as its key's words.
export const noticeKindLabel = (k: string): string => kindWords(k)

// A notice's own words are the program's Chinese, as the chat channels receive them. An
// English page names the notice by its kind and keeps those words for the "original" fold.
interface NoticeWords {
  kind: string
  title: string
  body: string
}
export const noticeTitle = (n: NoticeWords): string => inPageLang(n.title) || noticeKindLabel(n.kind)
export const noticeBody = (n: NoticeWords): string => inPageLang(n.body)
// What the page left out of the notice in its language, for the fold; '' when nothing was.
export function noticeOriginal(n: NoticeWords): string {
  const left = [n.title !== noticeTitle(n) ? n.title : '', n.body !== noticeBody(n) ? n.body : '']
  return left.filter(Boolean).join('\n')
}
