import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { lang } from '../../i18n'
import { byTestId, mountPage, typeInto, until } from '../testing'
import BundleCard from './BundleCard.vue'

const note = '设置已导入,但队伍引擎未就绪,共享渠道提示未自动勾选。下一步:启动引擎后在「共享渠道」里按提示勾选,或再次粘贴导入'
let answer: unknown = null

beforeEach(() => {
  lang.value = 'zh'
  answer = null
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, text: string) => {
    if (method === 'TeamExportBundle') return { bundle: { v: 1 }, text: '{"v":1,"name":"A\\u003cB"}' }
    if (method === 'TeamApplyBundle') {
      if (text.includes('"v":2')) throw new Error('TeamApplyBundle: 不支持的队伍模板版本 2。下一步:升级 Deck 后再导入,或请对方用当前版本重新导出')
      return answer
    }
    return null
  })
})

describe('the team template card', () => {
  it('exports the text to copy', async () => {
    const root = mountPage(BundleCard)
    byTestId(root, 'bundle-export')!.click()
    await until(() => expect(byTestId(root, 'bundle-text')?.querySelector('textarea')?.value).toBe('{"v":1,"name":"A\\u003cB"}'))
    expect(byTestId(root, 'bundle-copy')).not.toBeNull()
  })

  it('shows a kept team with the unmatched hints and the note, and a refusal without the method name', async () => {
    answer = { createdTeam: false, matchedChannels: null, unmatched: ['OpenAI Main', 'deepseek'], note }
    const root = mountPage(BundleCard)
    typeInto(root, 'bundle-paste', '{"v":1}')
    byTestId(root, 'bundle-apply')!.click()
    await until(() => expect(byTestId(root, 'bundle-created')?.dataset.created).toBe('false'))
    expect(bridge.call).toHaveBeenCalledWith('TeamApplyBundle', '{"v":1}')
    expect(byTestId(root, 'bundle-matched')).toBeNull()
    expect(byTestId(root, 'bundle-unmatched')?.textContent).toContain('deepseek')
    expect(byTestId(root, 'bundle-note')?.textContent).toBe(note)

    lang.value = 'en'
    typeInto(root, 'bundle-paste', '{"v":2}')
    byTestId(root, 'bundle-apply')!.click()
    await until(() => expect(byTestId(root, 'bundle-import-problem')?.textContent).toMatch(/^Team template version 2 is not supported\./))
    expect(byTestId(root, 'bundle-result')).toBeNull()
  })
})
