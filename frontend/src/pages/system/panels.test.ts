import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type Component } from 'vue'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../../bridge', () => bridge)

import { lang } from '../../i18n'
import { navigateKey } from '../../navigate'
import { byTestId, mountPage, typeInto, until } from '../testing'
import HealthScorePanel from './HealthScorePanel.vue'
import LocalModelsPanel from './LocalModelsPanel.vue'

const report = {
  totalScore: 71,
  maxScore: 100,
  categories: [
    { category: 'runtimes', score: 10, max: 20, label: 'health.runtimes', issues: ['Bun not installed'] },
    { category: 'tools', score: 15, max: 25, label: 'health.tools', issues: null },
    { category: 'config', score: 20, max: 25, label: 'health.config', issues: ['gemini: deprecated key'] },
    { category: 'gateway', score: 0, max: 20, label: 'health.gateway', issues: ['gateway not running'] },
    { category: 'system', score: 10, max: 10, label: 'health.system', issues: null },
  ],
  suggestions: [
    { id: 'install-runtime-bun', priority: 1, title: 'Bun not installed', action: 'install-runtime', target: 'bun' },
    { id: 'start-gateway', priority: 1, title: 'gateway not running', action: 'start-gateway', target: '' },
  ],
}

function mountWithNavigate(c: Component, onNavigate: (p: string) => void): HTMLElement {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(c)
  app.provide(navigateKey, onNavigate)
  app.mount(el)
  return el
}

beforeEach(() => {
  lang.value = 'zh'
  bridge.call.mockReset()
})

describe('health score panel', () => {
  it('shows the total, five bars with issues, and suggestions that open their pages', async () => {
    bridge.call.mockImplementation(async (m: string) => (m === 'ComputeHealthScore' ? report : null))
    const opened: string[] = []
    const el = mountWithNavigate(HealthScorePanel, (p) => opened.push(p))
    await until(() => expect(byTestId(el, 'health-total')!.textContent).toContain('71'))
    expect(byTestId(el, 'health-total')!.textContent).toContain('/ 100')
    const cats = [...el.querySelectorAll('[data-testid^="health-cat-"]')].map((n) => n.getAttribute('data-testid'))
    expect(cats).toEqual(['health-cat-runtimes', 'health-cat-tools', 'health-cat-config', 'health-cat-gateway', 'health-cat-system'])
    expect(byTestId(el, 'health-cat-runtimes')!.textContent).toContain('运行环境')
    expect(byTestId(el, 'health-cat-runtimes')!.textContent).toContain('Bun not installed')
    expect(byTestId(el, 'health-cat-tools')!.querySelector('ul')).toBeNull()

    byTestId(el, 'health-go-install-runtime-bun')!.click()
    byTestId(el, 'health-go-start-gateway')!.click()
    expect(opened).toEqual(['tools', 'gateway'])
    el.remove()
  })

  it('says so when nothing needs fixing, and scores again on request', async () => {
    bridge.call.mockResolvedValue({ ...report, suggestions: null })
    const el = mountPage(HealthScorePanel)
    await until(() => expect(byTestId(el, 'health-all-good')).not.toBeNull())
    byTestId(el, 'health-refresh')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledTimes(2))
  })
})

describe('local models panel', () => {
  it('shows both servers with their models and the import text to copy', async () => {
    const hints: Array<[string, string]> = []
    bridge.call.mockImplementation(async (m: string, ...args: string[]) => {
      if (m === 'DetectLocalModels') {
        return {
          generatedAt: 'now',
          ollama: {
            kind: 'ollama', running: true, version: '0.14.2', endpoint: 'http://127.0.0.1:11434', anthropicCompatible: true,
            models: [{ name: 'qwen3:8b', sizeByte: 5200000000 }],
          },
          lmStudio: { kind: 'lmstudio', running: false, endpoint: 'http://127.0.0.1:1234', anthropicCompatible: false },
        }
      }
      if (m === 'GetLocalModelImportHint') {
        hints.push([args[0]!, args[1]!])
        return `## Ollama\nFROM ${args[1] || '<模型文件路径>'}\n`
      }
      return null
    })
    const el = mountPage(LocalModelsPanel)
    await until(() => expect(byTestId(el, 'local-ollama-state')!.textContent).toContain('运行中'))
    expect(byTestId(el, 'local-ollama')!.textContent).toContain('qwen3:8b')
    expect(byTestId(el, 'local-ollama')!.textContent).toContain('5.2 GB')
    expect(byTestId(el, 'local-ollama')!.textContent).toContain('Anthropic')
    expect(byTestId(el, 'local-lmstudio-state')!.textContent).toContain('未运行')
    await until(() => expect(byTestId(el, 'local-hint')!.textContent).toContain('<模型文件路径>'))

    typeInto(el, 'local-path', '/data/a.gguf')
    await until(() => expect(byTestId(el, 'local-hint')!.textContent).toContain('FROM /data/a.gguf'))
    expect(hints.at(-1)).toEqual(['all', '/data/a.gguf'])

    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    byTestId(el, 'local-copy')!.click()
    await until(() => expect(byTestId(el, 'local-copy-note')!.textContent).toContain('已复制'))
    expect(writeText).toHaveBeenCalledWith('## Ollama\nFROM /data/a.gguf\n')
  })
})
