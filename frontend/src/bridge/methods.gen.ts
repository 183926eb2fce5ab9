// Code generated from the back-end's binding table when the program is built. DO NOT EDIT.

export interface LaunchPrefs {
  skipPermissionPrompts: boolean
}

export interface SystemInfo {
  appVersion: string
  os: string
  arch: string
}

export interface DeckMethods {
  GetAppMode(): string
  GetAuditStats(): unknown
  GetAuditStatsWindow(windowMs: number): unknown
  GetConfigDir(): string
  GetCurrentPrincipal(): string
  GetLaunchPrefs(): LaunchPrefs
  GetRuntimeEvents(n: number): unknown
  GetRuntimeHealthSummary(): unknown
  GetSystemInfo(): SystemInfo
  GetUsageReport(days: number): unknown
  IsModeLocked(): boolean
  KeyringDelete(name: string): void
  KeyringGet(name: string): string
  KeyringSet(name: string, value: string): void
  ListAuditCapabilities(): Record<string, string>
  ListAuditEntries(limit: number, filter: unknown): unknown
  LogFrontendError(boundary: string, message: string, stack: string, page: string): void
  OpenConfigDir(): void
  SetAppMode(mode: string): void
  SetSkipPermissionPrompts(skip: boolean): void
  UndoAuditEntry(id: string): void
}
