import { reactive } from 'vue'
import { on } from './bridge'

// What the gateway told the page while it ran: a failed autostart (held by the back-end until
// the page says it is ready) and watchdog restarts. Kept here, not in the Gateway page, so a
// notice that arrives while another page is open is still there when the user looks.
export interface GatewayNotice {
  kind: 'autostart-failed' | 'crash'
  message: string
  attempt?: number
  at: string
}

export const gatewayNotices = reactive<GatewayNotice[]>([])

let listening = false

export function listenGatewayEvents(): void {
  if (listening) return
  listening = true
  const now = () => new Date().toISOString()
  on<{ message?: string }>('gateway:autostart-failed', (d) => {
    gatewayNotices.push({ kind: 'autostart-failed', message: d?.message ?? '', at: now() })
  })
  on<{ attempt?: number; error?: string }>('gateway:crash', (d) => {
    gatewayNotices.push({ kind: 'crash', message: d?.error ?? '', attempt: d?.attempt, at: now() })
  })
}

export function clearGatewayNotices(): void {
  gatewayNotices.splice(0)
}
