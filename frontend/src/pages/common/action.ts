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
