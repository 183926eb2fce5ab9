import { ref } from 'vue'
import { errorText } from './text'

// One change at a time: busy while it runs, its failure as the page shows it, and the page's
// data loaded again after a success.
export function useChange(reload: () => Promise<void>) {
  const busy = ref(false)
  const error = ref('')
  async function run(fn: () => Promise<unknown>): Promise<void> {
    busy.value = true
    error.value = ''
    try {
      await fn()
      await reload()
    } catch (err) {
      error.value = errorText(err)
    } finally {
      busy.value = false
    }
  }
  return { busy, error, run }
}

// Named steps, one at a time: `busy` holds the running step's name (for its button's
// spinner), the last step's failure is `error` and a step may leave a `notice`.
export function useSteps() {
  const busy = ref('')
  const error = ref('')
  const notice = ref('')
  async function guarded(name: string, fn: () => Promise<void>): Promise<void> {
    busy.value = name
    error.value = ''
    notice.value = ''
    try {
      await fn()
    } catch (err) {
      error.value = errorText(err)
    } finally {
      busy.value = ''
    }
  }
  return { busy, error, notice, guarded }
}

// One action at a time: `busy` while it runs, its failure as `error`, and a `notice` it may leave
// (both cleared when the next one starts).
export function useAction() {
  const busy = ref(false)
  const error = ref('')
  const notice = ref('')
  async function run(fn: () => Promise<void>): Promise<void> {
    busy.value = true
    error.value = ''
    notice.value = ''
    try {
      await fn()
    } catch (err) {
      error.value = errorText(err)
    } finally {
      busy.value = false
    }
  }
  return { busy, error, notice, run }
}
