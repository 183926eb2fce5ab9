// Code generated from the back-end's binding table when the program is built. DO NOT EDIT.

export interface LaunchPrefs {
  skipPermissionPrompts: boolean
}

export interface ProviderEndpoint {
  protocol: string
  baseUrl: string
}
export interface ProviderPreset {
  id: string
  name: string
  icon: string
  iconColor: string
  category: string
  baseUrl: string
  keyFormat: string
  docsUrl: string
  models: string
  description: string
  freeTier: boolean
  needsProxy: boolean
  balanceKind?: string
  group?: string
  region?: string
  plan?: string
  endpoints?: ProviderEndpoint[]
  source?: string
  wireNames?: Record<string, string>
  extraBody?: Record<string, unknown>
}

export interface SystemInfo {
  appVersion: string
  os: string
  arch: string
}

export interface CustomProvider {
  id: string
  name: string
  baseUrl: string
  apiKey: string
  defaultModels: string[] | null
  headers?: Record<string, string>
  docsUrl?: string
  description?: string
  createdAt: string
}

export interface CustomProviderTestResult {
  ok: boolean
  models: string[]
  latencyMs: number
  error?: string
}

export interface DeckMethods {
  DeleteCustomProvider(id: string): void
  FetchProviderModels(baseUrl: string, apiKey: string): string[]
  GetAppMode(): string
  GetAuditStats(): unknown
  GetAuditStatsWindow(windowMs: number): unknown
  GetConfigDir(): string
  GetCurrentPrincipal(): string
  GetLaunchPrefs(): LaunchPrefs
  GetProviderPreset(id: string): ProviderPreset | null
  GetProviderPresets(): ProviderPreset[]
  GetProviderPresetsByCategory(category: string): ProviderPreset[]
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
  ListCustomProviders(): CustomProvider[]
  LogFrontendError(boundary: string, message: string, stack: string, page: string): void
  OpenConfigDir(): void
  SaveCustomProvider(provider: CustomProvider): CustomProvider
  SetAppMode(mode: string): void
  SetSkipPermissionPrompts(skip: boolean): void
  TestCustomProvider(provider: CustomProvider): CustomProviderTestResult
  UndoAuditEntry(id: string): void
}
