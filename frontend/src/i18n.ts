import { ref, watch } from 'vue'

export type Lang = 'zh' | 'en'

// Every user-visible text carries both languages side by side.
export interface Text {
  zh: string
  en: string
}

const storageKey = 'kavra-deck.lang'

function load(): Lang {
  try {
    return globalThis.localStorage?.getItem(storageKey) === 'en' ? 'en' : 'zh'
  } catch {
    // Storage can be refused on an opaque origin (a custom URI scheme); fall back quietly.
    return 'zh'
  }
}

// Whether this browser held a choice of its own when the page loaded; without one the
// program's language setting decides.
const chosenHere = (() => {
  try {
    return globalThis.localStorage?.getItem(storageKey) != null
  } catch {
    return false
  }
})()

export const lang = ref<Lang>(load())

export function langChosenHere(): boolean {
  return chosenHere
}

watch(
  lang,
  (value) => {
    try {
      globalThis.localStorage?.setItem(storageKey, value)
    } catch {
      // Not persisted; the choice still holds for this session.
    }
    if (typeof document !== 'undefined') document.documentElement.lang = value === 'zh' ? 'zh-CN' : 'en'
  },
  { immediate: true },
)

export function tr(text: Text): string {
  return text[lang.value]
}

export function toggleLang(): void {
  lang.value = lang.value === 'zh' ? 'en' : 'zh'
}
