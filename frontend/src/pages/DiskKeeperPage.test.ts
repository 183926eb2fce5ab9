import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

type Handler = (data: unknown) => void
const handlers = new Map<string, Handler>()
const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  on: vi.fn(),
}))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, until } from './testing'
import DiskKeeperPage from './DiskKeeperPage.vue'

const MiB = 1024 * 1024
const GiB = 1024 * MiB
const location = (id: string, over: Record<string, unknown> = {}) => ({
  id, category: 'transcripts', tool: 'claude', name: `${id} 中文`, nameEn: `${id} english`, description: '', descriptionEn: '',
  path: `/home/u/${id}`, safety: 'safe', ageRule: { perFile: true, minAgeDays: 90, exts: ['.jsonl'] }, isFile: false,
  bytes: 700 * MiB, files: 3, oldBytes: 600 * MiB, oldFiles: 1, ageDays: 90, partial: false, unreadable: 0, diskRoot: '/',
  ...over,
})
const report = (scannedAt: string) => ({
  scannedAt, durationMs: 12, platform: 'linux', canClean: true, partial: true, transcriptDays: 90, checked: 3,
  locations: [
    location('claude-projects'),
    location('go-build', { category: 'caches', ageRule: { perFile: false, minAgeDays: 0 }, ageDays: 0, partial: true }),
    location('codex-sessions', { bytes: 0, oldBytes: 0, err: 'stat /home/u/.codex/sessions: not a directory' }),
    location('npm-cache', { category: 'caches', partial: true, err: 'scan-timeout: 这个位置太大,限定时间内只统计了一部分' }),
  ],
  disks: [
    { root: '/', total: 100 * GiB, free: 40 * GiB, system: true, locationIds: ['claude-projects'] },
    { root: '/mnt/data', total: 0, free: 0, system: false, locationIds: [], err: 'statvfs failed' },
  ],
  categories: ['transcripts', 'caches', 'models', 'logs', 'deck'].map((c) => ({
    category: c, bytes: c === 'transcripts' ? 700 * MiB : 0, reclaimable: c === 'transcripts' ? 600 * MiB : 0, locations: 0,
  })),
  advice: [
    { kind: 'transcripts_old', severity: 'warn', title: '90 天前的会话记录占了 600 MB', detail: '原文会进回收站', bytes: 600 * MiB,
      locationIds: ['claude-projects'], preselect: true },
    { kind: 'models_large', severity: 'info', title: '本地模型文件共 30 GB', detail: '按模型删除', bytes: 30 * GiB,
      locationIds: ['go-build'], preselect: false },
  ],
})
const text = (root: HTMLElement, id: string) => byTestId(root, id)?.textContent?.trim() ?? ''
const row = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-testid="dk-location-row"][data-id="${id}"]`)

function pending<T>() {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => { resolve = r })
  return { promise, resolve }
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

describe('disk keeper page', () => {
  it('shows the progress while scanning, then disks, advice and the rows with the advice ticked', async () => {
    const first = pending<unknown>()
    bridge.call.mockImplementation((method: string, arg: unknown) => {
      if (method === 'DiskKeeperScan' && arg === false) return first.promise
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(DiskKeeperPage)
    await until(() => expect(text(el, 'dk-rescan')).toBe('扫描中…'))
    handlers.get('diskkeeper:progress')!({ done: 2, total: 3, current: 'go-build' })
    await until(() => expect(byTestId(el, 'dk-progress')?.dataset.done).toBe('2'))
    expect(text(el, 'dk-progress-text')).toContain('已检查 2 / 3 个位置')
    first.resolve(report('2026-12-17T10:00:00Z'))
    await until(() => expect(text(el, 'dk-rescan')).toBe('重新扫描'))

    const disks = [...el.querySelectorAll<HTMLElement>('[data-testid="dk-disk"]')]
    expect(disks.map((d) => d.dataset.root)).toEqual(['/', '/mnt/data'])
    expect(disks[0]!.textContent).toContain('系统盘')
    expect(text(el, 'dk-disk-error')).toBe('statvfs failed')
    expect([...el.querySelectorAll<HTMLElement>('[data-testid="dk-category"]')].map((c) => c.dataset.category))
      .toEqual(['transcripts', 'caches', 'models', 'logs', 'deck'])
    const advice = [...el.querySelectorAll<HTMLElement>('[data-testid="dk-advice"]')]
    expect(advice.map((a) => a.dataset.kind)).toEqual(['transcripts_old', 'models_large'])
    expect(text(advice[0]!, 'dk-advice-title')).toBe('90 天前的会话记录占了 600 MB')
    expect(text(advice[0]!, 'dk-advice-severity')).toBe('注意')
    // Only preselecting advice ticks its locations.
    expect(row(el, 'claude-projects')!.dataset.selected).toBe('true')
    expect(row(el, 'go-build')!.dataset.selected).toBe('false')
    expect(text(row(el, 'claude-projects')!, 'dk-location-old')).toBe('600 MB')
    expect(text(row(el, 'go-build')!, 'dk-location-note')).toContain('只统计了一部分')
    expect(text(row(el, 'codex-sessions')!, 'dk-location-note')).toBe('stat /home/u/.codex/sessions: not a directory')
    expect(text(row(el, 'npm-cache')!, 'dk-location-note')).toBe('这个位置太大,限定时间内只统计了一部分')
    expect(byTestId(el, 'dk-partial')).not.toBeNull()

    lang.value = 'en'
    await until(() => expect(text(advice[0]!, 'dk-advice-title')).toBe('Transcripts older than 90 days take 600 MB'))
    expect(row(el, 'claude-projects')!.textContent).toContain('claude-projects english')
    expect(text(row(el, 'npm-cache')!, 'dk-location-note')).toBe('This place is too large to measure in the time allowed; measured in part')
    expect(text(advice[0]!, 'dk-advice-severity')).toBe('Warning')
  })

  it('rescans with force and opens a row, showing a refusal in the back-end words', async () => {
    const scans: unknown[] = []
    bridge.call.mockImplementation((method: string, arg: unknown) => {
      if (method === 'DiskKeeperScan') {
        scans.push(arg)
        return Promise.resolve(report(`2026-12-17T10:00:0${scans.length}Z`))
      }
      if (method === 'DiskKeeperOpen') {
        return arg === 'go-build' ? Promise.reject(new Error('location-not-found: 这个位置在磁盘上不存在了,重新扫描一下看看'))
          : Promise.resolve(null)
      }
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(DiskKeeperPage)
    await until(() => expect(row(el, 'claude-projects')).not.toBeNull())
    byTestId(el, 'dk-rescan')!.click()
    await until(() => expect(scans).toEqual([false, true]))
    byTestId(row(el, 'claude-projects')!, 'dk-open')!.click()
    await until(() => expect(text(el, 'dk-opened')).toContain('claude-projects 中文'))
    expect(bridge.call).toHaveBeenCalledWith('DiskKeeperOpen', 'claude-projects')
    byTestId(row(el, 'go-build')!, 'dk-open')!.click()
    await until(() => expect(text(el, 'dk-open-error')).toContain('这个位置在磁盘上不存在了'))
  })
  it('fills the apply bar from the answer when it overtakes the progress events, and a late event cannot move it back', async () => {
    const applied = pending<unknown>()
    bridge.call.mockImplementation((method: string) => {
      if (method === 'DiskKeeperScan') return Promise.resolve(report('2026-12-17T10:00:00Z'))
      if (method === 'DiskKeeperPlan') {
        return Promise.resolve({
          id: 'p1', createdAt: '2026-12-17T10:00:01Z', transcriptDays: 90, count: 3, totalBytes: 600 * MiB, truncated: false, canApply: true,
          entries: [1, 2, 3].map((i) => ({ path: `/home/u/claude-projects/${i}.jsonl`, bytes: 200 * MiB, isDir: false, locationId: 'claude-projects' })),
          locations: [{ id: 'claude-projects', name: 'c', nameEn: 'c', count: 3, bytes: 600 * MiB, ageDays: 90, partial: false }],
          skipped: [],
        })
      }
      if (method === 'DiskKeeperApply') return applied.promise
      throw new Error(`unexpected ${method}`)
    })
    const el = mountPage(DiskKeeperPage)
    await until(() => expect(row(el, 'claude-projects')?.dataset.selected).toBe('true'))
    byTestId(el, 'dk-plan')!.click()
    await until(() => expect(byTestId(el, 'dk-apply')).not.toBeNull())
    byTestId(el, 'dk-apply')!.click()
    await until(() => expect(byTestId(el, 'dk-confirm')).not.toBeNull())
    byTestId(el, 'dk-confirm')!.click()
    await until(() => expect(byTestId(el, 'dk-apply-progress')?.dataset.total).toBe('3'))
    handlers.get('diskkeeper:apply-progress')!({ done: 1, total: 3 })
    await until(() => expect(byTestId(el, 'dk-apply-progress')?.dataset.done).toBe('1'))
    applied.resolve({ planId: 'p1', moved: 2, bytes: 400 * MiB, missing: 1, failed: [], canceled: false, durationMs: 5 })
    await until(() => expect(byTestId(el, 'dk-result')?.dataset.moved).toBe('2'))
    expect(byTestId(el, 'dk-apply-progress')?.dataset.done).toBe('3')
    handlers.get('diskkeeper:apply-progress')!({ done: 2, total: 3 })
    await nextTick()
    expect(byTestId(el, 'dk-apply-progress')?.dataset.done).toBe('3')
  })
})
