import { describe, expect, it } from 'vitest'
import { linkState, refusalText } from './share'

describe('linkState', () => {
  const now = new Date('2026-05-01T12:00:00Z')
  const base = { revoked: false, expiresAt: '0001-01-01T00:00:00Z', maxJoins: 3, joins: 1 }
  it.each([
    ['open', base, 'usable'],
    ['revoked beats the rest', { ...base, revoked: true, joins: 3 }, 'revoked'],
    ['expired from the exact instant', { ...base, expiresAt: '2026-05-01T12:00:00Z' }, 'expired'],
    ['not yet expired', { ...base, expiresAt: '2026-05-01T12:00:01Z' }, 'usable'],
    ['full', { ...base, joins: 3 }, 'full'],
    ['no seat limit', { ...base, maxJoins: 0, joins: 99 }, 'usable'],
  ])('%s', (_name, link, want) => {
    expect(linkState(link, now)).toBe(want)
  })
})

describe('refusalText', () => {
  it('drops the method prefix only', () => {
    expect(refusalText(new Error('TeamRevokeLink: 找不到这条链接。'), 'TeamRevokeLink')).toBe('找不到这条链接。')
    expect(refusalText(new Error('TeamX: other'), 'TeamRevokeLink')).toBe('TeamX: other')
  })
})
