import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import BlobUploadPanel from './BlobUploadPanel.vue'

const body = () => document.body

beforeEach(() => bridge.call.mockReset())

describe('torrent and plugin uploads', () => {
  it('uploads each chosen torrent and shows its id or its refusal; a cancelled plugin pick uploads nothing', async () => {
    bridge.call.mockImplementation(async (method: string, kind?: string, path?: string) => {
      if (method === 'DlPickTorrentFiles') return ['/home/u/a.torrent', '/home/u/b.torrent']
      if (method === 'DlPickPluginFile') return ''
      if (method === 'DlUploadBlob' && path === '/home/u/a.torrent') return 'ab12'
      if (method === 'DlUploadBlob') throw new Error(`dl-upload: 引擎没有接收这个文件 (${kind})`)
      return null
    })
    mountPage(BlobUploadPanel)
    byTestId(body(), 'dl-upload-torrents')!.click()
    await until(() => expect(body().querySelectorAll('[data-testid="dl-upload-row"]').length).toBe(2))
    const a = body().querySelector('[data-testid="dl-upload-row"][data-name="a.torrent"]')!
    const b = body().querySelector('[data-testid="dl-upload-row"][data-name="b.torrent"]')!
    expect(a.getAttribute('data-blob')).toBe('ab12')
    expect(a.textContent).toContain('ab12')
    expect(b.getAttribute('data-blob')).toBe('')
    expect(byTestId(b as HTMLElement, 'error-text')?.textContent).toBeTruthy()

    byTestId(body(), 'dl-upload-plugin')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('DlPickPluginFile'))
    await until(() => expect((byTestId(body(), 'dl-upload-plugin') as HTMLButtonElement).disabled).toBe(false))
    expect(bridge.call.mock.calls.filter((c) => c[0] === 'DlUploadBlob')).toEqual([
      ['DlUploadBlob', 'torrents', '/home/u/a.torrent'],
      ['DlUploadBlob', 'torrents', '/home/u/b.torrent'],
    ])
  })
})
