import { beforeEach, describe, expect, it, vi } from 'vitest'

type Handler = (data: unknown) => void
const handlers = new Map<string, Handler>()
const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn(),
}))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, until } from './testing'
import DoctorPage from './DoctorPage.vue'

const orphan = {
  id: 'path-orphan:/home/u/gone', severity: 'warn', domain: 'path', title: '用户 PATH 中的目录已不存在',
  detail: '/home/u/gone', fixId: 'path-remove:/home/u/gone', fixLabel: '从 PATH 移除', reversible: true,
}
const readOnly = {
  id: 'config-not-writable:claude', severity: 'critical', domain: 'config', title: '配置目录无法写入',
  detail: '/home/u/.claude: permission denied', fixId: '', fixLabel: '', reversible: false,
}
const report = (findings: unknown[] | null) => ({ ranAt: '2026-12-17T10:00:00.123+08:00', durationMs: 42, findings })

const reinstallPreview = {
  fixId: 'node-reinstall', title: '重新部署内置 Node.js', steps: ['重新下载并解压 Deck 内置的 Node.js 运行环境。'],
  changes: null, backup: '不改动你的配置，无需备份。', undo: '不需要还原：只是把丢失的运行环境补回来。',
  needsAdmin: true, warning: '需要联网，耗时取决于网速。',
}
const nodeFinding = { ...orphan, id: 'portable-node-broken', fixId: 'node-reinstall', fixLabel: '重新部署', reversible: false }

// A promise the test settles by hand, for calls that are still running.
function pending<T>() {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => { resolve = r })
  return { promise, resolve }
}

const text = (root: HTMLElement, id: string) => byTestId(root, id)?.textContent?.trim() ?? ''
const findingsOf = (root: HTMLElement, group: string) =>
  [...(byTestId(root, `doctor-group-${group}`)?.querySelectorAll<HTMLElement>('[data-testid="doctor-finding"]') ?? [])]
// The i-th of a list the test has just waited for.
function nth<T>(list: T[], i: number): T {
  const v = list[i]
  if (v === undefined) throw new Error(`no item ${i}`)
  return v
}

beforeEach(() => {
  localStorage.clear()
  lang.value = 'zh'
  handlers.clear()
  bridge.call.mockReset()
  bridge.on.mockReset()
  bridge.on.mockImplementation((event: string, fn: Handler) => {
    handlers.set(event, fn)
    return () => handlers.delete(event)
  })
})

