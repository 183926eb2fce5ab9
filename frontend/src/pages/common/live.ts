import { onMounted, onUnmounted } from 'vue'
import { on } from '../../bridge'

// Runs fn when the user clicks the navigation item of the page that is already open: the menu
// reports no change then, yet the user asked to see the page afresh.
export function onNavReselect(fn: () => void): void {
  const handler = (ev: MouseEvent) => {
    const target = ev.target as Element | null
    if (target?.closest?.('[data-testid="nav"] .n-menu-item-content--selected')) fn()
  }
  onMounted(() => document.addEventListener('click', handler, true))
  onUnmounted(() => document.removeEventListener('click', handler, true))
}

// Keeps a page's figures live while it is open: every `everyMs`, and shortly after the activity
// meter reports a booked request (flow:tick frames that carry events). One reload at a time.
export function useLiveReload(reload: () => Promise<void>, everyMs = 5000, afterEventMs = 400): void {
  let running = false
  let timer: ReturnType<typeof setInterval> | undefined
  let soon: ReturnType<typeof setTimeout> | undefined
  let stop: (() => void) | undefined
  const run = async () => {
    if (running) return
    running = true
    try {
      await reload()
    } finally {
      running = false
    }
  }
  onMounted(() => {
    timer = setInterval(() => void run(), everyMs)
    stop = on<{ events?: unknown[] }>('flow:tick', (frame) => {
      if (!frame?.events?.length || soon) return
      soon = setTimeout(() => {
        soon = undefined
        void run()
      }, afterEventMs)
    })
  })
  onUnmounted(() => {
    clearInterval(timer)
    clearTimeout(soon)
    stop?.()
  })
}
