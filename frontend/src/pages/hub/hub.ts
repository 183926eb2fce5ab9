import { ref, type Ref } from 'vue'
import type { Text } from '../../i18n'
import { timeText } from '../common/text'

// The back-end's words of a failed call, kept whole: the panels tell a hub that is not set up
// apart from other failures by them.
export function rawText(err: unknown): string {
  if (err instanceof Error) return err.message
  return typeof err === 'string' ? err : String(err)
}

// The console's own words for a hub address or admin token missing from the reseller settings.
export const isHubMissing = (raw: string): boolean => /Hub 地址未配置|Hub 管理员 Token 未配置/.test(raw)

// Named steps, one at a time: `busy` holds the running step's name, `problem` the last failure
// in the back-end's words, and a step may leave a `notice`.
export function useHubSteps() {
  const busy = ref('')
  const problem = ref('')
  const notice = ref('')
  async function step(name: string, fn: () => Promise<void>): Promise<boolean> {
    busy.value = name
    problem.value = ''
    notice.value = ''
    try {
      await fn()
      return true
    } catch (err) {
      problem.value = rawText(err)
      return false
    } finally {
      busy.value = ''
    }
  }
  return { busy, problem, notice, step }
}

// A list of hub records shown a page at a time, or a search's answer; `then` runs after each
// list that arrives (to drop ticks on rows that may be gone).
export function useHubList<T>(
  pageOf: (page: number) => Promise<{ items: T[] | null; total: number }>,
  find: ((keyword: string) => Promise<T[] | null>) | null,
  then: () => void = () => {},
) {
  const steps = useHubSteps()
  const rows = ref([]) as Ref<T[]>
  const total = ref(0)
  const page = ref(1)
  const keyword = ref('')
  const searched = ref(false) // the rows are a search's answer, not a page
  // A list the hub did not give is not shown as an empty one.
  const loadFailed = ref(false)

  async function fetchPage(): Promise<void> {
    const p = await pageOf(page.value)
    rows.value = p.items ?? []
    total.value = p.total
    searched.value = false
    loadFailed.value = false
    then()
  }
  async function fetchFound(): Promise<void> {
    rows.value = (await find?.(keyword.value.trim())) ?? []
    total.value = rows.value.length
    searched.value = true
    loadFailed.value = false
    then()
  }
  // The same view again: the search when one is shown, else the page.
  const reread = () => (searched.value ? fetchFound() : fetchPage())
  async function load(): Promise<void> {
    if (!(await steps.step('load', fetchPage))) loadFailed.value = true
  }
  const search = () => (keyword.value.trim() === '' ? load() : steps.step('search', fetchFound).then(() => {}))
  const goTo = (p: number) => {
    page.value = p
    void load()
  }
  // A change, then the list as the hub has it now, and what was done.
  const change = (name: string, fn: () => Promise<unknown>, done: string) =>
    steps.step(name, async () => {
      await fn()
      await reread()
      steps.notice.value = done
    })
  return { ...steps, rows, total, page, keyword, searched, loadFailed, load, search, goTo, change }
}

// The members of `edited` that differ from `original`, with the record's id: an edit sends
// only what the user changed. Blank secrets are left out (blank means "keep the one stored").
export function changedFields(
  original: Record<string, unknown>,
  edited: Record<string, unknown>,
  secrets: string[] = [],
): Record<string, unknown> {
  const out: Record<string, unknown> = { id: original.id }
  for (const [k, v] of Object.entries(edited)) {
    if (secrets.includes(k)) {
      if (typeof v === 'string' && v !== '') out[k] = v
      continue
    }
    if (JSON.stringify(v ?? null) !== JSON.stringify(original[k] ?? null)) out[k] = v
  }
  return out
}

// Status codes of the hub's records, in words.
export const channelStatus: Record<number, Text> = {
  1: { zh: '启用', en: 'Enabled' },
  2: { zh: '已停用', en: 'Disabled' },
  3: { zh: '自动停用', en: 'Auto-disabled' },
}
export const tokenStatus: Record<number, Text> = {
  1: { zh: '启用', en: 'Enabled' },
  2: { zh: '已停用', en: 'Disabled' },
  3: { zh: '已过期', en: 'Expired' },
  4: { zh: '额度用尽', en: 'Used up' },
}
export const userStatus: Record<number, Text> = {
  1: { zh: '启用', en: 'Enabled' },
  2: { zh: '已封禁', en: 'Disabled' },
}
export const statusWord = (table: Record<number, Text>, code: number): Text =>
  table[code] ?? { zh: `状态 ${code}`, en: `Status ${code}` }

export const pageSize = 20

// A report read from the hub: `data` is the last answer, none after a failure (a report the
// hub did not give is not shown as an empty one).
export function useHubReport<T>(fetch: () => Promise<T>) {
  const steps = useHubSteps()
  const data = ref(null) as Ref<T | null>
  const load = () =>
    steps.step('load', async () => {
      data.value = null
      data.value = await fetch()
    })
  return { ...steps, data, load }
}

// A time the hub gives in Unix seconds, shown as every stored time is (empty for none).
export const unixText = (sec: number): string => (sec > 0 ? timeText(new Date(sec * 1000).toISOString()) : '')

// A calendar date of the user's zone as YYYY-MM-DD, `back` days before `d`.
export function localDate(d: Date, back = 0): string {
  const x = new Date(d.getFullYear(), d.getMonth(), d.getDate() - back)
  const two = (n: number) => String(n).padStart(2, '0')
  return `${x.getFullYear()}-${two(x.getMonth() + 1)}-${two(x.getDate())}`
}

// A picked instant (milliseconds) as the back-end takes it: RFC 3339, or '' for none.
export const instantArg = (ms: number | null | undefined): string => (ms ? new Date(ms).toISOString() : '')

// The hub's log types, in words.
export const logTypes: Record<number, Text> = {
  1: { zh: '充值', en: 'Top-up' },
  2: { zh: '消费', en: 'Usage' },
  3: { zh: '管理', en: 'Admin' },
  4: { zh: '系统', en: 'System' },
  5: { zh: '错误', en: 'Error' },
}
export const tenantStatus: Record<number, Text> = {
  1: { zh: '启用', en: 'Active' },
  2: { zh: '已停用', en: 'Disabled' },
  3: { zh: '已暂停', en: 'Suspended' },
}
