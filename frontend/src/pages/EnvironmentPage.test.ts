import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, typeInto, until } from './testing'
import EnvironmentPage from './EnvironmentPage.vue'

interface Entry {
  id: string
  action: string
  oldValue: string
  newValue: string
  oldExists?: boolean
  timestamp: string
}

const offStatus = {
  supported: true, enabled: false, args: '', startsMinimized: false, plannedCommand: '"/opt/deck/kavra-deck" --minimized',
  location: '~/.config/autostart/kavra-deck.desktop', needsRefresh: false, registeredExe: '', exeStale: false,
}

// A small back-end: the PATH, the variables and a journal, as the methods change them.
let path: string[]
let vars: Map<string, string>
let journal: Entry[]
let autostart: typeof offStatus
let calls: Array<[string, ...unknown[]]>
let seq = 0

function record(action: string, oldValue: string, newValue: string, oldExists?: boolean) {
  seq += 1
  journal.unshift({ id: `id-${seq}`, action, oldValue, newValue, oldExists, timestamp: `2024-05-01T10:00:${String(seq).padStart(2, '0')}Z` })
}

beforeEach(() => {
  lang.value = 'zh'
  path = ['/usr/local/go/bin']
  vars = new Map()
  journal = []
  autostart = { ...offStatus }
  calls = []
  seq = 0
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, ...args])
    switch (method) {
      case 'GetSystemEnvironment':
        return {
          pathEntries: path.map((dir) => ({ dir, exists: dir !== '/nowhere' })),
          autostart: { enabled: autostart.enabled, args: autostart.args, exe: autostart.registeredExe },
          git: { installed: true, version: 'git version 2.39.5', userName: 'Ada', userEmail: 'ada@example.test' },
        }
      case 'AutostartStatus':
        return { ...autostart }
      case 'GetRollbackHistory':
        return [...journal]
      case 'AddToPath': {
        const dir = args[0] as string
        if (/[:;]/.test(dir)) throw new Error(`directory must not contain a PATH separator or control character: "${dir}"`)
        record('path_add', path.join(':'), dir)
        path.push(dir)
        return null
      }
      case 'RemoveFromPath':
        record('path_remove', args[0] as string, path.join(':'))
        path = path.filter((d) => d !== args[0])
        return null
      case 'SetEnvironmentVariable': {
        const [name, value] = args as [string, string]
        record('env_set', vars.get(name) ?? '', `${name}=${value}`, vars.has(name))
        vars.set(name, value)
        return null
      }
      case 'ApplyRollback': {
        const e = journal.find((j) => j.id === args[0])
        if (!e) throw new Error(`rollback entry "${args[0]}" not found: no such file or directory`)
        journal = journal.filter((j) => j !== e)
        return null
      }
      case 'SetAutostartEnabled':
        autostart = args[0]
          ? { ...offStatus, enabled: true, args: '--minimized', startsMinimized: true, registeredExe: '/opt/deck/kavra-deck' }
          : { ...offStatus }
        return autostart
      default:
        return null
    }
  })
})

const rows = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>('[data-testid="env-history-row"]')]

