import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn() }))
vi.mock('../../bridge', () => bridge)

import { lang } from '../../i18n'
import { byTestId, mountPage, until } from '../testing'
import ShellMenuPanel from './ShellMenuPanel.vue'

const item = (id: string, label: string) => ({ id, label, icon: '/d/deck,0', command: `"/d/deck" "deck://open?action=${id}"` })
let status: { installed: boolean; partial: boolean; items: string[] }
let backups: Array<{ file: string; createdAt: string; reason: string; keyCount: number; items: string[] }>
let listeners: Record<string, () => void>

beforeEach(() => {
  lang.value = 'zh'
  status = { installed: false, partial: false, items: [] }
  backups = []
  listeners = {}
  bridge.on.mockReset()
  bridge.on.mockImplementation((event: string, fn: () => void) => {
    listeners[event] = fn
    return () => delete listeners[event]
  })
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'ShellMenuStatus':
        return {
          supported: true,
          status: { ...status, installedExe: '', backupCount: backups.length, win11: false, build: 0, classicMenu: false },
          available: [item('assist', '用 Deck 助手在此工作'), item('distill', '沉淀这个项目'), { ...item('terminal:claude', '在此启动 Claude'), tool: 'claude' }],
          exePath: '/d/deck',
          stale: false,
        }
      case 'ShellMenuBackups':
        return backups
      case 'ShellMenuPreview':
        return [
          { op: 'set', key: 'HKCU\\Software\\Classes\\Directory\\shell\\KavraDeck', name: 'MUIVerb', type: 'REG_SZ', value: 'Kavra Deck', exists: true, old: 'Kavra Deck', unchanged: true },
          { op: 'delete-key', key: 'HKCU\\Software\\Classes\\Directory\\shell\\KavraDeck\\shell\\03-terminal-claude', name: '', exists: true, unchanged: false },
        ]
      case 'ShellMenuInstall': {
        const had = status.installed
        status = { installed: true, partial: false, items: args[0] as string[] }
        if (had) backups = [{ file: 'backup-20260101-101010.123.json', createdAt: '', reason: 'before-install', keyCount: 12, items: ['assist'] }]
        return { backupFile: had ? 'backup-20260101-101010.123.json' : '', items: args[0] }
      }
      case 'ShellMenuRestore':
        status = { installed: true, partial: false, items: ['assist'] }
        return { backupFile: 'backup-20260101-101011.000.json', items: ['assist'] }
      case 'ShellMenuUninstall':
        throw new Error('busy: 另一项右键菜单操作还没结束,请稍后再试')
      default:
        return null
    }
  })
})

describe('Folder context menu panel', () => {
  it('installs the ticked entries, then shows the backup and restores it', async () => {
    const el = mountPage(ShellMenuPanel)
    await until(() => expect(byTestId(el, 'shellmenu-item-assist')).not.toBeNull())
    expect(byTestId(el, 'shellmenu-no-backups')).not.toBeNull()
    // assist and distill are ticked when nothing is installed yet; add the terminal entry.
    byTestId(el, 'shellmenu-item-terminal:claude')!.click()
    byTestId(el, 'shellmenu-install')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('ShellMenuInstall', ['assist', 'distill', 'terminal:claude'], false))
    await until(() => expect(byTestId(el, 'shellmenu-notice')!.textContent).toContain('右键菜单已添加'))
    expect(byTestId(el, 'shellmenu-state')!.textContent).toContain('已安装')

    byTestId(el, 'shellmenu-item-distill')!.click()
    byTestId(el, 'shellmenu-install')!.click()
    await until(() => expect(byTestId(el, 'shellmenu-notice')!.textContent).toContain('backup-20260101-101010.123.json'))
    const row = byTestId(el, 'shellmenu-backup-backup-20260101-101010.123.json')!
    expect(row.textContent).toContain('安装前')
    row.querySelector('button')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('ShellMenuRestore', 'backup-20260101-101010.123.json'))
    await until(() => expect(byTestId(el, 'shellmenu-notice')!.textContent).toContain('已从 backup-20260101-101010.123.json 还原'))
  })

  it('shows the preview as a table of changes and a refusal as an error', async () => {
    status = { installed: true, partial: true, items: ['assist'] }
    const el = mountPage(ShellMenuPanel)
    await until(() => expect(byTestId(el, 'shellmenu-partial')).not.toBeNull())
    byTestId(el, 'shellmenu-preview')!.click()
    await until(() => expect(byTestId(el, 'shellmenu-changes')).not.toBeNull())
    const rows = byTestId(el, 'shellmenu-changes')!.querySelectorAll('tbody tr')
    expect(rows.length).toBe(2)
    expect(rows[0]!.textContent).toContain('写入（不变）')
    expect(rows[1]!.textContent).toContain('删除键')
    expect(rows[1]!.textContent).toContain('03-terminal-claude')
    expect(bridge.call).toHaveBeenCalledWith('ShellMenuPreview', ['assist'], false)

    byTestId(el, 'shellmenu-uninstall')!.click()
    await until(() => expect(byTestId(el, 'shellmenu-error')!.textContent).toContain('busy: 另一项右键菜单操作还没结束'))
  })

  it('on this system previews the file managers’ files, with the entries named in the page language', async () => {
    localStorage.setItem('kavra-deck.lang', 'en')
    const { lang } = await import('../../i18n')
    lang.value = 'en'
    const files = [
      { op: 'write-file', key: '/h/.local/share/kio/servicemenus/kavra-deck.desktop', name: 'Dolphin', value: 'Work here with Deck assistant', exists: false, unchanged: false },
      { op: 'write-file', key: '/h/.local/share/nemo/actions/kavra-deck-01-assist.nemo_action', name: 'Nemo', value: 'Work here with Deck assistant', exists: true, unchanged: false },
    ]
    const base = bridge.call.getMockImplementation()!
    bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => (method === 'ShellMenuPreview' ? files : base(method, ...args)))
    const el = mountPage(ShellMenuPanel)
    await until(() => expect(byTestId(el, 'shellmenu-item-assist')?.textContent).toContain('Work here with Deck assistant'))
    byTestId(el, 'shellmenu-preview')!.click()
    await until(() => expect(byTestId(el, 'shellmenu-changes')).not.toBeNull())
    const table = byTestId(el, 'shellmenu-changes')!
    expect(table.querySelector('thead')!.textContent).toContain('Read by')
    const rows = table.querySelectorAll('tbody tr')
    expect(rows[0]!.textContent).toContain('Write file')
    expect(rows[0]!.textContent).toContain('kio/servicemenus/kavra-deck.desktop')
    expect(rows[1]!.textContent).toContain('Rewrite file')
    expect(el.textContent).not.toContain('HKCU')
    expect(el.textContent).not.toMatch(/[\u4e00-\u9fff]/)
    lang.value = 'zh'
    localStorage.removeItem('kavra-deck.lang')
  })

  it('reloads when the menu changed elsewhere', async () => {
    const el = mountPage(ShellMenuPanel)
    await until(() => expect(listeners['shellmenu:changed']).toBeDefined())
    status = { installed: true, partial: false, items: ['distill'] }
    listeners['shellmenu:changed']!()
    await until(() => expect(byTestId(el, 'shellmenu-state')!.textContent).toContain('已安装'))
  })
})
