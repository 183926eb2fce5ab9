import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import type { DLPPattern } from '../bridge'
import { byTestId, clickConfirmed, mountPage, typeInto, until } from './testing'
import DLPPage from './DLPPage.vue'

let patterns: DLPPattern[]

beforeEach(() => {
  patterns = [
    { name: 'pii.credit_card', description: 'card', regex: 'x', severity: 'critical', policy: 'redact' },
    { name: 'custom.ticket', description: 'ticket ids', regex: 'TCK-[0-9]+', severity: 'warning', policy: 'warn', tags: ['custom'] },
  ]
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    switch (method) {
      case 'ListDLPPatterns':
        return patterns
      case 'AddDLPPattern':
        patterns = [...patterns, args[0] as DLPPattern]
        return null
      case 'RemoveDLPPattern':
        patterns = patterns.filter((p) => p.name !== args[0])
        return true
      case 'ListDLPHits':
        return [
          {
            timestamp: '2026-03-02T10:00:00Z',
            source: 'gateway',
            path: '/v1/chat/completions',
            hit: { patternName: 'api_key.openai', severity: 'critical', policy: 'block', start: 0, end: 5, snippet: 'sk***12' },
          },
        ]
      case 'GetDLPStats':
        return { total: 1, bySeverity: null, byPolicy: { block: 1 }, byPattern: null, bySource: null }
      case 'ScanText':
        return {
          hits: [
            { patternName: 'custom.ticket', severity: 'warning', policy: 'warn', start: 5, end: 12, snippet: 'T*****1' },
            { patternName: 'pii.email', severity: 'info', policy: 'warn', start: 20, end: 30, snippet: 'a***b' },
          ],
          highestPolicy: 'warn',
          blocked: false,
          redacted: 'see TCK-001 and a@b.example',
        }
      default:
        return null
    }
  })
})

describe('DLP page', () => {
  it('marks built-in and custom patterns; only custom ones can be removed', async () => {
    const el = mountPage(DLPPage)
    await until(() => expect(byTestId(el, 'dlp-patterns')!.textContent).toContain('custom.ticket'))
    const table = byTestId(el, 'dlp-patterns')!
    expect(table.querySelector('thead')!.textContent).toContain('命中时')
    expect(table.textContent).toContain('内置')
    expect(table.textContent).toContain('自定义')
    expect(byTestId(el, 'dlp-remove-pii.credit_card')).toBeNull()
    await clickConfirmed(el, 'dlp-remove-custom.ticket')
    await until(() => expect(byTestId(el, 'dlp-patterns')!.textContent).not.toContain('custom.ticket'))
    // The recent block is listed with its masked snippet only.
    expect(byTestId(el, 'dlp-hits')!.textContent).toContain('拦截')
    expect(byTestId(el, 'dlp-hits')!.textContent).toContain('sk***12')
    expect(byTestId(el, 'dlp-blocked-count')!.textContent).toContain('1')
  })

  it('adds a custom pattern and tests one pattern against sample text', async () => {
    const el = mountPage(DLPPage)
    await until(() => expect(byTestId(el, 'dlp-add')).not.toBeNull())
    byTestId(el, 'dlp-add')!.click()
    await until(() => expect(byTestId(el, 'dlp-form')).not.toBeNull())
    typeInto(el, 'dlp-form-name', 'custom.project')
    typeInto(el, 'dlp-form-regex', 'PRJ-[0-9]{6}')
    await until(() => expect((byTestId(el, 'dlp-form-save') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'dlp-form-save')!.click()
    await until(() => expect(byTestId(el, 'dlp-patterns')!.textContent).toContain('custom.project'))
    expect(patterns.at(-1)).toMatchObject({ name: 'custom.project', regex: 'PRJ-[0-9]{6}', policy: 'warn' })

    byTestId(el, 'dlp-test-custom.ticket')!.click()
    typeInto(el, 'dlp-sample', 'see TCK-001 and a@b.example')
    await until(() => expect((byTestId(el, 'dlp-scan') as HTMLButtonElement).disabled).toBe(false))
    byTestId(el, 'dlp-scan')!.click()
    await until(() => expect(byTestId(el, 'dlp-scan-result')).not.toBeNull())
    const result = byTestId(el, 'dlp-scan-result')!.textContent!
    expect(result).toContain('命中 1 处')
    expect(result).toContain('custom.ticket')
    expect(result).not.toContain('pii.email')
  })
})
