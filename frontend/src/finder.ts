import type { Text } from './i18n'

// What the page finder searches: a page's name in both languages, what a user does there and
// other words for it.
export interface FinderEntry {
  key: string
  label: Text
  actions?: Text[]
  keywords?: string[]
}

export interface FinderHit {
  key: string
  label: Text
  // The action the query matched, when it was not the page's name.
  action?: Text
  score: number
}

const norm = (s: string) => s.toLowerCase().replace(/\s+/g, ' ').trim()

// How well one text matches: whole, its start, a word's start, anywhere; 0 when not at all.
function fit(text: string, q: string): number {
  const t = norm(text)
  if (!t || !q) return 0
  if (t === q) return 4
  if (t.startsWith(q)) return 3
  if (t.includes(` ${q}`)) return 2
  if (t.includes(q)) return 1
  return 0
}

// Pages first by their name, then by an action, then by another word; every word of a query of
// several must be found somewhere in the entry. Equal matches keep the navigation's order.
export function findPages(entries: FinderEntry[], query: string, limit = 8): FinderHit[] {
  const q = norm(query)
  if (!q) return []
  const words = q.split(' ')
  const hits: FinderHit[] = []
  for (const e of entries) {
    const names = [e.label.zh, e.label.en]
    const actions = e.actions ?? []
    let score = Math.max(...names.map((n) => fit(n, q))) * 100
    let action: Text | undefined
    if (!score) {
      for (const a of actions) {
        const s = Math.max(fit(a.zh, q), fit(a.en, q)) * 10
        if (s > score) {
          score = s
          action = a
        }
      }
    }
    if (!score) score = Math.max(0, ...(e.keywords ?? []).map((k) => fit(k, q)))
    if (!score && words.length > 1) {
      const all = norm([...names, ...actions.flatMap((a) => [a.zh, a.en]), ...(e.keywords ?? [])].join(' '))
      if (words.every((w) => all.includes(w))) score = 0.5
    }
    if (score) hits.push({ key: e.key, label: e.label, action, score })
  }
  // Array.prototype.sort is stable, so equal scores stay in navigation order.
  return hits.sort((a, b) => b.score - a.score).slice(0, limit)
}
