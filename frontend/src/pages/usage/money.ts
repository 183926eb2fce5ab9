import type { Text } from '../../i18n'

// The symbol of a configured currency; anything but yuan is shown as US dollars.
export function symbolOf(currency: string | undefined): string {
  return currency === 'CNY' ? '¥' : '$'
}

export function money(value: number, currency: string | undefined): string {
  return `${symbolOf(currency)}${value.toFixed(2)}`
}

// Names of the budget windows the back-end reports by kind.
export const windowNames: Record<string, Text> = {
  daily: { zh: '今日', en: 'Today' },
  weekly: { zh: '本周', en: 'This week' },
  monthly: { zh: '本月', en: 'This month' },
  session: { zh: '本次会话', en: 'This session' },
}
