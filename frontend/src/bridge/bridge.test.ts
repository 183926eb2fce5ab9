import { afterEach, describe, expect, it, vi } from 'vitest'
import { BackendError, TransportError, createBridge, type BridgeHost } from './index'

// A stand-in for the desktop window's script message handler.
function webkitHost() {
  const posted: unknown[] = []
  const postMessage = vi.fn((text: string) => {
    posted.push(JSON.parse(text))
  })
  const host: BridgeHost = { webkit: { messageHandlers: { deck: { postMessage } } } }
  return Object.assign(host, { posted, postMessage })
}

function dispatch(host: BridgeHost, message: unknown) {
  host.__deck!.dispatch(message)
}

type Listener = (ev: MessageEvent) => void

class FakeEventSource {
  static instances: FakeEventSource[] = []
  readyState = 0
  readonly listeners = new Map<string, Set<Listener>>()
  constructor(
    readonly url: string,
    readonly init?: EventSourceInit,
  ) {
    FakeEventSource.instances.push(this)
  }
  addEventListener(type: string, fn: Listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set())
    this.listeners.get(type)!.add(fn)
  }
  removeEventListener(type: string, fn: Listener) {
    this.listeners.get(type)?.delete(fn)
  }
  close() {
    this.readyState = 2
  }
  count(type: string) {
    return this.listeners.get(type)?.size ?? 0
  }
  fire(type: string, data?: string) {
    for (const fn of [...(this.listeners.get(type) ?? [])]) fn(new MessageEvent(type, { data }))
  }
  open() {
    this.readyState = 1
    this.fire('open')
  }
  refuse() {
    this.readyState = 2
    this.fire('error')
  }
}

interface Sent {
  url: string
  init: RequestInit
  body: unknown
}

// fetch that answers from a queue and insists on being called on its window, as browsers do.
function webHost(...answers: Array<Response | Error>) {
  const sent: Sent[] = []
  const host = {
    sent,
    EventSource: FakeEventSource as typeof FakeEventSource | undefined,
    fetch(this: unknown, url: RequestInfo | URL, init: RequestInit = {}) {
      if (this !== host) throw new TypeError('Illegal invocation')
      sent.push({ url: String(url), init, body: JSON.parse(String(init.body)) })
      const next = answers.shift() ?? new Error('no answer queued')
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(next)
    },
  }
  return host
}

const json = (body: unknown, status = 200) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status })

afterEach(() => {
  FakeEventSource.instances = []
  vi.useRealTimers()
})

describe('transport choice', () => {
  it('uses the window message handler when it exists', async () => {
    const host = Object.assign(webkitHost(), { fetch: vi.fn() })
    const bridge = createBridge(host)
    expect(bridge.kind).toBe('webkit')
    const pending = bridge.call('GetSystemInfo')
    expect(host.posted).toHaveLength(1)
    expect(host.fetch).not.toHaveBeenCalled()
    dispatch(host, { type: 'reply', id: (host.posted[0] as { id: number }).id, result: 1 })
    await expect(pending).resolves.toBe(1)
  })

  it('falls back to the web shell without a handler', async () => {
    const host = webHost(json({ result: 'x' }))
    const bridge = createBridge(host)
    expect(bridge.kind).toBe('web')
    await expect(bridge.call('GetSystemInfo')).resolves.toBe('x')
    expect(host.sent[0]!.url).toBe('/rpc')
    expect('__deck' in host).toBe(false)
  })

  it('ignores a webkit object without the deck handler', () => {
    const host = Object.assign(webHost(), { webkit: { messageHandlers: {} } })
    expect(createBridge(host).kind).toBe('web')
  })
})

