import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import type { LocalStackChecklist } from '../../bridge'
import { byTestId, mountPage, until } from '../testing'
import ChecklistCard from './ChecklistCard.vue'
import ConnectCard from './ConnectCard.vue'

const preview = {
  modelTag: 'deck-qwen3-1.7b',
  runtime: 'ollama',
  endpoint: { id: 'localstack-ollama', name: '本机模型 · Ollama', kind: 'custom', url: 'http://127.0.0.1:11434', apiKey: 'local', servesOnlyModelPrefix: 'deck-' },
  endpointAction: 'add',
  rule: { name: 'localstack-deck-qwen3-1.7b', matchModelPrefix: 'deck-qwen3-1.7b', preferEndpointID: 'localstack-ollama' },
  ruleAction: 'update',
  rulesBefore: '# mine\nrules: []\n',
  rulesAfter: 'rules:\n  - name: localstack-deck-qwen3-1.7b\n',
  nothing: false,
  routerWasIdle: false,
  commentsLost: true,
  customFieldsLost: false,
  upstreamDiffers: false,
  toolModelName: 'deck-qwen3-1.7b',
}

const mount = (props: Record<string, unknown>, onChanged = () => {}) =>
  mountPage(defineComponent({ render: () => h(ConnectCard, { modelId: 'qwen3-1.7b-q8', connected: false, ...props, onChanged }) }))

beforeEach(() => bridge.call.mockReset())

describe('connect card', () => {
  it('previews the channel, the rule, the texts and the warnings before it applies', async () => {
    let changed = 0
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'LocalStackConnectPreview') return preview
      if (method === 'LocalStackConnectApply') return { backupId: 'lsb-20270115T080000-0a1b2c3d', changed: true }
      return null
    })
    const el = mount({}, () => changed++)
    expect(byTestId(el, 'ls-connect-apply')).toBeNull()
    byTestId(el, 'ls-connect-preview')!.click()
    await until(() => expect(byTestId(el, 'ls-connect-box')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('LocalStackConnectPreview', 'qwen3-1.7b-q8')
    expect(byTestId(el, 'ls-connect-channel')?.getAttribute('data-action')).toBe('add')
    expect(byTestId(el, 'ls-connect-rule')?.getAttribute('data-action')).toBe('update')
    expect(byTestId(el, 'ls-connect-before')?.textContent).toBe('# mine\nrules: []\n')
    expect(byTestId(el, 'ls-connect-after')?.textContent).toContain('localstack-deck-qwen3-1.7b')
    expect(byTestId(el, 'ls-connect-comments-lost')).not.toBeNull()
    expect(byTestId(el, 'ls-connect-fields-lost')).toBeNull()
    expect(byTestId(el, 'ls-connect-model-name')?.textContent).toContain('deck-qwen3-1.7b')
    byTestId(el, 'ls-connect-apply')!.click()
    await until(() => expect(byTestId(el, 'ls-connect-note')?.textContent).toContain('已接入网关'))
    expect(bridge.call).toHaveBeenCalledWith('LocalStackConnectApply', 'qwen3-1.7b-q8')
    expect(changed).toBe(1)
  })

  it('restores the backup it is given and shows a refusal in words', async () => {
    bridge.call.mockRejectedValueOnce(new Error('ls-backup: this backup was already restored'))
    const el = mount({ connected: true, backupId: 'lsb-20270115T080000-0a1b2c3d' })
    expect(byTestId(el, 'ls-connect-state')?.textContent).toContain('已接入')
    byTestId(el, 'ls-connect-restore')!.click()
    await until(() => expect(byTestId(el, 'ls-connect-error')?.textContent).toContain('备份不可用'))
    expect(bridge.call.mock.calls[0]).toEqual(['LocalStackConnectRestore', 'lsb-20270115T080000-0a1b2c3d'])
  })
})

describe('checklist card', () => {
  it('marks each step, words the blocker and highlights the next one', () => {
    const checklist: LocalStackChecklist = {
      steps: [
        { id: 'runtime', state: 'todo', blocker: 'need-started' },
        { id: 'weights', state: 'done' },
        { id: 'import', state: 'blocked', blocker: 'need-started' },
        { id: 'connect', state: 'blocked', blocker: 'need-model' },
        { id: 'verify', state: 'blocked', blocker: 'need-model' },
      ],
      next: 'runtime',
      done: 1,
    }
    const el = mountPage(defineComponent({ render: () => h(ChecklistCard, { checklist }) }))
    expect(byTestId(el, 'ls-step-weights')?.getAttribute('data-state')).toBe('done')
    expect(byTestId(el, 'ls-step-import-blocker')?.textContent).toBe('先启动本地引擎')
    expect(byTestId(el, 'ls-step-connect-blocker')?.textContent).toBe('先把模型导入引擎')
    expect(byTestId(el, 'ls-step-runtime')?.classList.contains('next')).toBe(true)
    expect(byTestId(el, 'ls-step-runtime')?.querySelector('[data-testid="ls-next"]')).not.toBeNull()
    expect(byTestId(el, 'ls-done-count')?.textContent).toBe('1 / 5')
    expect(byTestId(el, 'ls-all-done')).toBeNull()
  })
})
