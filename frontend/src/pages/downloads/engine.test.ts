import { describe, expect, it } from 'vitest'
import { EngineLink, errorHint, tokenProtocol, percent, progressOf, speedText, type SocketFactory } from './engine'

function fakeSocket() {
  const sent: Record<string, unknown>[] = []
  let protocols: string[] = []
  let url = ''
  const sock = {
    readyState: 1,
    onopen: null as ((ev: Event) => void) | null,
    onmessage: null as ((ev: MessageEvent) => void) | null,
    onclose: null as ((ev: CloseEvent) => void) | null,
    onerror: null as ((ev: Event) => void) | null,
    send(data: string) {
      const msg = JSON.parse(data)
      sent.push(msg)
      // Answer every call at once, hello included.
      queueMicrotask(() => sock.onmessage?.({ data: JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: msg.method === 'daemon.task.list' ? [{ taskId: 't' }] : {} }) } as MessageEvent))
    },
    close() {
      sock.onclose?.({} as CloseEvent)
    },
  }
  const factory: SocketFactory = (u, p) => {
    url = u
    protocols = p
    queueMicrotask(() => sock.onopen?.({} as Event))
    return sock as never
  }
  return { sock, sent, factory, get protocols() { return protocols }, get url() { return url } }
}

describe('EngineLink', () => {
  it('opens with the token subprotocol and says hello first', async () => {
    const f = fakeSocket()
    const link = new EngineLink(f.factory)
    await link.open({ wsUrl: 'ws://127.0.0.1:5/rpc', token: 'T', protocolVersion: 8, engineVersion: '1' })
    expect(f.url).toBe('ws://127.0.0.1:5/rpc')
    expect(f.protocols).toEqual(['ravozizu.rpc.v1', 'ravozizu.token.VA'])
    expect(f.sent[0]?.method).toBe('system.hello')
    expect((f.sent[0]?.params as { minProtocolVersion: number }).minProtocolVersion).toBe(8)
    await expect(link.call('daemon.task.list')).resolves.toEqual([{ taskId: 't' }])
  })

  it('hands engine events to listeners and fails calls when closed', async () => {
    const f = fakeSocket()
    const link = new EngineLink(f.factory)
    await link.open({ wsUrl: 'ws://x/rpc', token: 'T', protocolVersion: 8, engineVersion: '1' })
    const seen: unknown[] = []
    link.onEvent((e) => seen.push(e))
    f.sock.onmessage?.({ data: JSON.stringify({ jsonrpc: '2.0', method: 'service.event', params: { epoch: 'e', sequence: 1, event: { service: 'daemon' } } }) } as MessageEvent)
    f.sock.onmessage?.({ data: 'not json' } as MessageEvent)
    expect(seen).toEqual([{ service: 'daemon' }])
    link.close()
    expect(link.connected).toBe(false)
    await expect(link.call('x')).rejects.toThrow('not connected')
  })
})

describe('engine helpers', () => {
  it('encodes the token as unpadded base64url', () => {
    expect(tokenProtocol('ab?>')).toBe('ravozizu.token.YWI_Pg')
  })

  it('reads progress through the agent and from the daemon', () => {
    const msg = { type: 'engine', data: { type: 'taskProgress', taskId: 'a', speed: 9 } }
    expect(progressOf({ service: 'agent', event: { type: 'daemon', data: msg } })).toEqual({ taskId: 'a', speed: 9 })
    expect(progressOf({ service: 'daemon', event: msg })).toEqual({ taskId: 'a', speed: 9 })
    expect(progressOf({ service: 'daemon', event: { type: 'taskChanged', data: {} } })).toBeNull()
  })

  it.each([
    [{ status: 3, downloadedBytes: 0, totalBytes: 0 }, 100],
    [{ status: 1, downloadedBytes: 50, totalBytes: 200 }, 25],
    [{ status: 1, downloadedBytes: 5, totalBytes: 0 }, 0],
    [{ status: 1, downloadedBytes: 500, totalBytes: 200 }, 100],
  ])('percent of %o is %d', (t, want) => expect(percent(t)).toBe(want))

  it.each([
    [0, '0 B/s'],
    [512, '512 B/s'],
    [1536, '1.5 KB/s'],
    [5 * 1024 * 1024, '5.0 MB/s'],
  ])('speed %d reads %s', (bps, want) => expect(speedText(bps)).toBe(want))

  it('has a hint for every kind, a general one for the rest', () => {
    expect(errorHint('dl-port').en).toContain('port')
    expect(errorHint('dl-whatever').en).toContain('Restart')
  })
})
