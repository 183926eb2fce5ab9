import { BackendError, TransportError } from './errors'
import type { CallMessage, EmitMessage } from './protocol'
import type { Deliver, Transport } from './transport'

export interface MessageHandler {
  postMessage(message: string): void
}

// The part of `window` the desktop transport touches; tests hand in a plain object.
export interface WebKitHost {
  webkit?: { messageHandlers?: { deck?: MessageHandler } }
  __deck?: { dispatch(message: unknown): void }
}

interface Pending {
  method: string
  resolve(value: unknown): void
  reject(reason: Error): void
}

export function webkitHandler(host: WebKitHost): MessageHandler | undefined {
  return host.webkit?.messageHandlers?.deck
}

export class WebKitTransport implements Transport {
  readonly kind = 'webkit'
  private readonly handler: MessageHandler
  private readonly deliver: Deliver
  private readonly pending = new Map<number, Pending>()
  private nextId = 1

  constructor(host: WebKitHost, handler: MessageHandler, deliver: Deliver) {
    this.handler = handler
    this.deliver = deliver
    host.__deck = { dispatch: (message: unknown) => this.dispatch(message) }
  }

  call(method: string, args: unknown[]): Promise<unknown> {
    const id = this.nextId++
    const message: CallMessage = { type: 'call', id, method, args }
    return new Promise((resolve, reject) => {
      this.pending.set(id, { method, resolve, reject })
      try {
        this.handler.postMessage(JSON.stringify(message))
      } catch (err) {
        this.pending.delete(id)
        reject(new TransportError(`bridge: call ${method}: ${describe(err)}`))
      }
    })
  }

  emit(event: string, data: unknown): Promise<void> {
    const message: EmitMessage = { type: 'emit', event, data: data ?? null }
    try {
      this.handler.postMessage(JSON.stringify(message))
      return Promise.resolve()
    } catch (err) {
      return Promise.reject(new TransportError(`bridge: emit ${event}: ${describe(err)}`))
    }
  }

  // The window delivers every event; filtering by name happens in the bridge.
  watch(): void {}
  unwatch(): void {}

  private dispatch(raw: unknown): void {
    let message: unknown = raw
    if (typeof raw === 'string') {
      try {
        message = JSON.parse(raw)
      } catch {
        console.warn('bridge: dropped a message that is not JSON')
        return
      }
    }
    if (typeof message !== 'object' || message === null) {
      console.warn('bridge: dropped a message that is not an object')
      return
    }
    const m = message as Record<string, unknown>
    if (m.type === 'reply' && typeof m.id === 'number') {
      const waiting = this.pending.get(m.id)
      if (!waiting) return
      this.pending.delete(m.id)
      if (typeof m.error === 'string') {
        waiting.reject(new BackendError(m.error))
      } else if (m.error !== undefined && m.error !== null) {
        waiting.reject(new TransportError(`bridge: call ${waiting.method}: malformed error in reply`))
      } else {
        waiting.resolve(m.result ?? null)
      }
      return
    }
    if (m.type === 'event' && typeof m.event === 'string') {
      this.deliver(m.event, m.data ?? null)
      return
    }
    console.warn('bridge: dropped a message of unknown shape')
  }
}

function describe(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}
