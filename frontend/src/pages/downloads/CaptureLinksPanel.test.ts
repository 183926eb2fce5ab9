import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => {
  const handlers = new Map<string, (data: unknown) => void>()
  return {
    handlers,
    call: vi.fn(),
    on: vi.fn((name: string, fn: (data: unknown) => void) => {
      handlers.set(name, fn)
      return () => handlers.delete(name)
    }),
  }
})
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import CaptureLinksPanel from './CaptureLinksPanel.vue'
import { splitLinks } from './capture'

function setInput(root: HTMLElement, id: string, value: string): void {
  const el = byTestId(root, id)!.querySelector('textarea, input') as HTMLInputElement
  el.value = value
  el.dispatchEvent(new Event('input'))
}

const result = { accepted: 1, ignored: 0, failed: 0, transactionIds: ['t1'], taskIds: [] }

beforeEach(() => {
  bridge.call.mockReset()
  bridge.handlers.clear()
})

describe('links into the download centre', () => {
  it('splits pasted text into lines, keeping blanks inside a line', () => {
    expect(splitLinks('https://a/1\r\n\n  https://a/2 x \n')).toEqual(['https://a/1', '  https://a/2 x '])
  })

  it('shows the program\'s refusal under the box, then the counts of a good submission', async () => {
    let pending: string[] = []
    bridge.call.mockImplementation(async (method: string, arg?: { urls: string[] }) => {
      if (method === 'DlGetPrefs') return { clipboardWatch: false }
      if (method === 'DlClipboardPending') return pending
      if (method === 'DlSubmitURLs') {
        if (arg!.urls[0] === 'mailto:a@b') throw new Error('第 1 个链接不是支持的下载链接(支持 http / https / ftp / magnet / ed2k / thunder)')
        return result
      }
      return null
    })
    const root = mountPage(CaptureLinksPanel)
    setInput(root, 'dl-submit-links', 'mailto:a@b')
    await until(() => expect((byTestId(root, 'dl-submit') as HTMLButtonElement).disabled).toBe(false))
    byTestId(root, 'dl-submit')!.click()
    await until(() => expect(byTestId(root, 'dl-submit-error')?.textContent).toContain('第 1 个链接不是支持的下载链接'))
    expect(byTestId(root, 'dl-submit-counts')).toBeNull()

    setInput(root, 'dl-submit-links', 'https://example.com/a.zip')
    setInput(root, 'dl-submit-referer', 'https://page.example/')
    byTestId(root, 'dl-submit')!.click()
    await until(() => expect(byTestId(root, 'dl-submit-counts')?.getAttribute('data-accepted')).toBe('1'))
    expect(byTestId(root, 'dl-submit-error')).toBeNull()
    expect(bridge.call).toHaveBeenCalledWith('DlSubmitURLs', {
      urls: ['https://example.com/a.zip'],
      fileName: '',
      referer: 'https://page.example/',
      source: 'page',
    })

    // A clipboard hit brings the prompt; a failed accept keeps it with the reason.
    pending = ['https://example.com/b.zip']
    bridge.handlers.get('dl:clipboard:hit')!({ count: 1 })
    await until(() => expect(byTestId(root, 'dl-clip-link')?.textContent).toBe('https://example.com/b.zip'))
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'DlClipboardAccept') throw new Error('dl-crashloop: 引擎连续重启失败,已停止自动重启,请手动重启')
      if (method === 'DlClipboardPending') return pending
      return null
    })
    byTestId(root, 'dl-clip-accept')!.click()
    await until(() => expect(byTestId(root, 'dl-clip-error')?.textContent).toContain('dl-crashloop'))
    expect(byTestId(root, 'dl-clip-prompt')).toBeTruthy()
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'DlClipboardAccept') {
        pending = []
        return result
      }
      if (method === 'DlClipboardPending') return pending
      return null
    })
    byTestId(root, 'dl-clip-accept')!.click()
    await until(() => expect(byTestId(root, 'dl-clip-prompt')).toBeNull())
  })

  it('turns clipboard watching on through the program and shows a refusal', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'DlGetPrefs') return { clipboardWatch: false }
      if (method === 'DlClipboardPending') return []
      if (method === 'DlSetClipboardWatch') throw new Error('dl-locked: 下载中心在该模式下不可用')
      return null
    })
    const root = mountPage(CaptureLinksPanel)
    await until(() => expect(bridge.call).toHaveBeenCalledWith('DlGetPrefs'))
    ;(byTestId(root, 'dl-clipboard-switch') as HTMLElement).click()
    await until(() => expect(byTestId(root, 'dl-clipboard-error')?.textContent).toContain('dl-locked'))
    expect(bridge.call).toHaveBeenCalledWith('DlSetClipboardWatch', true)
  })
})
