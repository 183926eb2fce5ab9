// The page's side of deck:// links: one listener for the link events, which at
// start also empties the back-end's mailboxes. An import can arrive up to three
// times (sent at once, replayed at frontend:ready, taken from the mailbox), so
// imports are told apart by the link text.
import { ref } from 'vue'
import { call, on } from './bridge'
import { tr } from './i18n'
import { inPageLang } from './pages/common/text'

export interface LinkImport {
  type: string
  raw: string
  data: Record<string, unknown>
}
export interface LinkOpen {
  action: string
  page: string
  tab: string
  tool: string
  cwd: string
  thread: string
}

// What waits for the user: nothing a link carries is applied without a click.
export const pendingImport = ref<LinkImport | null>(null)
export const pendingOpen = ref<LinkOpen | null>(null)
export const linkError = ref('')
// A share bundle a link brought, as JSON text, for the Share bundles page to inspect.
export const pendingBundle = ref<string | null>(null)
// The outcome of the last download link: what the download center did with it.
export const downloadNotice = ref<{ ok: boolean; text: string } | null>(null)

export interface LinkDownload {
  count?: number
  ok?: boolean
  ignored?: number
  failed?: number
  code?: string
  message?: string
}

function noteDownload(ev: LinkDownload): void {
  const count = ev.count ?? 0
  const text =
    inPageLang(ev.message) ||
    (ev.ok
      ? tr({ zh: `已把 ${count} 个链接交给下载中心`, en: `${count} link(s) handed to the download center` })
      : tr({ zh: '下载链接没有被接收', en: 'The download link was not taken' }))
  downloadNotice.value = { ok: !!ev.ok && !ev.failed, text }
}

const seen = new Set<string>()

function offerImport(ev: { type?: unknown; raw?: unknown; data?: unknown }): void {
  const raw = typeof ev.raw === 'string' ? ev.raw : ''
  if (typeof ev.type !== 'string' || seen.has(raw)) return
  seen.add(raw)
  let data: unknown = ev.data
  if (typeof data === 'string') {
    try {
      data = JSON.parse(data)
    } catch {
      data = {}
    }
  }
  pendingImport.value = { type: ev.type, raw, data: (data ?? {}) as Record<string, unknown> }
}

export function startLinkListener(): () => void {
  // The mailboxes are a convenience: a page whose back-end lacks them still works.
  try {
    return listen()
  } catch (err) {
    console.error('deeplink: listener not started', err)
    return () => {}
  }
}

function listen(): () => void {
  const offs = [
    on<LinkImport>('deeplink:import', (ev) => offerImport(ev ?? {})),
    on<{ reason?: string }>('deeplink:import-error', (ev) => (linkError.value = ev?.reason ?? '')),
    on<LinkOpen>('deeplink:open', (ev) => (pendingOpen.value = ev)),
    on<{ reason?: string }>('deeplink:open-error', (ev) => (linkError.value = ev?.reason ?? '')),
    on<LinkDownload>('deeplink:download', (ev) => noteDownload(ev ?? {})),
  ]
  const ignore = (): void => {}
  call('TakePendingDeeplinkImport').then((n) => {
    if (n?.type) offerImport(n)
  }, ignore)
  call('TakePendingDeeplinkImportError').then((n) => {
    if (n?.reason) linkError.value = n.reason
  }, ignore)
  call('TakePendingDeeplinkOpen').then((n) => {
    if (n?.error) linkError.value = n.error
    else if (n?.action) pendingOpen.value = n as unknown as LinkOpen
  }, ignore)
  return () => offs.forEach((off) => off())
}
