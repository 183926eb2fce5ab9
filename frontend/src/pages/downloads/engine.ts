// The page's own line to the download engine: the program's loopback bridge,
// opened with the session token that DlConnectInfo hands out, JSON-RPC on a
// WebSocket with system.hello first. The agent's access key never reaches the page.
import type { DlConnection } from '../../bridge'
import type { Text } from '../../i18n'

export interface EngineTask {
  taskId: string
  url: string
  fileName: string
  saveDir: string
  status: number
  downloadedBytes: number
  totalBytes: number
  errorMessage: string
  speed?: number
}

type SocketLike = Pick<WebSocket, 'send' | 'close' | 'readyState'> & {
  onopen: ((ev: Event) => void) | null
  onmessage: ((ev: MessageEvent) => void) | null
  onclose: ((ev: CloseEvent) => void) | null
  onerror: ((ev: Event) => void) | null
}
export type SocketFactory = (url: string, protocols: string[]) => SocketLike

interface Pending {
  resolve: (v: unknown) => void
  reject: (e: Error) => void
}

// The session token travels base64url-encoded, since a subprotocol may not hold every character.
export function tokenProtocol(token: string): string {
  const b64 = btoa(String.fromCharCode(...new TextEncoder().encode(token)))
  return 'ravozizu.token.' + b64.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

export class EngineLink {
  private ws: SocketLike | null = null
  private next = 0
  private pending = new Map<number, Pending>()
  private listeners = new Set<(event: Record<string, unknown>) => void>()

  constructor(private readonly factory: SocketFactory = (u, p) => new WebSocket(u, p)) {}

  async open(info: DlConnection): Promise<void> {
    this.close()
    const ws = this.factory(info.wsUrl, ['ravozizu.rpc.v1', tokenProtocol(info.token)])
    this.ws = ws
    await new Promise<void>((resolve, reject) => {
      ws.onopen = () => resolve()
      ws.onerror = () => reject(new Error('bridge: connection refused'))
    })
    ws.onmessage = (ev) => this.receive(String(ev.data))
    ws.onclose = () => {
      if (this.ws === ws) this.ws = null
      this.failAll('bridge: connection closed')
    }
    ws.onerror = null
    await this.call('system.hello', {
      clientName: 'kavra-deck-page',
      clientVersion: '1',
      minProtocolVersion: info.protocolVersion,
      maxProtocolVersion: info.protocolVersion,
      requestedRole: 'agent',
      capabilities: [],
    })
  }

  get connected(): boolean {
    return this.ws !== null
  }

  call<T = unknown>(method: string, params: Record<string, unknown> = {}): Promise<T> {
    const ws = this.ws
    if (!ws) return Promise.reject(new Error('bridge: not connected'))
    const id = ++this.next
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject })
      ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }))
    })
  }

  // Engine events ("service.event" frames), the event itself.
  onEvent(fn: (event: Record<string, unknown>) => void): () => void {
    this.listeners.add(fn)
    return () => this.listeners.delete(fn)
  }

  close(): void {
    const ws = this.ws
    this.ws = null
    if (ws) ws.close()
    this.failAll('bridge: connection closed')
  }

  private failAll(text: string): void {
    for (const p of this.pending.values()) p.reject(new Error(text))
    this.pending.clear()
  }

  private receive(raw: string): void {
    let msg: { id?: number; result?: unknown; error?: { message?: string }; method?: string; params?: { event?: unknown } }
    try {
      msg = JSON.parse(raw)
    } catch {
      return
    }
    if (typeof msg.id === 'number') {
      const p = this.pending.get(msg.id)
      if (!p) return
      this.pending.delete(msg.id)
      if (msg.error) p.reject(new Error(msg.error.message ?? 'engine error'))
      else p.resolve(msg.result)
      return
    }
    if (msg.method === 'service.event' && msg.params && typeof msg.params.event === 'object' && msg.params.event) {
      for (const fn of [...this.listeners]) fn(msg.params.event as Record<string, unknown>)
    }
  }
}