describe('Environment page', () => {
  it('adds a PATH folder, marks what exists and removes it again', async () => {
    path.push('/nowhere')
    const el = mountPage(EnvironmentPage)
    await until(() => expect(el.querySelectorAll('[data-testid="env-path-row"]')).toHaveLength(2))
    const marks = [...el.querySelectorAll('[data-testid="env-path-exists"]')].map((m) => m.textContent?.trim())
    expect(marks).toEqual(['存在', '不存在'])
    typeInto(el, 'env-path-input', '  /home/u/bin  ')
    await until(() => expect(byTestId(el, 'env-path-add')!.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'env-path-add')!.click()
    await until(() => expect(el.querySelectorAll('[data-testid="env-path-row"]')).toHaveLength(3))
    expect(calls).toContainEqual(['AddToPath', '/home/u/bin'])
    expect(byTestId(el, 'env-path-note')!.textContent).toContain('新开的终端会读到新值')
    expect(rows(el)[0]!.dataset.action).toBe('path_add')

    const third = el.querySelectorAll<HTMLElement>('[data-testid="env-path-remove"]')[2]!
    third.click()
    await until(() => expect(el.querySelectorAll('[data-testid="env-path-row"]')).toHaveLength(2))
    expect(calls).toContainEqual(['RemoveFromPath', '/home/u/bin'])
    expect(rows(el)[0]!.textContent).toContain('PATH 移除')
  })

  it('words a refused folder in both languages', async () => {
    const el = mountPage(EnvironmentPage)
    await until(() => expect(byTestId(el, 'env-path-input')).not.toBeNull())
    typeInto(el, 'env-path-input', '/x:/y')
    await until(() => expect(byTestId(el, 'env-path-add')!.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'env-path-add')!.click()
    await until(() => expect(byTestId(el, 'env-path-error')).not.toBeNull())
    expect(byTestId(el, 'env-path-error')!.textContent).toContain('文件夹不能含有 : 或 ;')
    expect(journal).toHaveLength(0)
    lang.value = 'en'
    typeInto(el, 'env-path-input', '/a;b')
    byTestId(el, 'env-path-add')!.click()
    await until(() => expect(byTestId(el, 'env-path-error')!.textContent).toContain('A folder must not hold'))
    expect(byTestId(el, 'env-path-error')!.querySelector('[data-testid="error-text"]')!.textContent).not.toMatch(/[\u3400-\u9fff]/)
  })

  it('sets a variable, masks a secret one in the history until shown, and undoes from the list', async () => {
    const el = mountPage(EnvironmentPage)
    await until(() => expect(byTestId(el, 'env-var-name')).not.toBeNull())
    typeInto(el, 'env-var-name', 'OPENAI_API_KEY')
    await until(() => expect(byTestId(el, 'env-var-value')!.querySelector('input')!.type).toBe('password'))
    typeInto(el, 'env-var-value', 'sk-very-secret')
    await until(() => expect(byTestId(el, 'env-var-set')!.hasAttribute('disabled')).toBe(false))
    byTestId(el, 'env-var-set')!.click()
    await until(() => expect(rows(el)).toHaveLength(1))
    expect(calls).toContainEqual(['SetEnvironmentVariable', 'OPENAI_API_KEY', 'sk-very-secret'])
    expect(rows(el)[0]!.textContent).toContain('新建变量')
    expect(rows(el)[0]!.textContent).not.toContain('sk-very-secret')
    byTestId(rows(el)[0]!, 'env-history-reveal')!.click()
    await until(() => expect(rows(el)[0]!.textContent).toContain('sk-very-secret'))

    // A plain name's value shows as it is, and the input is plain text.
    typeInto(el, 'env-var-name', 'KAVRA_T')
    await until(() => expect(byTestId(el, 'env-var-value')!.querySelector('input')!.type).toBe('text'))
    typeInto(el, 'env-var-value', 'a b')
    byTestId(el, 'env-var-set')!.click()
    await until(() => expect(rows(el)).toHaveLength(2))
    expect(byTestId(rows(el)[0]!, 'env-history-to')!.textContent).toContain('a b')
    expect(byTestId(rows(el)[0]!, 'env-history-reveal')).toBeNull()

    byTestId(rows(el)[0]!, 'env-history-undo')!.click()
    await until(() => expect(rows(el)).toHaveLength(1))
    expect(calls).toContainEqual(['ApplyRollback', 'id-2'])
    expect(byTestId(el, 'env-history-note')!.textContent).toContain('已撤销')
  })

  it('shows a failed undo at its entry', async () => {
    journal = [{ id: 'gone', action: 'env_delete', oldValue: 'v', newValue: 'K', oldExists: true, timestamp: '2024-05-01T10:00:00Z' }]
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'ApplyRollback') throw new Error('rollback entry "gone" not found: no such file or directory')
      if (method === 'GetRollbackHistory') return [...journal]
      if (method === 'AutostartStatus') return offStatus
      if (method === 'GetSystemEnvironment') {
        return { pathEntries: [], autostart: { enabled: false, args: '', exe: '' }, git: { installed: false, version: '', userName: '', userEmail: '' } }
      }
      return null
    })
    const el = mountPage(EnvironmentPage)
    await until(() => expect(rows(el)).toHaveLength(1))
    expect(byTestId(el, 'env-git-missing')).not.toBeNull()
    byTestId(rows(el)[0]!, 'env-history-undo')!.click()
    await until(() => expect(byTestId(rows(el)[0]!, 'env-history-error')).not.toBeNull())
    expect(byTestId(rows(el)[0]!, 'env-history-error')!.textContent).toContain('这条记录已经撤销过')
  })

  it('shows the entry and turns autostart on', async () => {
    const el = mountPage(EnvironmentPage)
    await until(() => expect(byTestId(el, 'env-autostart-planned')).not.toBeNull())
    expect(byTestId(el, 'env-autostart-location')!.textContent).toBe('~/.config/autostart/kavra-deck.desktop')
    expect(byTestId(el, 'env-git-version')!.textContent).toBe('git version 2.39.5')
    byTestId(el, 'env-autostart-switch')!.click()
    await until(() => expect(byTestId(el, 'env-autostart-exe')).not.toBeNull())
    expect(calls).toContainEqual(['SetAutostartEnabled', true])
    expect(byTestId(el, 'env-autostart-state')!.textContent).toContain('最小化启动')
    expect(byTestId(el, 'env-autostart-sync')).toBeNull()
  })

  it('warns of an entry of another copy and syncs it to this one', async () => {
    lang.value = 'en'
    autostart = { ...offStatus, enabled: true, registeredExe: '/home/u/old/kavra-deck', exeStale: true, needsRefresh: true }
    const el = mountPage(EnvironmentPage)
    await until(() => expect(byTestId(el, 'env-autostart-stale')).not.toBeNull())
    expect(byTestId(el, 'env-autostart-stale')!.textContent).toContain('another copy')
    expect(byTestId(el, 'env-autostart-exe')!.textContent).toBe('/home/u/old/kavra-deck')
    byTestId(el, 'env-autostart-sync')!.click()
    await until(() => expect(byTestId(el, 'env-autostart-exe')!.textContent).toBe('/opt/deck/kavra-deck'))
    expect(calls).toContainEqual(['SetAutostartEnabled', true])
    expect(byTestId(el, 'env-autostart-stale')).toBeNull()
    await until(() => expect(byTestId(el, 'env-autostart-sync')).toBeNull())
  })
})
