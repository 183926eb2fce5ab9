import { tr } from '../../i18n'

// A health light in words: green, yellow and red are the checker's levels, not texts.
const healthWords: Record<string, { zh: string; en: string }> = {
  green: { zh: '正常', en: 'Healthy' },
  yellow: { zh: '有提醒', en: 'Needs a look' },
  red: { zh: '有问题', en: 'Broken' },
}

export const healthWord = (status: string) => (healthWords[status] ? tr(healthWords[status]!) : status)
