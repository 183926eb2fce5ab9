// One tab of the Terminal page: its session id changes when the tool is restarted.
export interface TermTab {
  key: string
  title: string
  id: string
  // The core tool it runs, or empty for a command.
  tool: string
  exit: { code: number; error: string } | null
  restart: boolean
  note: string
}

export const sizes = [{ value: '80x24' }, { value: '100x30' }, { value: '120x40' }]

export function restartJobName(tab: TermTab): string {
  return `terminal-${tab.key}`
}

// Keystrokes go to the session one call at a time: separate calls may arrive in any order, so
// what is typed while a call is under way waits and goes out with the next one, in order.
export function inputQueue(send: (data: string) => Promise<unknown>): (data: string) => void {
  let pending = ''
  let busy = false
  const pump = async () => {
    busy = true
    while (pending) {
      const chunk = pending
      pending = ''
      await send(chunk).catch(() => undefined)
    }
    busy = false
  }
  return (data) => {
    pending += data
    if (!busy) void pump()
  }
}
