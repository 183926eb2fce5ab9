import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import ToolConfigsPage from './ToolConfigsPage.vue'

const paths: Record<string, string> = { claude: '/h/.claude/settings.json', zeroclaw: '/h/.zeroclaw/config.toml' }
let files: Record<string, string | undefined>

beforeEach(() => {
  files = { claude: '{"env":{}}\n', zeroclaw: undefined }
  bridge.call.mockReset()
  bridge.call.mockImplementation((method: string, tool?: string, content?: string) => {
    switch (method) {
      case 'GetAllToolConfigPaths':
        return Promise.resolve(paths)
      case 'ReadToolConfig': {
        const text = files[tool!]
        return Promise.resolve({
          tool,
          path: paths[tool!],
          exists: text !== undefined,
          language: tool === 'zeroclaw' ? 'toml' : 'json',
          content: text ?? "# created by the tool's own setup command\n",
        })
      }
      case 'CheckAllToolHealth':
        return Promise.resolve({
          claude: { tool: 'claude', status: 'yellow', issues: ['ANTHROPIC_API_KEY/ANTHROPIC_AUTH_TOKEN and ANTHROPIC_BASE_URL all empty'] },
          zeroclaw: { tool: 'zeroclaw', status: 'red', issues: ['config file not found'] },
        })
      case 'SaveToolConfig':
        if (content === 'refuse') return Promise.reject(new Error('已跳过：无法备份现有配置，未覆盖 / skipped: snapshot of existing config failed: disk full'))
        files[tool!] = content
        return Promise.resolve(null)
      case 'OpenToolConfigDir':
        return Promise.resolve(null)
    }
    return Promise.reject(new Error(`unexpected ${method}`))
  })
})

describe('tool configs page', () => {
  it('lists the rows in table order with path, language, existence and health', async () => {
    const root = mountPage(ToolConfigsPage)
    await until(() => expect(byTestId(root, 'toolconfig-row-zeroclaw')).not.toBeNull())
    const rows = [...root.querySelectorAll('[data-testid^="toolconfig-row-"]')].map((r) => r.getAttribute('data-testid'))
    expect(rows).toEqual(['toolconfig-row-claude', 'toolconfig-row-zeroclaw'])
    const zc = byTestId(root, 'toolconfig-row-zeroclaw')!
    expect(zc.textContent).toContain('/h/.zeroclaw/config.toml')
    expect(zc.textContent).toContain('toml')
    expect(byTestId(zc, 'toolconfig-exists')?.textContent).toMatch(/missing|不存在/)
    await until(() => expect(byTestId(zc, 'toolconfig-health')?.textContent?.trim()).toBe('有问题'))
  })

  it('loads the template of a missing file, saves the edited text and shows a refusal', async () => {
    const root = mountPage(ToolConfigsPage)
    await until(() => expect(byTestId(root, 'toolconfig-edit-zeroclaw')).not.toBeNull())
    byTestId(root, 'toolconfig-edit-zeroclaw')!.click()
    await until(() =>
      expect(byTestId(root, 'toolconfig-text')?.querySelector('textarea')?.value).toBe("# created by the tool's own setup command\n"),
    )
    expect(byTestId(root, 'toolconfig-editor')?.textContent).toContain('config file not found')

    typeInto(root, 'toolconfig-text', '[provider]\nmodel = "m"\n')
    byTestId(root, 'toolconfig-save')!.click()
    await until(() => expect(byTestId(root, 'toolconfig-notice')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('SaveToolConfig', 'zeroclaw', '[provider]\nmodel = "m"\n')
    await until(() => expect(byTestId(byTestId(root, 'toolconfig-row-zeroclaw')!, 'toolconfig-exists')?.textContent).toMatch(/exists|已存在/))

    typeInto(root, 'toolconfig-text', 'refuse')
    byTestId(root, 'toolconfig-save')!.click()
    await until(() => expect(byTestId(root, 'toolconfig-edit-error')?.textContent).toContain('snapshot of existing config failed'))
    expect(files.zeroclaw).toBe('[provider]\nmodel = "m"\n')
  })

  it('opens the folder of the row', async () => {
    const root = mountPage(ToolConfigsPage)
    await until(() => expect(byTestId(root, 'toolconfig-folder-claude')).not.toBeNull())
    byTestId(root, 'toolconfig-folder-claude')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('OpenToolConfigDir', 'claude'))
  })
})
