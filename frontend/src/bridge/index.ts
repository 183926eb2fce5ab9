// The page's only way to the back-end. See protocol.ts for what travels on the wire.
import type { DeckMethods } from './methods.gen'
import type { Transport } from './transport'
import { WebKitTransport, webkitHandler, type WebKitHost } from './webkit'
import { WebTransport, type WebHost, type WebOptions } from './web'

export { BackendError, TransportError } from './errors'
export type * from './methods.gen'

export type MethodName = keyof DeckMethods
export type MethodArgs<K extends MethodName> = Parameters<DeckMethods[K]>
export type MethodResult<K extends MethodName> = ReturnType<DeckMethods[K]>
export type Unsubscribe = () => void

export interface Bridge {
  readonly kind: 'webkit' | 'web'
  // Rejects with BackendError carrying the method's own error text, or TransportError.
  call<K extends MethodName>(method: K, ...args: MethodArgs<K>): Promise<MethodResult<K>>
  on<T = unknown>(event: string, fn: (data: T) => void): Unsubscribe
  emit(event: string, data?: unknown): Promise<void>
}

export type BridgeHost = WebKitHost & Partial<WebHost>

export function createBridge(host: BridgeHost, options: WebOptions = {}): Bridge {
  const handlers = new Map<string, Set<{ fn: (data: unknown) => void }>>()

  const deliver = (event: string, data: unknown): void => {
    const set = handlers.get(event)
    if (!set) return
    for (const entry of [...set]) {
      try {
        entry.fn(data)
      } catch (err) {
        // One broken listener must not keep the event from the others.
        console.error(`bridge: listener for ${event} failed`, err)
      }
    }
  }

  const transport = pickTransport(host, deliver, options)

  return {
    kind: transport.kind,
    call<K extends MethodName>(method: K, ...args: MethodArgs<K>): Promise<MethodResult<K>> {
      return transport.call(method, args) as Promise<MethodResult<K>>
    },
    on<T = unknown>(event: string, fn: (data: T) => void): Unsubscribe {
      let set = handlers.get(event)
      if (!set) {
        set = new Set()
        handlers.set(event, set)
        transport.watch(event)
      }
      const entry = { fn: fn as (data: unknown) => void }
      set.add(entry)
      return () => {
        const current = handlers.get(event)
        if (!current || !current.delete(entry)) return
        if (current.size === 0) {
          handlers.delete(event)
          transport.unwatch(event)
        }
      }
    },
    emit(event: string, data?: unknown): Promise<void> {
      return transport.emit(event, data)
    },
  }
}

function pickTransport(
  host: BridgeHost,
  deliver: (event: string, data: unknown) => void,
  options: WebOptions,
): Transport {
  const handler = webkitHandler(host)
  if (handler) return new WebKitTransport(host, handler, deliver)
  if (!host.fetch) throw new Error('bridge: no desktop message handler and no fetch')
  return new WebTransport(host as WebHost, deliver, options)
}

let shared: Bridge | undefined

function bridge(): Bridge {
  shared ??= createBridge(window as unknown as BridgeHost)
  return shared
}

// 'web' when the page runs in a browser against the web shell: its dialogs then upload and
// download files instead of showing the desktop's own.
export function shellKind(): 'webkit' | 'web' {
  return bridge().kind
}

export function call<K extends MethodName>(method: K, ...args: MethodArgs<K>): Promise<MethodResult<K>> {
  return bridge().call(method, ...args)
}

export function on<T = unknown>(event: string, fn: (data: T) => void): Unsubscribe {
  return bridge().on(event, fn)
}

export function emit(event: string, data?: unknown): Promise<void> {
  return bridge().emit(event, data)
}