describe('desktop window transport', () => {
  it('sends calls as typed messages with distinct ids and matches replies out of order', async () => {
    const host = webkitHost()
    const bridge = createBridge(host)
    const first = bridge.call('GetSystemInfo')
    const second = bridge.call('GetSystemInfo')
    const [a, b] = host.posted as Array<{ id: number }>
    expect(a).toEqual({ type: 'call', id: a!.id, method: 'GetSystemInfo', args: [] })
    expect(b!.id).not.toBe(a!.id)
    expect(host.postMessage.mock.calls[0]![0]).toBeTypeOf('string')

    dispatch(host, { type: 'reply', id: b!.id, result: 'second' })
    dispatch(host, JSON.stringify({ type: 'reply', id: a!.id, result: 'first' }))
    await expect(first).resolves.toBe('first')
    await expect(second).resolves.toBe('second')
  })

  it.each([
    { name: 'error text', reply: { error: 'config store not initialized' }, error: BackendError, message: 'config store not initialized' },
    { name: 'empty error text', reply: { error: '' }, error: BackendError, message: '' },
    { name: 'malformed error', reply: { error: 42 }, error: TransportError, message: 'bridge: call GetSystemInfo: malformed error in reply' },
  ])('rejects on $name', async ({ reply, error, message }) => {
    const host = webkitHost()
    const pending = createBridge(host).call('GetSystemInfo')
    dispatch(host, { type: 'reply', id: (host.posted[0] as { id: number }).id, ...reply })
    const err = await pending.catch((e: unknown) => e)
    expect(err).toBeInstanceOf(error)
    expect(err).toBeInstanceOf(Error)
    expect((err as Error).message).toBe(message)
  })

  it('resolves null for a reply without result and ignores stray or repeated replies', async () => {
    const host = webkitHost()
    const pending = createBridge(host).call('GetSystemInfo')
    const id = (host.posted[0] as { id: number }).id
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    dispatch(host, { type: 'reply', id: id + 100, result: 'stray' })
    dispatch(host, { type: 'reply', id, error: null })
    dispatch(host, { type: 'reply', id, result: 'late' })
    dispatch(host, 'not json')
    dispatch(host, null)
    await expect(pending).resolves.toBeNull()
  })

  it('rejects when the handler refuses the message', async () => {
    const host = webkitHost()
    host.postMessage.mockImplementation(() => {
      throw new Error('handler gone')
    })
    const err = await createBridge(host).call('GetSystemInfo').catch((e: unknown) => e)
    expect(err).toBeInstanceOf(TransportError)
    expect((err as Error).message).toBe('bridge: call GetSystemInfo: handler gone')
  })

  it.each([
    { data: undefined, sent: null },
    { data: null, sent: null },
    { data: { a: [1, 'b'] }, sent: { a: [1, 'b'] } },
    { data: false, sent: false },
    { data: 0, sent: 0 },
  ])('emits $data with data $sent', async ({ data, sent }) => {
    const host = webkitHost()
    await createBridge(host).emit('frontend:ready', data)
    expect(host.posted).toEqual([{ type: 'emit', event: 'frontend:ready', data: sent }])
  })

  it('delivers events by name until unsubscribed', () => {
    const host = webkitHost()
    const bridge = createBridge(host)
    const got: unknown[] = []
    const other = vi.fn()
    const stop = bridge.on('activity:event', (d) => got.push(d))
    bridge.on('gateway:crash', other)

    dispatch(host, { type: 'event', event: 'activity:event', data: { phase: 'start' } })
    dispatch(host, { type: 'event', event: 'activity:event' })
    stop()
    dispatch(host, { type: 'event', event: 'activity:event', data: 'after' })

    expect(got).toEqual([{ phase: 'start' }, null])
    expect(other).not.toHaveBeenCalled()
  })
})

describe('listeners', () => {
  it('keeps each subscription of the same function apart', () => {
    const host = webkitHost()
    const bridge = createBridge(host)
    const fn = vi.fn()
    const stopA = bridge.on('e', fn)
    bridge.on('e', fn)
    stopA()
    stopA()
    dispatch(host, { type: 'event', event: 'e', data: 1 })
    expect(fn).toHaveBeenCalledTimes(1)
  })

  it('keeps delivering when a listener throws', () => {
    const host = webkitHost()
    const bridge = createBridge(host)
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const after = vi.fn()
    bridge.on('e', () => {
      throw new Error('broken page')
    })
    bridge.on('e', after)
    dispatch(host, { type: 'event', event: 'e', data: 2 })
    expect(after).toHaveBeenCalledWith(2)
    expect(errors).toHaveBeenCalled()
  })

  it('lets a listener unsubscribe another during delivery without skipping it', () => {
    const host = webkitHost()
    const bridge = createBridge(host)
    const second = vi.fn()
    let stopSecond = () => {}
    bridge.on('e', () => stopSecond())
    stopSecond = bridge.on('e', second)
    dispatch(host, { type: 'event', event: 'e', data: 3 })
    dispatch(host, { type: 'event', event: 'e', data: 4 })
    expect(second.mock.calls).toEqual([[3]])
  })
})

