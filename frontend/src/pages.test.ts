import { describe, expect, it } from 'vitest'
import { findPages } from './finder'
import { groups, homePage, pages, visibleGroups } from './pages'

// Every page component of the tree, so a page that is built but listed nowhere is caught.
const pageFiles = Object.keys(import.meta.glob('./pages/*Page.vue')).map((f) => f.replace('./pages/', ''))
const fileOf = new Map(
  Object.entries(import.meta.glob<{ default: unknown }>('./pages/*Page.vue', { eager: true })).map(([f, m]) => [
    m.default,
    f.replace('./pages/', ''),
  ]),
)

describe('navigation groups', () => {
  it('list every page component once: Home on its own, each other page in exactly one group', () => {
    const listed = pages.map((p) => fileOf.get(p.component))
    expect(listed).not.toContain(undefined)
    expect([...listed].sort()).toEqual([...pageFiles].sort())
    expect(new Set(pages.map((p) => p.key)).size).toBe(pages.length)
    expect(groups.flatMap((g) => g.pages)).not.toContain(homePage)
    expect(pages[0]).toBe(homePage)
  })

  it('never give a group the same text as a page, so a label names one thing', () => {
    const pageLabels = new Set(pages.flatMap((p) => [p.label.zh, p.label.en]))
    for (const g of groups) {
      expect(pageLabels.has(g.label.zh), g.label.zh).toBe(false)
      expect(pageLabels.has(g.label.en), g.label.en).toBe(false)
    }
    expect(new Set(groups.map((g) => g.key)).size).toBe(groups.length)
  })

  it('leave out the pages hidden in a mode and the groups left empty', () => {
    const keys = (mode: string) => visibleGroups(mode).flatMap((g) => g.pages.map((p) => p.key))
    expect(keys('enduser')).not.toContain('whitelabel')
    expect(keys('enduser')).not.toContain('delivery')
    expect(keys('enduser')).not.toContain('hub-console')
    expect(keys('reseller')).toContain('hub-console')
    expect(keys('reseller')).toContain('whitelabel')
    expect(keys('reseller')).toContain('reseller-pack')
    for (const mode of ['personal', 'enduser', 'enterprise']) expect(keys(mode), mode).not.toContain('reseller-pack')
    expect(keys('')).toHaveLength(pages.length - 1)
    for (const mode of ['', 'enduser']) expect(visibleGroups(mode).every((g) => g.pages.length > 0)).toBe(true)
    expect(keys('enterprise')).toContain('org-chart')
    for (const mode of ['personal', 'reseller', 'enduser']) expect(keys(mode), mode).not.toContain('org-chart')
    // The captain is everyone's but the white-label end user's.
    for (const mode of ['', 'personal', 'reseller', 'enterprise']) expect(keys(mode), mode).toContain('captain')
    expect(keys('enduser')).not.toContain('captain')
    // Remote reach is for everyone but the white-label end user.
    for (const mode of ['', 'personal', 'reseller', 'enterprise']) expect(keys(mode), mode).toContain('remote-reach')
    expect(keys('enduser')).not.toContain('remote-reach')
    expect(visibleGroups('personal').find((g) => g.key === 'team')?.pages.map((p) => p.key)).toEqual(['captain', 'team-packs', 'share-back', 'remote-reach'])
    // Team packs stay for the white-label end user: the reseller's pack arrives there.
    expect(visibleGroups('enduser').find((g) => g.key === 'team')?.pages.map((p) => p.key)).toEqual(['team-packs'])
    expect(visibleGroups('enterprise').map((g) => g.key)).toContain('team')
  })

  it('let the finder reach the Usage page by its name in both languages', () => {
    for (const q of ['usage', '用量', 'Usage']) expect(findPages(pages, q)[0]?.key, q).toBe('usage')
  })
})