// A progress event's task id and speed, from the daemon's engine messages
// as they come through the agent or straight from the daemon.
export function progressOf(event: Record<string, unknown>): { taskId: string; speed: number } | null {
  let inner = event.event as Record<string, unknown> | undefined
  if (event.service === 'agent' && inner?.type === 'daemon') inner = inner.data as Record<string, unknown> | undefined
  if (!inner || inner.type !== 'engine') return null
  const msg = inner.data as Record<string, unknown> | undefined
  if (!msg || msg.type !== 'taskProgress' || typeof msg.taskId !== 'string') return null
  return { taskId: msg.taskId, speed: typeof msg.speed === 'number' ? msg.speed : 0 }
}

export function statusText(status: number): Text {
  switch (status) {
    case 0: return { zh: '排队中', en: 'Queued' }
    case 1: return { zh: '下载中', en: 'Downloading' }
    case 2: return { zh: '已暂停', en: 'Paused' }
    case 3: return { zh: '已完成', en: 'Finished' }
    case 4: return { zh: '失败', en: 'Failed' }
    case 5: return { zh: '准备中', en: 'Preparing' }
    default: return { zh: '未知', en: 'Unknown' }
  }
}

export function percent(t: Pick<EngineTask, 'downloadedBytes' | 'totalBytes' | 'status'>): number {
  if (t.status === 3) return 100
  if (!t.totalBytes || t.totalBytes <= 0) return 0
  return Math.min(100, Math.floor((t.downloadedBytes / t.totalBytes) * 100))
}

export function speedText(bps: number): string {
  if (!bps || bps <= 0) return '0 B/s'
  const units = ['B/s', 'KB/s', 'MB/s', 'GB/s']
  let v = bps
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`
}

export const stateLabels: Record<string, Text> = {
  idle: { zh: '未启动', en: 'Not started' },
  extracting: { zh: '解压中', en: 'Unpacking' },
  starting: { zh: '启动中', en: 'Starting' },
  running: { zh: '运行中', en: 'Running' },
  restarting: { zh: '重启中', en: 'Restarting' },
  crashloop: { zh: '反复崩溃,已停止', en: 'Crashed repeatedly, stopped' },
  stopping: { zh: '停止中', en: 'Stopping' },
  stopped: { zh: '已停止', en: 'Stopped' },
  failed: { zh: '启动失败', en: 'Failed to start' },
  locked: { zh: '当前模式不可用', en: 'Not available in this mode' },
}

// A plain hint for the last error, by its kind.
export function errorHint(kind: string): Text {
  switch (kind) {
    case 'dl-port': return { zh: '端口被别的程序占用了,关掉它或稍后重试', en: 'Another program holds the port; close it or try again later' }
    case 'dl-extract': return { zh: '解压引擎失败,检查磁盘空间后点「重启」', en: 'Unpacking the engine failed; check the free disk space, then Restart' }
    case 'dl-spawn': return { zh: '引擎程序没能启动,点「重启」再试一次', en: 'The engine program did not start; press Restart to try again' }
    case 'dl-timeout': return { zh: '引擎没有及时响应,点「重启」再试一次', en: 'The engine did not answer in time; press Restart to try again' }
    case 'dl-crashloop': return { zh: '引擎反复退出,已暂停自动重启;查看日志后点「重启」', en: 'The engine kept exiting, so automatic restarts stopped; read the log, then Restart' }
    case 'dl-incompatible': return { zh: '引擎版本与程序不匹配,请更新程序', en: 'The engine does not match this program; update the program' }
    case 'dl-unbundled': return { zh: '这个版本没有携带下载引擎', en: 'This build carries no download engine' }
    default: return { zh: '点「重启」再试一次,仍不行请查看日志', en: 'Press Restart to try again; if it persists, read the log' }
  }
}
