import { explainError } from '../../bridge/errors'
import { lang } from '../../i18n'

// An error of a back-end call as the page shows it: in the page's language with the next step
// (the one mapper of bridge/errors.ts). The back-end's own words stay reachable through
// errorDetails for the details toggle of ErrorNote.
const details = new Map<string, string>()

export function errorText(err: unknown): string {
  const e = explainError(err, lang.value)
  const shown = e.next ? `${e.text}${lang.value === 'zh' ? '：' : ': '}${e.next}` : e.text
  if (e.raw && e.raw !== shown) {
    // Bounded: the newest texts a page can still be showing.
    if (details.size > 200) details.delete(details.keys().next().value as string)
    details.set(shown, e.raw)
  }
  return shown
}

// The raw back-end text behind a shown error, when it differs from what is shown.
export function errorDetails(shown: string): string {
  return details.get(shown) ?? ''
}

// A stored time (RFC 3339, any fraction) in the page's language and the user's zone, to the
// second; empty stays empty, Go's zero time ("never") is empty too.
export function timeText(iso: string | undefined | null): string {
  if (!iso) return ''
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return iso
  if (d.getUTCFullYear() <= 1) return ''
  return d.toLocaleString(localeTag(), {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  })
}

// The clock time alone, as timeText writes it.
export function clockText(iso: string | undefined | null): string {
  if (!iso) return ''
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return iso
  return d.toLocaleTimeString(localeTag(), { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false })
}

// Chinese pages write Chinese dates; English ones the browser's English variant, else US English.
function localeTag(): string {
  if (lang.value === 'zh') return 'zh-CN'
  const browser = globalThis.navigator?.language ?? ''
  return browser.toLowerCase().startsWith('en') ? browser : 'en-US'
}

// A back-end text unless the page is English and the text Chinese: many records carry only
// their Chinese words, which the English page replaces with its own (a version or a path
// reads the same in both).
export function inPageLang(text: string | undefined | null): string {
  if (!text) return ''
  return lang.value === 'en' && /[\u3400-\u9fff]/.test(text) ? '' : text
}
