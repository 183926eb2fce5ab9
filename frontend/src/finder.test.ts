import { describe, expect, it } from 'vitest'
import { findPages, type FinderEntry } from './finder'

const entries: FinderEntry[] = [
  { key: 'balances', label: { zh: '余额', en: 'Balances' }, keywords: ['usage quota'] },
  { key: 'usage', label: { zh: '用量', en: 'Usage' }, actions: [{ zh: '设置每日预算', en: 'Set a daily budget' }], keywords: ['spend'] },
  { key: 'usage-report', label: { zh: '用量报告', en: 'Usage report' } },
  { key: 'tool-configs', label: { zh: '工具配置', en: 'Tool configs' }, actions: [{ zh: '把工具接入网关', en: 'Point the tools at the gateway' }] },
  { key: 'gateway', label: { zh: '网关', en: 'Gateway' }, actions: [{ zh: '启动网关', en: 'Start the gateway' }] },
]

const keys = (q: string) => findPages(entries, q).map((h) => h.key)

describe('page finder', () => {
  it.each([
    ['a whole name comes before a longer one and a keyword', 'usage', ['usage', 'usage-report', 'balances']],
    ['in Chinese too', '用量', ['usage', 'usage-report']],
    ['case and spaces do not matter', '  USAGE   Report ', ['usage-report']],
    ['a name before an action that names it', '网关', ['gateway', 'tool-configs']],
    ['an action in English', 'point the tools', ['tool-configs']],
    ['an action in Chinese', '每日预算', ['usage']],
    ['a keyword alone', 'spend', ['usage']],
    ['every word of a query, found anywhere', 'tools gateway', ['tool-configs']],
    ['nothing for an unknown word', 'kubernetes', []],
    ['nothing for an empty query', '   ', []],
  ])('%s', (_what, query, want) => {
    expect(keys(query)).toEqual(want)
  })

  it('names the action it matched, not when the name matched', () => {
    const [byAction] = findPages(entries, 'daily budget')
    expect(byAction).toMatchObject({ key: 'usage', action: { en: 'Set a daily budget' } })
    const [byName] = findPages(entries, 'gateway')
    expect(byName!.key).toBe('gateway')
    expect(byName!.action).toBeUndefined()
  })

  it('keeps the navigation order between equal matches and stops at the limit', () => {
    const many: FinderEntry[] = Array.from({ length: 12 }, (_, i) => ({ key: `p${i}`, label: { zh: `页面${i}`, en: `Page ${i}` } }))
    expect(findPages(many, 'page', 5).map((h) => h.key)).toEqual(['p0', 'p1', 'p2', 'p3', 'p4'])
  })
})
