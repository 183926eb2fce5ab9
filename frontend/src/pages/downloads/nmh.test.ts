import { describe, expect, it } from 'vitest'
import { blockText, fileAction, keyBefore, nmhReasons, policyText, reasonText, signalText, stateText } from './nmh'

describe('browser relay words', () => {
  it('names every reason the status gives', () => {
    const codes = ['read-failed', 'key-missing', 'value-missing', 'manifest-missing', 'manifest-invalid', 'manifest-no-path',
      'origins-mismatch', 'relay-moved', 'relay-missing', 'sidecar-missing', 'points-elsewhere', 'points-nowhere']
    for (const c of codes) expect(nmhReasons[c], c).toBeTruthy()
    expect(reasonText('')).toBeNull()
    expect(reasonText('new-code')).toEqual({ zh: 'new-code', en: 'new-code' })
  })

  it('puts states, signals and policies in words', () => {
    expect(stateText('otherInstall').en).toBe('Taken over by RavoZizu')
    expect(stateText('odd').zh).toBe('odd')
    expect(signalText({ kind: 'installDir', detail: '/l/RavoZizu' })).toEqual({ kind: { zh: '安装文件夹', en: 'Install folder' }, detail: '/l/RavoZizu' })
    expect(policyText({ browser: 'Chrome', code: 'blocklisted' }).en).toBe('Chrome: A policy blocks the relay host')
  })

  it('says why taking over is refused in both languages, and a new code in the back-end words', () => {
    expect(blockText('unbundled', '此构建没有内置下载引擎，无法启用浏览器扩展接管。').en).toBe(
      'This build carries no download engine, so browser extension takeover cannot be turned on.',
    )
    expect(blockText('ravozizu-installed', '').zh).toBe('浏览器扩展当前由 RavoZizu 接管；如需由 Deck 接管，请先卸载 RavoZizu。')
    expect(blockText('later-code', '新的原因')).toEqual({ zh: '新的原因', en: '新的原因' })
  })
})

describe('the takeover preview in words', () => {
  it('says what a key and a file are before the change', () => {
    expect(keyBefore({ beforeExists: false, before: '' }).zh).toBe('（没有）')
    expect(keyBefore({ beforeExists: true, before: '' }).en).toBe('(empty)')
    expect(keyBefore({ beforeExists: true, before: '/opt/rz/m.json' }).zh).toBe('/opt/rz/m.json')
    const cases: [boolean, string, string, string][] = [
      [false, '', '{}\n', 'New'],
      [true, '{}\n', '{}\n', 'Unchanged'],
      [true, '{"a":1}\n', '{}\n', 'Replaced'],
    ]
    for (const [beforeExists, before, after, want] of cases) expect(fileAction({ beforeExists, before, after }).en).toBe(want)
  })
})
