import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, until } from './testing'
import LocalModelsPage from './LocalModelsPage.vue'

const reason = (en: string) => ({ zh: en, en })
const manualPlan = {
  tool: 'ollama',
  env: { goos: 'linux' },
  steps: [{ id: 'manual', reason: reason('an official page') }],
  skipped: [
    { id: 'native', code: 'platform', reason: reason('no installer for this system') },
    { id: 'winget', code: 'not-windows', reason: reason('not Windows') },
  ],
  manualUrl: 'https://ollama.com/download/linux',
  manualHint: reason('Open the official download page and install by hand'),
}
const report = (running: boolean) => ({
  generatedAt: '',
  ollama: { kind: 'ollama', running, version: running ? '0.12.3' : undefined, endpoint: 'http://127.0.0.1:1', anthropicCompatible: false },
  lmStudio: { kind: 'lmstudio', running: false, endpoint: '', anthropicCompatible: false },
})

beforeEach(() => bridge.call.mockReset())

describe('local models page', () => {
  it('shows the manual route with its link, starts the engine and shows it running', async () => {
    let running = false
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'LocalStackInstallPlan') return manualPlan
      if (method === 'DetectLocalModels') return report(running)
      if (method === 'LocalStackStartRuntime') {
        running = true
        return null
      }
      return null
    })
    const el = mountPage(LocalModelsPage)
    await until(() => expect(byTestId(el, 'ls-manual-link')).not.toBeNull())
    expect(byTestId(el, 'ls-manual-link')?.getAttribute('href')).toBe('https://ollama.com/download/linux')
    expect(byTestId(el, 'ls-skip-native')?.getAttribute('data-code')).toBe('platform')
    // Nothing of Windows on this system's page.
    expect(byTestId(el, 'ls-skip-winget')).toBeNull()
    expect(byTestId(el, 'ls-install')).toBeNull()
    await until(() => expect(byTestId(el, 'ls-start')).not.toBeNull())
    byTestId(el, 'ls-start')!.click()
    await until(() => expect(byTestId(el, 'ls-engine-version')?.textContent).toBe('v0.12.3'))
    expect(bridge.call).toHaveBeenCalledWith('LocalStackStartRuntime', 'ollama')
    expect(byTestId(el, 'ls-start')).toBeNull()
  })

  it('offers an install when a verified route is planned, and no download link', async () => {
    const plan = { ...manualPlan, steps: [{ id: 'native', reason: reason('vendor installer') }, ...manualPlan.steps] }
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'LocalStackInstallPlan') return plan
      if (method === 'DetectLocalModels') return report(false)
      if (method === 'InstallPlanStart') return { id: 'ip-1', tool: 'ollama', state: 'preparing', startedAt: '', finishedAt: '', request: { tool: 'ollama' } }
      return null
    })
    const el = mountPage(LocalModelsPage)
    await until(() => expect(byTestId(el, 'ls-install')).not.toBeNull())
    expect(byTestId(el, 'ls-manual-link')).toBeNull()
    byTestId(el, 'ls-install')!.click()
    await until(() => expect(byTestId(el, 'run-panel')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('InstallPlanStart', 'ollama')
    // The panel takes the engine's plan; the installer manager is not asked.
    expect(bridge.call).not.toHaveBeenCalledWith('InstallPlanPreview', 'ollama')
    expect(byTestId(el, 'run-route-native')).not.toBeNull()
  })

  it('says the feature is off in a locked app mode and asks nothing more', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'LocalStackInstallPlan') throw new Error('ls-locked: this feature is not available in this app mode')
      return report(false)
    })
    const el = mountPage(LocalModelsPage)
    await until(() => expect(byTestId(el, 'ls-locked')).not.toBeNull())
    expect(byTestId(el, 'ls-engine')).toBeNull()
    expect(bridge.call).not.toHaveBeenCalledWith('DetectLocalModels')
  })

  it('explains a start that found no engine', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'LocalStackInstallPlan') return manualPlan
      if (method === 'DetectLocalModels') return report(false)
      if (method === 'LocalStackStartRuntime') throw new Error('ls-no-runtime: the engine program was not found')
      return null
    })
    const el = mountPage(LocalModelsPage)
    await until(() => expect(byTestId(el, 'ls-start')).not.toBeNull())
    byTestId(el, 'ls-start')!.click()
    await until(() => expect(byTestId(el, 'ls-error')?.textContent).toContain('ls-no-runtime'))
  })
})
