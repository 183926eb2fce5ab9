import { describe, expect, it } from 'vitest'
import { parseBudget, sentinelText, stampText } from './texts'

describe('sentinel texts', () => {
  it('gives the English twin of a known note and keeps other texts', () => {
    expect(sentinelText('哨兵尚未确认「自有网络」同意书。', 'en')).toBe('The sentinel has not yet confirmed the own-network consent.')
    expect(sentinelText('哨兵尚未确认「自有网络」同意书。', 'zh')).toBe('哨兵尚未确认「自有网络」同意书。')
    expect(sentinelText('wardle 401 Unauthorized: no', 'en')).toBe('wardle 401 Unauthorized: no')
  })

  it('reads the budget field', () => {
    const cases: [string, number | null][] = [
      ['', 0],
      ['  ', 0],
      ['2.5', 2.5],
      ['10', 10],
      ['-1', null],
      ['1e3', null],
      ['abc', null],
    ]
    for (const [text, want] of cases) expect(parseBudget(text), text).toBe(want)
  })

  it('shows the zero time as empty', () => {
    expect(stampText('0001-01-01T00:00:00Z')).toBe('')
    expect(stampText(undefined)).toBe('')
    expect(stampText('2026-12-17T09:59:00Z')).not.toBe('')
  })
})
