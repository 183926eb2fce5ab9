import { lang } from '../../i18n'

interface Named {
  kind: string
  name: string
  description?: string
}

// The maker's built-in channel carries its Chinese name and description from the store; in
// English its twins are shown. A user's own channel keeps the name the user gave it.
export const isHostedChannel = (c: { kind: string }) => c.kind === 'kavra'

export function channelName(c: Named): string {
  if (isHostedChannel(c) && lang.value === 'en') return 'Kavra official gateway'
  return c.name
}

export function channelDescription(c: Named): string {
  if (isHostedChannel(c) && lang.value === 'en') return 'All-format AI gateway for OpenAI, Claude and Gemini clients, 30+ model vendors'
  return c.description ?? ''
}
