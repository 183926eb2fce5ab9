import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import AiderPanel from './AiderPanel.vue'

let installed = true
let injected = { tool: 'aider', success: true, message: 'Aider credentials injected successfully' }

beforeEach(() => {
  installed = true
  injected = { tool: 'aider', success: true, message: 'Aider credentials injected successfully' }
  bridge.call.mockReset()
  bridge.call.mockImplementation((method: string) => {
    switch (method) {
      case 'DetectAider':
        return Promise.resolve(installed ? { installed: true, path: '/h/.local/bin/aider', version: '0.86.1' } : { installed: false, path: '', version: '' })
      case 'InjectAiderCredentials':
        return Promise.resolve(injected)
    }
    return Promise.reject(new Error(`unexpected ${method}`))
  })
})

const text = (root: HTMLElement, id: string) => byTestId(root, id)?.textContent ?? ''

describe('aider panel', () => {
  it('shows the detected version and the outcome of an injection', async () => {
    const root = mountPage(AiderPanel)
    await until(() => expect(text(root, 'aider-version')).toBe('0.86.1'))
    expect(text(root, 'aider-panel')).toContain('/h/.local/bin/aider')
    byTestId(root, 'aider-inject')!.click()
    await until(() => expect(text(root, 'aider-result')).toContain('Aider credentials injected successfully'))
  })

  it('says when aider is missing and shows a refused injection', async () => {
    installed = false
    injected = { tool: 'aider', success: false, message: 'no relay credentials available — add an endpoint with an API key in Gateway → Relay first' }
    const root = mountPage(AiderPanel)
    await until(() => expect(text(root, 'aider-installed')).toMatch(/未检测到|not found/))
    expect(byTestId(root, 'aider-version')).toBeNull()
    byTestId(root, 'aider-inject')!.click()
    await until(() => expect(text(root, 'aider-result')).toContain('no relay credentials available'))
  })
})
