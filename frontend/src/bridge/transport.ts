export type Deliver = (event: string, data: unknown) => void

// What a shell connection must provide; the bridge keeps the listeners itself.
export interface Transport {
  readonly kind: 'webkit' | 'web'
  call(method: string, args: unknown[]): Promise<unknown>
  emit(event: string, data: unknown): Promise<void>
  // Called when an event name gets its first listener and when it loses its last one.
  watch(event: string): void
  unwatch(event: string): void
}
