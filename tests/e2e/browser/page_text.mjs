// What a page says to the user, and what it must not say in English: Chinese outside user data,
// raw keys of the program, ISO timestamps. Shared by the browser tests that read pages.

// The visible text of the page's content, one text node a line. Left out: elements that say they
// are in another language (lang="zh-CN", a language named in its own words), user data marked
// data-user-data, the language switch, and what a closed <details> hides.
// On a Chinese page (lang "zh") the language marks are not looked at: the whole page is Chinese.
export async function visibleText(page, selector = '.n-layout-content', lang = 'en') {
  return page.evaluate(([sel, lang]) => {
    const skip = lang === 'en'
      ? '[lang]:not([lang^="en"]), [data-user-data], [data-testid="lang-toggle"]'
      : '[data-user-data], [data-testid="lang-toggle"]'
    const root = document.querySelector(sel)
    if (!root) return ''
    const out = []
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT)
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement
      const text = n.textContent.trim()
      if (!el || !text) continue
      if (el.closest(skip)) continue
      if (!el.checkVisibility({ checkVisibilityCSS: true })) continue
      const folded = el.closest('details:not([open])')
      if (folded && !el.closest('summary')) continue
      out.push(text)
    }
    return out.join('\n')
  }, [selector, lang])
}

const cjk = /[\u3400-\u9fff\uf900-\ufaff\u3000-\u303f\uff01-\uff60]/u
const iso = /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/
// A stored time cut down rather than shown in the user's zone (pages write 2026/12/16 18:30:05
// in Chinese and 12/16/2026, 18:30:05 in English).
const cutTime = /\b\d{4}-\d{2}-\d{2} \d{2}:\d{2}/
// Keys the program uses among itself: dotted operation names, "kind:sub_key" change codes,
// "code: " prefixes of back-end texts, stdout-/stderr- codes, the health lights as bare words.
const dotted = /(?<![\w/.@-])[a-z]+(?:_[a-z]+)*(?:\.[a-z]+(?:_[a-z]+)*){2,}(?![\w/.-])/g
// Host names are no keys.
const hostEnd = /\.(?:com|net|org|io|ai|cn|dev|app|co|example|local|localhost|test|invalid|internal|lan)$/
const rawKeys = [
  { test: (s) => [...s.matchAll(dotted)].some((m) => !hostEnd.test(m[0])) },
  /\b[a-z]+(?:-[a-z]+)*:[a-z]+_[a-z_]+\b/,
  /^[a-z]+(?:-[a-z]+)+: /,
  /\b(?:stdout|stderr)-[a-z]+\b/,
  /^(?:red|green|yellow)$/,
  // A lowerCamelCase id alone on a line (a binding or field name shown as the label).
  /^[a-z]{2,}(?:[A-Z][a-z]+)+$/,
]

// Windows things a Linux user has none of: its package manager, registry keys, drive paths,
// .exe files and its folder variables.
const windowsOnly = /\bwinget\b|\bHK(?:CU|LM|EY_[A-Z_]+)\b|(?<![\w/])[A-Za-z]:\\|\.exe\b|%(?:APPDATA|LOCALAPPDATA|USERPROFILE|ProgramFiles)%/i

// Lines that break the rules for an English page, each with why.
export function englishOffences(text) {
  return pageOffences(text, 'en')
}

// The same rules for a page in lang: raw keys, ISO timestamps and Windows things are offences in
// both languages, Chinese only on an English page.
export function pageOffences(text, lang) {
  const out = []
  for (const line of text.split('\n')) {
    // Addresses and paths are the user's or the system's own.
    const words = line
      .split(/\s+/)
      .filter((w) => !/^[a-z]+:\/\//i.test(w) && !w.startsWith('/') && !w.startsWith('~'))
      .join(' ')
    const why = []
    if (lang === 'en' && cjk.test(words)) why.push('Chinese')
    if (iso.test(line)) why.push('ISO timestamp')
    if (cutTime.test(line)) why.push('time not in the user zone')
    if (rawKeys.some((re) => re.test(words))) why.push('raw key')
    if (windowsOnly.test(words)) why.push('Windows only')
    if (why.length) out.push(`${why.join(', ')}: ${line.slice(0, 160)}`)
  }
  return out
}
