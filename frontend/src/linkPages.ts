import { on } from './bridge'

// deck:// open links and notification clicks name pages in their own words, fixed before this
// window was laid out in groups; these are the ones whose page here has another key. A name
// that is a page key here opens that page as it is.
const linkNames: Record<string, string> = {
  settings: 'system',
  relay: 'channels',
  snapshots: 'config-safety',
  automation: 'routines',
  prompts: 'library',
  'agent-templates': 'library',
  // The project's context files are edited beside its conversations.
  context: 'conversations',
  // The notification settings are a tab of the settings in links and toasts.
  notify: 'notifications',
}

// The page a link or a notification click opens, or '' when this build has none for it (isPage
// says which keys are pages). A tab that is a page of its own here wins over the page it was a
// tab of: a budget notice names the gateway's usage tab, which is the Usage page.
export function pageForLink(page: string | undefined, tab: string | undefined, isPage: (key: string) => boolean): string {
  for (const name of [tab, page]) {
    const key = name ? (linkNames[name] ?? name) : ''
    if (key && isPage(key)) return key
  }
  return ''
}

interface NotificationOpen {
  kind?: string
  page?: string
  tab?: string
  threadId?: string
  action?: string
}

// A click on a desktop notice: the program shows the window; the page and tab named in the
// notice go to open.
let listening = false
export function listenNotificationOpen(open: (page: string, tab: string) => void): void {
  if (listening) return
  listening = true
  on<NotificationOpen>('desktop:notification-open', (ev) => open(ev?.page ?? '', ev?.tab ?? ''))
}
