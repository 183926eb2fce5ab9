// The pasted text as the list of links the program checks: one a line, blank
// lines dropped. A blank inside a line stays, so the program names that link.
export function splitLinks(text: string): string[] {
  return text.split(/\r?\n|\r/).filter((s) => s.trim().length > 0)
}

export interface PendingCapture {
  transactionId: string
  url: string
  fileName: string
  referrer: string
  createdAt: string
}

// Whether an engine event says the waiting captures changed.
export function pendingChanged(event: Record<string, unknown>): boolean {
  const inner = event.event as Record<string, unknown> | undefined
  return event.service === 'agent' && inner?.type === 'pendingCapturesChanged'
}
