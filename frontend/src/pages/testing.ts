// Helpers for the pages' tests: mount a page into the document (unmounted
// after each test), wait for a condition, find an element by test id.
import { afterEach, vi } from 'vitest'
import { createApp, type Component } from 'vue'

export const until = <T>(check: () => T) => vi.waitFor(check, { timeout: 5000, interval: 5 })
export const byTestId = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)

const mounted: Array<() => void> = []
afterEach(() => {
  for (const m of mounted.splice(0)) m()
})

export function mountPage(page: Component): HTMLElement {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const vm = createApp(page)
  vm.mount(el)
  mounted.push(() => {
    vm.unmount()
    el.remove()
  })
  return el
}

// Types into the text field (input or textarea) inside the control with the test id, as a user does.
export function typeInto(root: HTMLElement, id: string, value: string): void {
  const field = byTestId(root, id)?.querySelector<HTMLInputElement | HTMLTextAreaElement>('input, textarea')
  if (!field) throw new Error(`no text field in ${id}`)
  field.value = value
  field.dispatchEvent(new Event('input', { bubbles: true }))
}

// Clicks a delete button that asks first, then the confirming button of its question, which
// opens outside the page's element.
export async function clickConfirmed(root: HTMLElement, id: string): Promise<void> {
  byTestId(root, id)!.click()
  const confirm = await until(() => {
    const b = byTestId(document.body, `${id}-confirm`)
    if (!b) throw new Error(`no confirmation for ${id}`)
    return b
  })
  confirm.click()
}
