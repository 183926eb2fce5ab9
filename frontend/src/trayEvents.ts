import { call, on } from './bridge'

// What the tray's menu asks of the page. The tray only names the command; the page carries it
// out with the methods its own buttons use, so a click there and a click here do the same.
let listening = false

async function toggleGateway(): Promise<void> {
  const st = (await call('GetGatewayStatus')) as { running?: boolean } | null
  await (st?.running ? call('StopGateway') : call('StartGateway'))
}

// Every tool the routing knows (its mapping and the connected apps) goes to the one channel.
async function applyRelay(channel: string): Promise<void> {
  if (!channel) return
  const mapping = ((await call('GetToolRelayMapping')) as Record<string, string> | null) ?? {}
  const apps = ((await call('GetRegisteredApps')) as Array<{ id: string }> | null) ?? []
  const next: Record<string, string> = {}
  for (const tool of [...Object.keys(mapping), ...apps.map((a) => a.id)]) next[tool] = channel
  await call('SaveToolRelayMapping', next)
}

function logged(p: Promise<unknown>, what: string): void {
  p.catch((err: unknown) => console.error(`tray: ${what} failed`, err))
}

export function listenTrayEvents(navigate: (page: string) => void): void {
  if (listening) return
  listening = true
  on('tray:switch-provider', () => navigate('channels'))
  on('tray:gateway-toggle', () => logged(toggleGateway(), 'gateway toggle'))
  on('tray:open-last-session', () => navigate('conversations'))
  on('tray:open-config-dir', () => logged(Promise.resolve(call('OpenConfigDir')), 'open config folder'))
  on<string>('tray:apply-relay', (id) => logged(applyRelay(typeof id === 'string' ? id : ''), 'apply relay'))
}
