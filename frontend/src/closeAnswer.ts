// The answer to one of the questions asked before the window closes (downloads running, the team
// shared): one choice at a time, the question gone once the back-end took it, and kept open with
// the reason when it refused, so another choice can be made.
import { ref } from 'vue'
import { call } from './bridge'
import { errorText } from './pages/common/text'

export function useCloseAnswer<Choice extends string>(method: 'DlResolveClose' | 'TeamResolveClose', taken: () => void) {
  const busy = ref<Choice | ''>('')
  const error = ref('')
  async function answer(choice: Choice): Promise<void> {
    busy.value = choice
    error.value = ''
    try {
      await call(method, choice)
      taken()
    } catch (err) {
      error.value = errorText(err)
    } finally {
      busy.value = ''
    }
  }
  return { busy, error, answer }
}
