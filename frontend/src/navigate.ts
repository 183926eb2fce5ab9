import type { InjectionKey } from 'vue'

// Opens another page of the navigation by its key; App provides it.
export const navigateKey: InjectionKey<(page: string) => void> = Symbol('navigate')
