// A first message waiting for the assistant panel: another page (a hand-off,
// for example) leaves it here and opens the panel, which takes it once.
let pending = ''

export function setAssistDraft(text: string): void {
  pending = text
}

export function takeAssistDraft(): string {
  const text = pending
  pending = ''
  return text
}
