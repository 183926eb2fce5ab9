import { tr, type Text } from '../../i18n'

// The program's codes for levels and kinds, in words. A code this build has no words for is
// shown as its words (underscores as spaces).
export function worded(table: Record<string, Text>): (code: string | undefined) => string {
  return (code) => {
    if (!code) return ''
    const t = table[code.toLowerCase()]
    return t ? tr(t) : code.replace(/[_-]+/g, ' ')
  }
}

// How grave a finding, a rule or a notice is.
export const levelText = worded({
  critical: { zh: '严重', en: 'Critical' },
  high: { zh: '高', en: 'High' },
  medium: { zh: '中', en: 'Medium' },
  low: { zh: '低', en: 'Low' },
  error: { zh: '错误', en: 'Error' },
  warn: { zh: '警告', en: 'Warning' },
  warning: { zh: '警告', en: 'Warning' },
  info: { zh: '提示', en: 'Info' },
})

// Who or what a transcript entry comes from.
export const entryText = worded({
  user: { zh: '用户', en: 'User' },
  assistant: { zh: '助手', en: 'Assistant' },
  tool_use: { zh: '工具调用', en: 'Tool call' },
  tool_result: { zh: '工具结果', en: 'Tool result' },
  system: { zh: '系统', en: 'System' },
  meta: { zh: '信息', en: 'Info' },
  thinking: { zh: '思考', en: 'Thinking' },
})

// What a session did to a file.
export const fileTouchText = worded({
  read: { zh: '读取', en: 'read' },
  edit: { zh: '编辑', en: 'edited' },
  write: { zh: '写入', en: 'written' },
})

// A subscription's state on the account platform.
export const subscriptionText = worded({
  active: { zh: '生效中', en: 'Active' },
  pending: { zh: '待生效', en: 'Pending' },
  expired: { zh: '已过期', en: 'Expired' },
  cancelled: { zh: '已取消', en: 'Cancelled' },
  canceled: { zh: '已取消', en: 'Cancelled' },
})