describe('web shell transport', () => {
  it('posts calls as JSON to /rpc on the same origin', async () => {
    const host = webHost(json({ result: { appVersion: 'v1', os: 'linux', arch: 'amd64' } }))
    const info = await createBridge(host).call('GetSystemInfo')
    expect(info).toEqual({ appVersion: 'v1', os: 'linux', arch: 'amd64' })
    const [req] = host.sent
    expect(req!.init.method).toBe('POST')
    expect(req!.init.credentials).toBe('same-origin')
    expect(new Headers(req!.init.headers).get('Content-Type')).toBe('application/json')
    expect(req!.body).toEqual({ method: 'GetSystemInfo', args: [] })
  })

  it.each([
    { name: 'a result', answer: json({ result: [1, 2] }), result: [1, 2] },
    { name: 'a false result', answer: json({ result: false }), result: false },
    { name: 'no result', answer: json({}), result: null },
    { name: 'a null error', answer: json({ result: 5, error: null }), result: 5 },
  ])('resolves $name', async ({ answer, result }) => {
    await expect(createBridge(webHost(answer)).call('GetSystemInfo')).resolves.toEqual(result)
  })

  it.each([
    { name: 'the method error', answer: json({ error: 'launch-prefs: write: disk full' }), type: BackendError, message: 'launch-prefs: write: disk full', status: undefined },
    { name: '401', answer: json('missing token', 401), type: TransportError, message: 'bridge: call GetSystemInfo: HTTP 401: missing token', status: 401 },
    { name: '403 with no body', answer: new Response(null, { status: 403 }), type: TransportError, message: 'bridge: call GetSystemInfo: HTTP 403', status: 403 },
    { name: '204', answer: new Response(null, { status: 204 }), type: TransportError, message: 'bridge: call GetSystemInfo: HTTP 204', status: 204 },
    { name: 'a reply that is not JSON', answer: json('<html>'), type: TransportError, message: 'bridge: call GetSystemInfo: reply is not JSON', status: 200 },
    { name: 'a reply that is an array', answer: json([1]), type: TransportError, message: 'bridge: call GetSystemInfo: reply is not an object', status: 200 },
    { name: 'a malformed error', answer: json({ error: { text: 'x' } }), type: TransportError, message: 'bridge: call GetSystemInfo: malformed error in reply', status: 200 },
    { name: 'a network failure', answer: new TypeError('Failed to fetch'), type: TransportError, message: 'bridge: call GetSystemInfo: Failed to fetch', status: undefined },
  ])('rejects on $name', async ({ answer, type, message, status }) => {
    const err = await createBridge(webHost(answer)).call('GetSystemInfo').catch((e: unknown) => e)
    expect(err).toBeInstanceOf(type)
    expect((err as Error).message).toBe(message)
    if (type === TransportError) expect((err as TransportError).status).toBe(status)
  })

  it('opens one credentialed event stream and maps named messages to listeners', () => {
    const bridge = createBridge(webHost())
    expect(FakeEventSource.instances).toHaveLength(1)
    const es = FakeEventSource.instances[0]!
    expect(es.url).toBe('/events')
    expect(es.init?.withCredentials).toBe(true)

    const a = vi.fn()
    const b = vi.fn()
    const stopA = bridge.on('update:available', a)
    const stopB = bridge.on('update:available', b)
    expect(es.count('update:available')).toBe(1)

    es.fire('update:available', '{"errorCount":0}')
    es.fire('gateway:crash', '"boom"')
    expect(a).toHaveBeenCalledWith({ errorCount: 0 })
    expect(b).toHaveBeenCalledWith({ errorCount: 0 })

    stopA()
    expect(es.count('update:available')).toBe(1)
    stopB()
    expect(es.count('update:available')).toBe(0)
    expect(FakeEventSource.instances).toHaveLength(1)
  })

  it('hands empty data over as null and drops data that is not JSON', () => {
    const bridge = createBridge(webHost())
    const es = FakeEventSource.instances[0]!
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const fn = vi.fn()
    bridge.on('x', fn)
    es.fire('x', '')
    es.fire('x', '{broken')
    expect(fn.mock.calls).toEqual([[null]])
    expect(warn).toHaveBeenCalled()
  })

  it('holds emits until the event stream is connected', async () => {
    const host = webHost(new Response(null, { status: 204 }))
    const bridge = createBridge(host)
    const done = bridge.emit('frontend:ready')
    await Promise.resolve()
    expect(host.sent).toHaveLength(0)
    FakeEventSource.instances[0]!.open()
    await done
    expect(host.sent).toHaveLength(1)
    expect(host.sent[0]!.url).toBe('/emit')
    expect(host.sent[0]!.body).toEqual({ event: 'frontend:ready', data: null })
    expect(host.sent[0]!.init.method).toBe('POST')
  })

  it('emits anyway when the stream is refused', async () => {
    const host = webHost(new Response(null, { status: 204 }))
    const bridge = createBridge(host)
    FakeEventSource.instances[0]!.refuse()
    await bridge.emit('x', { n: 1 })
    expect(host.sent[0]!.body).toEqual({ event: 'x', data: { n: 1 } })
  })

  it('emits anyway when the stream never connects', async () => {
    vi.useFakeTimers()
    const host = webHost(new Response(null, { status: 204 }))
    const bridge = createBridge(host, { streamWaitMs: 500 })
    const done = bridge.emit('x')
    await vi.advanceTimersByTimeAsync(499)
    expect(host.sent).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    await done
    expect(host.sent).toHaveLength(1)
  })

  it('rejects an emit the shell refuses', async () => {
    const host = webHost(json('bad origin', 403))
    const bridge = createBridge(host)
    FakeEventSource.instances[0]!.open()
    const err = await bridge.emit('x').catch((e: unknown) => e)
    expect(err).toBeInstanceOf(TransportError)
    expect((err as TransportError).status).toBe(403)
    expect((err as Error).message).toBe('bridge: emit x: HTTP 403: bad origin')
  })

  it('works without EventSource, emitting at once', async () => {
    const host = webHost(new Response(null, { status: 204 }))
    host.EventSource = undefined
    const bridge = createBridge(host)
    expect(bridge.on('x', () => {})).toBeTypeOf('function')
    await bridge.emit('x')
    expect(host.sent).toHaveLength(1)
  })
})