describe('doctor page', () => {
  it('shows a run as running, then the findings by severity with domain, title and detail', async () => {
    const run = pending<unknown>()
    bridge.call.mockImplementation((method: string) => {
      if (method === 'RunDoctor') return run.promise
      if (method === 'ListDoctorFixBackups') return Promise.resolve(null)
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(DoctorPage)
    await until(() => expect(text(el, 'doctor-backups-empty')).toBe('还没有可以还原的修复'))
    byTestId(el, 'doctor-run')!.click()
    await until(() => expect(text(el, 'doctor-run')).toBe('体检中…'))
    expect(byTestId(el, 'doctor-run')!.hasAttribute('disabled')).toBe(true)

    run.resolve(report([readOnly, orphan]))
    await until(() => expect(text(el, 'doctor-run')).toBe('开始体检'))
    expect(text(el, 'doctor-ran-at')).toContain('42 ms')
    const critical = findingsOf(el, 'critical')
    const warn = findingsOf(el, 'warn')
    expect(critical.map((f) => f.dataset.id)).toEqual(['config-not-writable:claude'])
    expect(warn.map((f) => f.dataset.id)).toEqual(['path-orphan:/home/u/gone'])
    expect(byTestId(el, 'doctor-group-info')).toBeNull()
    expect(nth(critical, 0).textContent).toContain('config')
    expect(text(nth(critical, 0), 'doctor-finding-title')).toBe('配置目录无法写入')
    expect(text(nth(critical, 0), 'doctor-finding-detail')).toBe('/home/u/.claude: permission denied')
    // Only a finding with a fix offers the button, captioned with its label.
    expect(byTestId(nth(critical, 0), 'doctor-fix')).toBeNull()
    expect(text(nth(warn, 0), 'doctor-fix')).toBe('从 PATH 移除')
    expect(byTestId(el, 'doctor-all-good')).toBeNull()
  })

  it('says so when a run finds nothing, and shows a failed run in the back-end words', async () => {
    const answers: Array<() => Promise<unknown>> = [
      () => Promise.resolve(report(null)),
      () => Promise.reject(new Error('体检没能开始')),
    ]
    bridge.call.mockImplementation((method: string) =>
      method === 'RunDoctor' ? answers.shift()!() : Promise.resolve([]))
    const el = mountPage(DoctorPage)
    byTestId(el, 'doctor-run')!.click()
    await until(() => expect(text(el, 'doctor-all-good')).toBe('没有发现问题'))
    byTestId(el, 'doctor-run')!.click()
    await until(() => expect(byTestId(el, 'doctor-run-error')?.textContent).toContain('体检没能开始'))
  })

  it('previews a fix, shows its stage and cancel while it applies, then the result and a new run', async () => {
    const apply = pending<unknown>()
    let runs = 0
    bridge.call.mockImplementation((method: string, ...args: unknown[]) => {
      switch (method) {
        case 'RunDoctor':
          runs++
          return Promise.resolve(report(runs === 1 ? [nodeFinding] : null))
        case 'ListDoctorFixBackups': return Promise.resolve([])
        case 'PreviewDoctorFix':
          expect(args).toEqual(['node-reinstall'])
          return Promise.resolve(reinstallPreview)
        case 'ApplyDoctorFix':
          expect(args).toEqual(['node-reinstall'])
          return apply.promise
        case 'CancelDoctorFix': return Promise.resolve(true)
      }
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(DoctorPage)
    byTestId(el, 'doctor-run')!.click()
    await until(() => expect(findingsOf(el, 'warn')).toHaveLength(1))
    byTestId(nth(findingsOf(el, 'warn'), 0), 'doctor-fix')!.click()

    await until(() => expect(text(el, 'doctor-preview-steps')).toBe('重新下载并解压 Deck 内置的 Node.js 运行环境。'))
    expect(byTestId(el, 'doctor-preview-changes')).toBeNull()  // no setting changes
    expect(text(el, 'doctor-preview-backup')).toBe('不改动你的配置，无需备份。')
    expect(text(el, 'doctor-preview-undo')).toBe('不需要还原：只是把丢失的运行环境补回来。')
    expect(text(el, 'doctor-preview-warning')).toBe('需要联网，耗时取决于网速。')
    expect(text(el, 'doctor-preview-admin')).toBe('可能会弹出管理员授权的提示。')
    expect(byTestId(el, 'doctor-stage')).toBeNull()

    byTestId(el, 'doctor-apply')!.click()
    await until(() => expect(text(el, 'doctor-stage')).toBe('进行中'))
    const stage = handlers.get('doctor:fix-stage')!
    stage({ fixId: 'node-reinstall', stage: 'download' })
    await until(() => expect(text(el, 'doctor-stage')).toBe('下载中'))
    stage({ fixId: 'some-other-fix', stage: 'install' })  // not this fix's stage
    stage({ fixId: 'node-reinstall', stage: 'prepare' })
    await until(() => expect(text(el, 'doctor-stage')).toBe('准备中'))
    stage({ fixId: 'node-reinstall', stage: 'install' })
    await until(() => expect(text(el, 'doctor-stage')).toBe('安装中'))

    byTestId(el, 'doctor-cancel')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('CancelDoctorFix'))
    apply.resolve({ fixId: 'node-reinstall', success: false, message: '已取消', rollbackId: '' })
    await until(() => expect(text(el, 'doctor-result')).toBe('已取消'))
    expect(byTestId(el, 'doctor-stage')).toBeNull()
    expect(byTestId(el, 'doctor-cancel')).toBeNull()
    // A failed fix keeps its preview to try again; the run after it is fresh.
    expect(byTestId(el, 'doctor-apply')).not.toBeNull()
    await until(() => expect(byTestId(el, 'doctor-all-good')).not.toBeNull())
    expect(runs).toBe(2)
  })

  it('shows the before and after of a setting, the success message, and back-end refusals', async () => {
    bridge.call.mockImplementation((method: string, id?: string) => {
      switch (method) {
        case 'RunDoctor': return Promise.resolve(report([orphan, { ...orphan, id: 'x', fixId: 'bogus', fixLabel: '' }]))
        case 'ListDoctorFixBackups': return Promise.resolve([])
        case 'PreviewDoctorFix':
          if (id === 'bogus') return Promise.reject(new Error('doctor: unknown fix id "bogus"'))
          return Promise.resolve({
            fixId: id, title: '从 PATH 移除不存在的文件夹', steps: ['把下面这个已经不存在的文件夹从你的用户 PATH 里去掉。'],
            changes: [{ target: '用户 PATH', before: '包含 /home/u/gone', after: '不再包含' }],
            backup: '修改前自动保存一条系统回滚记录。', undo: '到「设置 → 回滚历史」点还原即可。', needsAdmin: false,
          })
        case 'ApplyDoctorFix':
          return Promise.resolve({ fixId: id, success: true, message: '已从 PATH 移除 /home/u/gone', rollbackId: '' })
      }
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(DoctorPage)
    byTestId(el, 'doctor-run')!.click()
    await until(() => expect(findingsOf(el, 'warn')).toHaveLength(2))

    byTestId(nth(findingsOf(el, 'warn'), 1), 'doctor-fix')!.click()
    await until(() => expect(byTestId(el, 'doctor-preview-error')).not.toBeNull())
    expect(byTestId(el, 'doctor-preview-error')!.textContent).toContain('doctor: unknown fix id "bogus"')
    expect(byTestId(el, 'doctor-apply')).toBeNull()

    byTestId(nth(findingsOf(el, 'warn'), 0), 'doctor-fix')!.click()
    await until(() => expect(text(el, 'doctor-change-before')).toBe('包含 /home/u/gone'))
    expect(byTestId(el, 'doctor-preview-error')).toBeNull()
    expect(text(el, 'doctor-change-after')).toBe('不再包含')
    expect(byTestId(el, 'doctor-preview-changes')!.textContent).toContain('用户 PATH')
    expect(byTestId(el, 'doctor-preview-warning')).toBeNull()
    expect(byTestId(el, 'doctor-preview-admin')).toBeNull()
    byTestId(el, 'doctor-apply')!.click()
    await until(() => expect(text(el, 'doctor-result')).toBe('已从 PATH 移除 /home/u/gone'))
    expect(byTestId(el, 'doctor-apply')).toBeNull()  // done: the preview closes
  })

  it('shows an apply refused by the back-end', async () => {
    bridge.call.mockImplementation((method: string) => {
      switch (method) {
        case 'RunDoctor': return Promise.resolve(report([orphan]))
        case 'ListDoctorFixBackups': return Promise.resolve([])
        case 'PreviewDoctorFix': return Promise.resolve({ ...reinstallPreview, fixId: orphan.fixId })
        case 'ApplyDoctorFix': return Promise.reject(new Error('需要管理员权限'))
      }
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(DoctorPage)
    byTestId(el, 'doctor-run')!.click()
    await until(() => expect(findingsOf(el, 'warn')).toHaveLength(1))
    byTestId(nth(findingsOf(el, 'warn'), 0), 'doctor-fix')!.click()
    await until(() => expect(byTestId(el, 'doctor-apply')).not.toBeNull())
    byTestId(el, 'doctor-apply')!.click()
    await until(() => expect(byTestId(el, 'doctor-apply-error')?.textContent).toContain('需要管理员权限'))
  })

  it('lists the fix backups and restores one, with its message or its refusal', async () => {
    let listed = [
      { id: 'b2', fixId: 'git-longpaths', summary: 'Git core.longpaths 改为 true', createdAt: '2026-12-17T09:00:00+08:00' },
      { id: 'b1', fixId: 'motw-unblock', summary: '', createdAt: '2026-12-16T09:00:00+08:00' },
    ]
    bridge.call.mockImplementation((method: string, id?: string) => {
      switch (method) {
        case 'ListDoctorFixBackups': return Promise.resolve(listed)
        case 'RestoreDoctorFix':
          if (id === 'b1') return Promise.reject(new Error('找不到备份 "b1"（可能已还原过）'))
          listed = listed.filter((b) => b.id !== id)
          return Promise.resolve({ fixId: 'git-longpaths', success: true, message: '已把 Git 设置改回原来的样子。', rollbackId: '' })
      }
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(DoctorPage)
    const rows = () => [...el.querySelectorAll<HTMLElement>('[data-testid="doctor-backup-row"]')]
    await until(() => expect(rows()).toHaveLength(2))
    expect(nth(rows(), 0).textContent).toContain('Git core.longpaths 改为 true')
    expect(nth(rows(), 1).textContent).toContain('motw-unblock')  // no summary: the fix id stands in

    byTestId(nth(rows(), 0), 'doctor-restore')!.click()
    await until(() => expect(text(el, 'doctor-restore-note')).toBe('已把 Git 设置改回原来的样子。'))
    expect(bridge.call).toHaveBeenCalledWith('RestoreDoctorFix', 'b2')
    await until(() => expect(rows()).toHaveLength(1))

    byTestId(nth(rows(), 0), 'doctor-restore')!.click()
    await until(() => expect(byTestId(el, 'doctor-backup-error')?.textContent).toContain('找不到备份 "b1"（可能已还原过）'))
    expect(byTestId(el, 'doctor-restore-note')).toBeNull()
  })
})
