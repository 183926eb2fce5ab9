import { BackendError, TransportError } from './errors'
import type { EmitRequest, RpcRequest } from './protocol'
import type { Deliver, Transport } from './transport'
import { showDialog, startDownloads, type DialogRequest } from './webDialogs'

type Listener = (ev: MessageEvent) => void

export interface EventSourceLike {
  readonly readyState: number
  addEventListener(type: string, listener: Listener): void
  removeEventListener(type: string, listener: Listener): void
  close(): void
}

export type EventSourceFactory = new (url: string, init?: EventSourceInit) => EventSourceLike

// The part of `window` the web-shell transport touches; tests hand in fakes.
export interface WebHost {
  fetch: typeof fetch
  EventSource?: EventSourceFactory
  // Where the shell's file dialogs and downloads are shown; without it there are none.
  document?: Document
}

export interface WebOptions {
  // How long an emit waits for the event stream to connect. The back-end answers
  // "frontend:ready" by sending the events it held back, so announcing before the stream is
  // up would lose them; a stream that never connects must not silence the page either.
  streamWaitMs?: number
}

const CLOSED = 2

export class WebTransport implements Transport {
  readonly kind = 'web'
  private readonly fetchFn: typeof fetch
  private readonly deliver: Deliver
  private readonly source: EventSourceLike | undefined
  private readonly listeners = new Map<string, Listener>()
  private readonly streamUp: Promise<void>
  private readonly streamWaitMs: number
  private readonly doc: Document | undefined

  constructor(host: WebHost, deliver: Deliver, options: WebOptions = {}) {
    // fetch throws "Illegal invocation" when called detached from its window.
    this.fetchFn = host.fetch.bind(host)
    this.deliver = deliver
    this.streamWaitMs = options.streamWaitMs ?? 3000
    this.source = openStream(host)
    this.doc = host.document
    const doc = this.doc
    if (this.source && doc) {
      // The back-end waits in a call until the page answers the dialog it asked for.
      this.source.addEventListener('shell:dialog', (ev) => {
        const data = parseData(ev.data)
        if (data.ok && data.value && typeof data.value === 'object') void showDialog(data.value as DialogRequest, this.fetchFn, doc)
      })
    }
    this.streamUp = new Promise((resolve) => {
      const source = this.source
      if (!source) return resolve()
      source.addEventListener('open', () => resolve())
      // Refused for good (401/403): the browser stops retrying and so do we.
      source.addEventListener('error', () => {
        if (source.readyState === CLOSED) resolve()
      })
    })
  }

  async call(method: string, args: unknown[]): Promise<unknown> {
    const request: RpcRequest = { method, args }
    const res = await this.post('/rpc', request, `call ${method}`)
    let body: unknown
    try {
      body = await res.json()
    } catch {
      throw new TransportError(`bridge: call ${method}: reply is not JSON`, res.status)
    }
    if (typeof body !== 'object' || body === null || Array.isArray(body)) {
      throw new TransportError(`bridge: call ${method}: reply is not an object`, res.status)
    }
    const reply = body as Record<string, unknown>
    // A file the call wrote where a save dialog pointed: the browser downloads it.
    if (reply.downloads !== undefined && this.doc) startDownloads(reply.downloads, this.doc)
    if (typeof reply.error === 'string') throw new BackendError(reply.error)
    if (reply.error !== undefined && reply.error !== null) {
      throw new TransportError(`bridge: call ${method}: malformed error in reply`, res.status)
    }
    return reply.result ?? null
  }

  async emit(event: string, data: unknown): Promise<void> {
    await this.waitForStream()
    const request: EmitRequest = { event, data: data ?? null }
    await this.post('/emit', request, `emit ${event}`, true)
  }

  watch(event: string): void {
    if (!this.source || this.listeners.has(event)) return
    const listener: Listener = (ev) => {
      const data = parseData(ev.data)
      if (data.ok) this.deliver(event, data.value)
      else console.warn(`bridge: dropped event ${event}: data is not JSON`)
    }
    this.listeners.set(event, listener)
    this.source.addEventListener(event, listener)
  }

  unwatch(event: string): void {
    const listener = this.listeners.get(event)
    if (!this.source || !listener) return
    this.listeners.delete(event)
    this.source.removeEventListener(event, listener)
  }

  private async post(path: string, body: unknown, what: string, anyOk = false): Promise<Response> {
    let res: Response
    try {
      res = await this.fetchFn(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        credentials: 'same-origin',
      })
    } catch (err) {
      throw new TransportError(`bridge: ${what}: ${err instanceof Error ? err.message : String(err)}`)
    }
    const ok = anyOk ? res.ok : res.status === 200
    if (!ok) {
      const detail = await safeText(res)
      throw new TransportError(`bridge: ${what}: HTTP ${res.status}${detail ? `: ${detail}` : ''}`, res.status)
    }
    return res
  }

  private waitForStream(): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined
    const timeout = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, this.streamWaitMs)
    })
    return Promise.race([this.streamUp, timeout]).finally(() => clearTimeout(timer))
  }
}

function openStream(host: WebHost): EventSourceLike | undefined {
  if (!host.EventSource) return undefined
  try {
    return new host.EventSource('/events', { withCredentials: true })
  } catch (err) {
    console.warn('bridge: cannot open the event stream', err)
    return undefined
  }
}

function parseData(text: unknown): { ok: true; value: unknown } | { ok: false } {
  if (typeof text !== 'string' || text === '') return { ok: true, value: null }
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    return { ok: false }
  }
}

async function safeText(res: Response): Promise<string> {
  try {
    const text = (await res.text()).trim()
    return text.length > 200 ? `${text.slice(0, 200)}…` : text
  } catch {
    return ''
  }
}
