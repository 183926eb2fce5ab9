import { afterEach, describe, expect, it, vi } from 'vitest'
import { showDialog, startDownloads } from './webDialogs'

interface Sent {
  url: string
  body: unknown
}

// A shell that answers each POST with the next queued reply.
function shell(replies: Array<{ status: number; body?: unknown }>) {
  const sent: Sent[] = []
  const fetchFn = vi.fn(async (url: string, init?: RequestInit) => {
    sent.push({ url, body: init?.body })
    const r = replies.shift() ?? { status: 204 }
    return new Response(r.body === undefined ? null : JSON.stringify(r.body), { status: r.status })
  }) as unknown as typeof fetch
  return { sent, fetchFn }
}

const q = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const settle = () => new Promise((r) => setTimeout(r, 0))

afterEach(() => {
  document.body.innerHTML = ''
  document.documentElement.lang = 'zh-CN'
})

describe('web shell dialogs', () => {
  it('a folder dialog keeps asking until the shell accepts the path, in the page language', async () => {
    document.documentElement.lang = 'en'
    const { sent, fetchFn } = shell([{ status: 422, body: { code: 'not-found', error: 'dialog: folder "/nope" does not exist' } }, { status: 200, body: { path: '/work' } }])
    const done = showDialog({ id: 'd1', kind: 'folder' }, fetchFn, document)
    const path = q('shell-dialog-path') as HTMLInputElement
    path.value = '/nope'
    q('shell-dialog-ok')!.click()
    await vi.waitFor(() => expect(q('shell-dialog-message')!.textContent).toBe('This folder does not exist: check the path'))
    expect(q('shell-dialog')).not.toBeNull()
    path.value = '/work'
    q('shell-dialog-ok')!.click()
    await done
    expect(q('shell-dialog')).toBeNull()
    expect(sent.map((s) => JSON.parse(String(s.body)))).toEqual([{ id: 'd1', path: '/nope' }, { id: 'd1', path: '/work' }])
  })

  it('an open dialog uploads the chosen file under its name; cancel tells the shell', async () => {
    const { sent, fetchFn } = shell([{ status: 200, body: { path: '/data/x/b.zip' } }])
    const done = showDialog({ id: 'o1', kind: 'open', filters: [{ name: 'ZIP', pattern: '*.zip;*.ZIP' }] }, fetchFn, document)
    const input = q('shell-dialog-file') as HTMLInputElement
    expect(input.getAttribute('accept')).toBe('.zip,.ZIP')
    q('shell-dialog-ok')!.click()
    await vi.waitFor(() => expect(q('shell-dialog-message')!.textContent).toBe('请先选择一个文件'))
    expect(sent).toHaveLength(0)
    const file = new File(['PK'], 'b 1.zip')
    Object.defineProperty(input, 'files', { value: [file] })
    q('shell-dialog-ok')!.click()
    await done
    expect(sent[0]!.url).toBe('/dialog/upload?id=o1&name=b%201.zip&last=1')
    expect(sent[0]!.body).toBe(file)

    const again = shell([])
    const cancelled = showDialog({ id: 'o2', kind: 'open' }, again.fetchFn, document)
    q('shell-dialog-cancel')!.click()
    await cancelled
    expect(JSON.parse(String(again.sent[0]!.body))).toEqual({ id: 'o2', cancel: true })
  })

  it('downloads only the shell’s own download links', async () => {
    const clicked: string[] = []
    const spy = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(`${this.getAttribute('href')} ${this.getAttribute('download')}`)
    })
    startDownloads([{ url: '/download/abc', name: 'deck-config.zip' }, { url: 'https://evil.example/x', name: 'x' }], document)
    startDownloads('not a list', document)
    await settle()
    expect(clicked).toEqual(['/download/abc deck-config.zip'])
    spy.mockRestore()
  })
})
