import { describe, expect, it } from 'vitest'
import { failureText, sizeText, splitCode, stateText } from './words'

describe('memory words', () => {
  it('reads the code before a colon and a blank only', () => {
    expect(splitCode('prefs_unreadable: 偏好文件 /a 不是合法的 JSON')).toEqual({ code: 'prefs_unreadable', msg: '偏好文件 /a 不是合法的 JSON' })
    expect(splitCode('memsync: x')).toEqual({ code: 'memsync', msg: 'x' })
    expect(splitCode('No code:here')).toEqual({ code: '', msg: 'No code:here' })
    expect(splitCode('http://x: y').code).toBe('')
  })

  it('words known codes and states, and keeps unknown texts whole', () => {
    expect(failureText('locked: 个人记忆在企业终端用户模式下不可用').words.en).toBe('Personal memory is not available in the end-user mode')
    const crash = failureText('crashloop: sidecar crashed 5 times in 60s')
    expect(crash.words.zh).toBe('反复崩溃，已停止重试')
    expect(crash.original).toBe('sidecar crashed 5 times in 60s')
    expect(failureText('disk full').words).toEqual({ zh: 'disk full', en: 'disk full' })
    expect(stateText('running').zh).toBe('运行中')
    expect(stateText('').en).toBe('Unknown')
  })

  it('words the codes of the content and tool methods', () => {
    const gone = failureText('pending_gone: 这条提议已不存在(可能已确认、已忽略或过期被清理)')
    expect(gone.words.en).toBe('This suggestion is gone (confirmed, dismissed or expired)')
    const foreign = failureText('mcp_unreadable: 这个工具的配置文件不是标准格式(可能含注释或已损坏),Deck 不会擅自改写它:/h/.gemini/settings.json')
    expect(foreign.original.endsWith('/h/.gemini/settings.json')).toBe(true)
    expect(failureText('consent_required: x').words.en).toMatch(/^Memory generation needs your consent/)
  })

  it('tells small downloads in KiB and large ones in MiB', () => {
    expect(sizeText(512)).toBe('0.5 KiB')
    expect(sizeText(3 * 1024 * 1024 + 512 * 1024)).toBe('3.5 MiB')
  })
})
