import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { defineComponent, h } from 'vue'
import { byTestId, mountPage, until } from '../testing'
import ModelSteps from './ModelSteps.vue'

const preview = (sourcePath: string, alreadyThere = false) => ({
  modelTag: 'deck-qwen3-1.7b',
  sourcePath,
  sourceBytes: 1834426016,
  modelfilePath: '/d/localstack/modelfiles/deck-qwen3-1.7b.Modelfile',
  modelfileContent: `FROM ${sourcePath}\n`,
  command: '/usr/bin/ollama create deck-qwen3-1.7b -f /d/localstack/modelfiles/deck-qwen3-1.7b.Modelfile',
  extraDiskBytes: 1834426016,
  alreadyThere,
})

beforeEach(() => bridge.call.mockReset())

describe('local model steps', () => {
  it('shows a wrong-size pick with its message and no checksum, and a cancelled pick', async () => {
    const answers = [
      { cancelled: false, path: '/x/m.gguf', sizeBytes: 1000, expectedBytes: 1834426016, sizeOk: false, shaChecked: false, shaOk: false,
        error: 'ls-file: the model file is 1000 bytes, expected 1834426016 (download unfinished?)' },
      { cancelled: true, path: '', sizeBytes: 0, expectedBytes: 0, sizeOk: false, shaChecked: false, shaOk: false },
    ]
    bridge.call.mockImplementation(async () => answers.shift())
    const el = mountPage(ModelSteps)
    byTestId(el, 'ls-pick')!.click()
    await until(() => expect(byTestId(el, 'ls-pick-error')?.textContent).toContain('1000 bytes, expected 1834426016'))
    expect(bridge.call).toHaveBeenCalledWith('LocalStackPickWeights', 'qwen3-1.7b-q8')
    expect(byTestId(el, 'ls-pick-sha')).toBeNull()
    expect(byTestId(el, 'ls-pick-size')?.textContent).toContain('1,000 B')
    byTestId(el, 'ls-pick')!.click()
    await until(() => expect(byTestId(el, 'ls-pick-cancelled')).not.toBeNull())
    expect(byTestId(el, 'ls-pick-result')).toBeNull()
  })

  it('offers recycling only for a file in the download folder and passes the choice on', async () => {
    let source = '/elsewhere/Qwen3-1.7B-Q8_0.gguf'
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'LocalStackImportPreview') return preview(source)
      if (method === 'LocalStackImportApply') return preview(source)
      return null
    })
    const el = mountPage(ModelSteps)
    byTestId(el, 'ls-preview')!.click()
    await until(() => expect(byTestId(el, 'ls-preview-command')).not.toBeNull())
    expect(byTestId(el, 'ls-recycle')).toBeNull()

    source = '/home/u/Models/ollama/Qwen3-1.7B-Q8_0.gguf'
    byTestId(el, 'ls-preview')!.click()
    await until(() => expect(byTestId(el, 'ls-recycle')).not.toBeNull())
    byTestId(el, 'ls-recycle')!.click()
    byTestId(el, 'ls-apply')!.click()
    await until(() => expect(byTestId(el, 'ls-applied')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('LocalStackImportApply', 'qwen3-1.7b-q8', '', true)
    expect(byTestId(el, 'ls-undo')).not.toBeNull()
  })

  it('shows a refused undo in words and a self-test outcome by its class', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'LocalStackImportPreview') return preview('/x/a.gguf', true)
      if (method === 'LocalStackImportUndo') throw new Error('ls-input: this model was not created by Deck, so Deck will not remove it')
      if (method === 'LocalStackVerify') return { ok: false, class: 'not-running', latencyMs: 2, detail: 'cannot connect to the local port' }
      return null
    })
    const el = mountPage(ModelSteps)
    byTestId(el, 'ls-preview')!.click()
    await until(() => expect(byTestId(el, 'ls-already-there')).not.toBeNull())
    expect(byTestId(el, 'ls-apply')).toBeNull()
    byTestId(el, 'ls-undo')!.click()
    await until(() => expect(byTestId(el, 'ls-import-error')?.textContent).toContain('not created by Deck'))
    byTestId(el, 'ls-verify-run')!.click()
    await until(() => expect(byTestId(el, 'ls-verify-result')?.getAttribute('data-class')).toBe('not-running'))
    expect(byTestId(el, 'ls-verify-reply')).toBeNull()
    expect(byTestId(el, 'ls-verify-latency')?.textContent).toContain('2 ms')
  })

  it('shows an unfinished weights file and downloads it through the download engine', async () => {
    const spec = { id: 'qwen3-1.7b-q8', displayName: 'Qwen3 1.7B', tag: 'deck-qwen3-1.7b', params: '1.7B', quant: 'Q8_0',
      fileName: 'Qwen3-1.7B-Q8_0.gguf', url: 'https://models.example/q.gguf', sha256: 'ab', sizeBytes: 1834426016,
      minRamGb: 4, minVramGb: 3, cpuComfortable: true, license: 'Apache-2.0' }
    const request = { runtimeId: 'ollama', urls: ['https://models.example/q.gguf'], sha256: 'ab' }
    const status = {
      locked: false, machine: {}, recommendation: {}, checklist: { steps: [], next: 'weights', done: 1 }, connected: false, verified: false,
      runtime: { id: 'ollama', displayName: 'Ollama', installed: true, running: true, endpoint: '', autoInstall: false, manualUrl: '', installerBytesHint: 0 },
      model: { spec, fit: { modelId: spec.id, level: 'good', reasons: ['gpu'], onGpu: true, needDiskBytes: 0, shortDiskBytes: 0 },
        weightsDir: '/home/u/Models/ollama', weightsDone: false, weightsOnDisk: 1000, present: false, createdByUs: false },
      weightsRequest: request, toolModelName: spec.tag,
    }
    let changed = 0
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'DlWeightsPlan') return { planId: 'p1', runtimeId: 'ollama', saveDir: '/home/u/Models/ollama', items: [], totalBytes: 1834426016,
        sizeKnown: true, freeBytes: 0, volumeBytes: 0, reserveBytes: 0, shortBytes: 0, diskOk: true, diskChecked: true }
      if (method === 'DlWeightsStart') return { planId: 'p1', runtimeId: 'ollama', saveDir: '/home/u/Models/ollama', taskIds: ['t1'] }
      if (method === 'DlWeightsProgress') return [{ taskId: 't1', state: 'completed', downloadedBytes: 10, totalBytes: 10 }]
      return null
    })
    const el = mountPage(defineComponent({ render: () => h(ModelSteps, { status, onChanged: () => changed++ }) }))
    expect(byTestId(el, 'ls-weights-partial')?.textContent).toContain('1,000 B')
    expect(byTestId(el, 'ls-download-url')?.textContent).toBe('https://models.example/q.gguf')
    expect(byTestId(el, 'ls-download-dir')?.textContent).toBe('/home/u/Models/ollama')
    byTestId(el, 'ls-download-plan')!.click()
    await until(() => expect(byTestId(el, 'ls-download-start')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('DlWeightsPlan', request)
    byTestId(el, 'ls-download-start')!.click()
    await until(() => expect(byTestId(el, 'ls-download-progress')?.getAttribute('data-state')).toBe('completed'))
    expect(bridge.call).toHaveBeenCalledWith('DlWeightsStart', 'p1')
    expect(bridge.call).toHaveBeenCalledWith('DlWeightsProgress', ['t1'])
    await until(() => expect(changed).toBe(1))
  })
})
