import { call } from '../../bridge'

export interface AppSettings {
  language?: string
  closeToTray?: boolean
  [key: string]: unknown
}

// Saves some settings on top of the stored ones, so nothing else the file holds changes;
// resolves with the settings as saved.
export async function saveAppSettings(patch: Partial<AppSettings>): Promise<AppSettings> {
  const current = ((await call('GetAppSettings')) as AppSettings | null) ?? {}
  const next = { ...current, ...patch }
  await call('SaveAppSettings', next)
  return next
}
