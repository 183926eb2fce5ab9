import { describe, expect, it } from 'vitest'
import type { DiskKeeperAdvice } from '../bridge'
import { adviceText, humanBytes, preselected } from './diskkeeper'

const advice = (a: Partial<DiskKeeperAdvice>): DiskKeeperAdvice => ({
  kind: 'fine', severity: 'ok', title: 't', detail: 'd', bytes: 0, locationIds: [], preselect: false, ...a,
})

describe('disk keeper texts', () => {
  it('writes sizes as the advice does', () => {
    const cases: [number, string][] = [
      [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [157286400, '150 MB'], [1073741824, '1.0 GB'], [629145600, '600 MB'],
    ]
    for (const [n, want] of cases) expect(humanBytes(n)).toBe(want)
  })
  it('ticks only what preselecting advice names', () => {
    const got = preselected([
      advice({ kind: 'transcripts_old', preselect: true, locationIds: ['claude-projects'] }),
      advice({ kind: 'models_large', preselect: false, locationIds: ['ollama-models'] }),
    ])
    expect([...got]).toEqual(['claude-projects'])
  })
  it('keeps the Chinese text and gives an English twin', () => {
    const t = adviceText(advice({ kind: 'transcripts_old', title: '90 天前的会话记录占了 600 MB', bytes: 629145600 }), 90)
    expect(t.title.zh).toBe('90 天前的会话记录占了 600 MB')
    expect(t.title.en).toBe('Transcripts older than 90 days take 600 MB')
  })
})
