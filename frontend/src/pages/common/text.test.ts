import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { lang } from '../../i18n'
import { clockText, timeText } from './text'

const zone = process.env.TZ
beforeEach(() => {
  process.env.TZ = 'Asia/Shanghai'
})
afterEach(() => {
  process.env.TZ = zone
  lang.value = 'zh'
})

describe('times as the pages show them', () => {
  it.each([
    ['UTC with nanoseconds, in Chinese', 'zh', '2026-12-16T10:30:05.123456789Z', '2026/12/16 18:30:05'],
    ['UTC with nanoseconds, in English', 'en', '2026-12-16T10:30:05.123456789Z', '12/16/2026, 18:30:05'],
    ['another zone’s offset, to the user’s zone', 'en', '2026-12-16T02:30:05+08:00', '12/16/2026, 02:30:05'],
    ['past midnight in the user’s zone', 'zh', '2026-12-16T23:59:59Z', '2026/12/17 07:59:59'],
    ['Go’s zero time is never', 'zh', '0001-01-01T00:00:00Z', ''],
    ['empty stays empty', 'en', '', ''],
    ['what is no time is shown as it came', 'en', 'yesterday', 'yesterday'],
  ])('%s', (_what, l, iso, want) => {
    lang.value = l as 'zh' | 'en'
    expect(timeText(iso)).toBe(want)
  })

  it('gives the clock alone to the second', () => {
    lang.value = 'en'
    expect(clockText('2026-12-16T10:30:05.5Z')).toBe('18:30:05')
  })
})
