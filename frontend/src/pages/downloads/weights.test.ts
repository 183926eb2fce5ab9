import { describe, expect, it } from 'vitest'
import type { DlWeightsPlan } from '../../bridge'
import { diskFigures, formatBytes, linksOf, progressPercent, rulesOf, unfinished } from './weights'

describe('weights helpers', () => {
  it('formats bytes like the back end', () => {
    const cases: [number, string][] = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1024, '1.0 KB'],
      [1536, '1.5 KB'],
      [1048576, '1.0 MB'],
      [1073741824, '1.0 GB'],
      [1610612736, '1.5 GB'],
    ]
    for (const [n, want] of cases) expect(formatBytes(n)).toBe(want)
  })

  it('takes one link a line and drops blank rules', () => {
    expect(linksOf(' http://a/x \n\n  \r\nhttp://b/y')).toEqual(['http://a/x', 'http://b/y'])
    expect(rulesOf([{ from: ' ', to: '' }, { from: 'http://a', to: '' }])).toEqual([{ from: 'http://a', to: '' }])
  })

  it('shows the disk check with the reserve in the need', () => {
    const gib = 1073741824
    const plan = { freeBytes: 10 * gib, totalBytes: 9.5 * gib, reserveBytes: 2 * gib, shortBytes: 1.5 * gib } as DlWeightsPlan
    expect(diskFigures(plan)).toEqual({ free: '10.0 GB', needed: '11.5 GB', missing: '1.5 GB' })
  })

  it('treats finished and gone rows as settled', () => {
    const row = { taskId: 't', state: 'downloading', downloadedBytes: 50, totalBytes: 200 }
    expect(progressPercent(row)).toBe(25)
    expect(unfinished(row)).toBe(true)
    expect(unfinished({ ...row, state: 'completed' })).toBe(false)
    expect(progressPercent({ ...row, state: 'completed', totalBytes: 0 })).toBe(100)
  })
})
