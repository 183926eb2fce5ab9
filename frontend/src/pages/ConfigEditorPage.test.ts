import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../bridge', () => bridge)

import { byTestId, clickConfirmed, mountPage, typeInto, until } from './testing'
import ConfigEditorPage from './ConfigEditorPage.vue'

type Doc = Record<string, any>

const defaults: Record<string, () => Doc> = {
  Claude: () => ({ model: 'claude-sonnet-4-20250514', maxTokens: 8192, permissions: { allowBash: true }, sandbox: { type: 'none' }, advanced: { timeout: 300 } }),
  Codex: () => ({ model: 'o4-mini', apiKey: '', approvalMode: 'suggest', provider: { type: 'openai' }, security: { networkAccess: 'local', fileAccess: { allowedDirs: ['.'] }, commandExecution: { enabled: true } }, mcp: { enabled: false }, sandbox: { enabled: true, type: 'none' }, history: { enabled: true, maxEntries: 1000 } }),
  PicoClaw: () => ({ model_list: [{ name: 'default', api_base: '', api_key: '', model_name: 'm' }], agents: { defaults: { model_name: 'm' } } }),
}

// A back-end that keeps saved documents by tool and checks what the tests look at.
let saved: Record<string, Record<string, Doc>>
let userPresets: Record<string, Record<string, Doc>>
const builtinList = [
  { id: 'quick-start', name: 'Quick Start', description: 'q' },
  { id: 'budget', name: 'Budget', description: 'Suggest mode, network off, minimal history' },
]

// The preset methods, or undefined for the document methods.
function presetCall(method: string, args: any[]): Promise<unknown> | undefined {
  if (/^Get(Claude|Codex|Gemini)Presets$/.test(method)) return Promise.resolve(builtinList)
  const applied = /^Apply(Claude|Codex|Gemini)Preset$/.exec(method)
  if (applied) {
    if (args[0] !== 'budget') return Promise.reject(new Error(`unknown preset "${args[0]}"`))
    return Promise.resolve({ ...defaults.Codex!(), model: 'budget-model', history: { enabled: true, maxEntries: 100 } })
  }
  switch (method) {
    case 'ListUserPresets':
      return Promise.resolve(Object.values(userPresets[args[0]] ?? {}))
    case 'SaveUserPreset':
      ;(userPresets[args[0].toolType] ??= {})[args[0].id] = JSON.parse(JSON.stringify(args[0]))
      return Promise.resolve(null)
    case 'ApplyUserPreset':
      return Promise.resolve(JSON.parse(JSON.stringify(userPresets[args[0]]![args[1]])))
    case 'DeleteUserPreset':
      delete userPresets[args[0]]?.[args[1]]
      return Promise.resolve(null)
  }
  return undefined
}
let exportAnswer: () => Promise<unknown>

function validate(part: string, doc: Doc) {
  const errors: Array<{ field: string; message: string }> = []
  if (part === 'Codex' && !['suggest', 'auto-edit', 'full-auto'].includes(doc.approvalMode)) {
    errors.push({ field: 'approvalMode', message: `invalid approval mode: ${doc.approvalMode}` })
  }
  if (part === 'PicoClaw') {
    ;(doc.model_list as Doc[]).forEach((m, i) => {
      if (!m.name) errors.push({ field: `model_list[${i}].name`, message: 'model name is required' })
    })
  }
  return { valid: errors.length === 0, errors: errors.length ? errors : null }
}

beforeEach(() => {
  saved = {}
  userPresets = {}
  exportAnswer = () => Promise.resolve('/out/config.toml')
  bridge.call.mockReset()
  bridge.call.mockImplementation((method: string, ...args: any[]) => {
    const preset = presetCall(method, args)
    if (preset) return preset
    const m = /^(GetDefault|Save|Load|List|Delete|Validate|Generate|Export)(\w+?)Configs?$/.exec(method)
    if (!m) return Promise.reject(new Error(`unexpected ${method}`))
    const [, verb, part] = m as unknown as [string, string, string]
    const store = (saved[part] ??= {})
    switch (verb) {
      case 'GetDefault':
        return Promise.resolve(defaults[part]!())
      case 'Validate':
        return Promise.resolve(validate(part, args[0]))
      case 'Generate':
        return Promise.resolve(`model = "${args[0].model ?? ''}"\n`)
      case 'List':
        return Promise.resolve(Object.keys(store).length ? Object.keys(store).sort() : null)
      case 'Save':
        if (args[0] === '') return Promise.reject(new Error('config name must not be empty'))
        store[args[0]] = JSON.parse(JSON.stringify(args[1]))
        return Promise.resolve(null)
      case 'Load':
        return store[args[0]] ? Promise.resolve(JSON.parse(JSON.stringify(store[args[0]]))) : Promise.reject(new Error(`config not found: x/${args[0]}`))
      case 'Delete':
        delete store[args[0]]
        return Promise.resolve(null)
      case 'Export':
        return exportAnswer()
    }
    return Promise.reject(new Error(`unexpected ${method}`))
  })
})

const input = (root: HTMLElement, path: string) => byTestId(root, `cfg-field-${path}`)?.querySelector('input, textarea') as HTMLInputElement
const select = (root: HTMLElement, path: string) => byTestId(root, `cfg-field-${path}`)?.querySelector('select') as HTMLSelectElement

async function openCodex(root: HTMLElement) {
  await until(() => expect(byTestId(root, 'configeditor-tool-codex')).not.toBeNull())
  byTestId(root, 'configeditor-tool-codex')!.click()
  await until(() => expect(input(root, 'model')?.value).toBe('o4-mini'))
}

describe('config editor page', () => {
  it('marks the field a finding names and clears the mark once fixed', async () => {
    const root = mountPage(ConfigEditorPage)
    await openCodex(root)
    expect(byTestId(root, 'configeditor-valid')).not.toBeNull()
    expect(select(root, 'approvalMode').value).toBe('suggest')

    const s = select(root, 'approvalMode')
    s.value = ''
    s.dispatchEvent(new Event('change'))
    await until(() => expect(byTestId(root, 'cfg-error-approvalMode')?.textContent).toBe('invalid approval mode: '))
    expect(bridge.call).toHaveBeenLastCalledWith('GenerateCodexConfig', expect.objectContaining({ approvalMode: '' }))

    s.value = 'full-auto'
    s.dispatchEvent(new Event('change'))
    await until(() => expect(byTestId(root, 'cfg-error-approvalMode')).toBeNull())
    expect(byTestId(root, 'configeditor-valid')).not.toBeNull()
  })

  it('edits nested fields in place and shows the preview of the edit', async () => {
    const root = mountPage(ConfigEditorPage)
    await openCodex(root)
    typeInto(root, 'cfg-field-model', 'gpt-5-codex')
    typeInto(root, 'cfg-field-history.maxEntries', '250')
    typeInto(root, 'cfg-field-security.fileAccess.deniedPatterns', '**/.env\n*.pem')
    await until(() => expect(byTestId(root, 'configeditor-preview')?.textContent).toBe('model = "gpt-5-codex"\n'))
    const last = bridge.call.mock.calls.filter((c) => c[0] === 'ValidateCodexConfig').at(-1)![1]
    expect(last.history).toEqual({ enabled: true, maxEntries: 250 })
    expect(last.security.fileAccess).toEqual({ allowedDirs: ['.'], deniedPatterns: ['**/.env', '*.pem'] })

    // A number field keeps a bad text to itself.
    typeInto(root, 'cfg-field-history.maxEntries', '12x')
    await until(() => expect(byTestId(root, 'cfg-field-history.maxEntries')?.textContent).toMatch(/整数|whole number/))
  })

  it('saves, lists, loads back and deletes a named document', async () => {
    const root = mountPage(ConfigEditorPage)
    await openCodex(root)
    expect(byTestId(root, 'configeditor-no-docs')).not.toBeNull()
    typeInto(root, 'cfg-field-model', 'kept-model')
    typeInto(root, 'configeditor-name', 'work')
    byTestId(root, 'configeditor-save')!.click()
    await until(() => expect(byTestId(root, 'configeditor-doc-work')).not.toBeNull())
    expect(saved.Codex!.work!.model).toBe('kept-model')

    typeInto(root, 'cfg-field-model', 'changed')
    byTestId(root, 'configeditor-load-work')!.click()
    await until(() => expect(input(root, 'model').value).toBe('kept-model'))
    expect(byTestId(root, 'configeditor-notice')?.textContent).toContain('work')

    byTestId(root, 'configeditor-delete-work')!.click()
    await until(() => expect(byTestId(root, 'configeditor-doc-work')).toBeNull())
    expect(saved.Codex).toEqual({})

    typeInto(root, 'configeditor-name', '')
    byTestId(root, 'configeditor-save')!.click()
    await until(() => expect(byTestId(root, 'configeditor-error')?.querySelector('[data-testid="error-text"]')?.textContent).toBe('请先填写名称'))
  })

  it('edits lists of records and marks the entry the finding is about', async () => {
    const root = mountPage(ConfigEditorPage)
    await until(() => expect(byTestId(root, 'configeditor-tool-picoclaw')).not.toBeNull())
    byTestId(root, 'configeditor-tool-picoclaw')!.click()
    await until(() => expect(input(root, 'model_list[0].name')?.value).toBe('default'))
    byTestId(root, 'cfg-field-model_list-add')!.click()
    await until(() => expect(byTestId(root, 'cfg-error-model_list[1].name')?.textContent).toBe('model name is required'))
    expect(byTestId(root, 'cfg-error-model_list[0].name')).toBeNull()
    byTestId(root, 'cfg-field-model_list-remove-1')!.click()
    await until(() => expect(byTestId(root, 'configeditor-valid')).not.toBeNull())
  })

  it('reports the export path and a cancelled folder choice', async () => {
    const root = mountPage(ConfigEditorPage)
    await openCodex(root)
    byTestId(root, 'configeditor-export')!.click()
    await until(() => expect(byTestId(root, 'configeditor-notice')?.textContent).toContain('/out/config.toml'))
    exportAnswer = () => Promise.reject(new Error('no directory selected'))
    byTestId(root, 'configeditor-export')!.click()
    await until(() => expect(byTestId(root, 'configeditor-error')?.querySelector('[data-testid="error-text"]')?.textContent).toBe('没有选择文件夹，什么也没有导出'))
    expect(byTestId(root, 'configeditor-error')!.querySelector('[data-testid="error-details"]')!.textContent).toContain('no directory selected')
  })

  it('fills the editor from a built-in preset and offers none for a tool without them', async () => {
    const root = mountPage(ConfigEditorPage)
    await openCodex(root)
    await until(() => expect(byTestId(root, 'preset-builtin-budget')).not.toBeNull())
    byTestId(root, 'preset-builtin-budget')!.click()
    await until(() => expect(input(root, 'model')?.value).toBe('budget-model'))
    expect(bridge.call).toHaveBeenCalledWith('ApplyCodexPreset', 'budget')
    expect(byTestId(root, 'configeditor-notice')?.textContent).toContain('Budget')
    await until(() => expect(bridge.call).toHaveBeenCalledWith('ValidateCodexConfig', expect.objectContaining({ model: 'budget-model' })))

    byTestId(root, 'configeditor-tool-picoclaw')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('ListUserPresets', 'picoclaw'))
    expect(byTestId(root, 'preset-builtins')).toBeNull()
    expect(bridge.call.mock.calls.some((c) => c[0] === 'GetPicoClawPresets')).toBe(false)
  })

  it('saves the current document as my preset and loads it back', async () => {
    const root = mountPage(ConfigEditorPage)
    await openCodex(root)
    typeInto(root, 'cfg-field-model', 'my-model')
    typeInto(root, 'preset-mine-name', ' Fast/one ')
    const save = byTestId(root, 'preset-mine-save') as HTMLButtonElement
    await until(() => expect(save.disabled).toBe(false))
    save.click()
    await until(() => expect(byTestId(root, 'preset-mine-Fast-one')).not.toBeNull())
    const sent = bridge.call.mock.calls.find((c) => c[0] === 'SaveUserPreset')![1]
    expect(sent).toMatchObject({ id: 'Fast-one', name: 'Fast/one', toolType: 'codex', config: { model: 'my-model' } })

    typeInto(root, 'cfg-field-model', 'changed')
    byTestId(root, 'preset-mine-load-Fast-one')!.click()
    await until(() => expect(input(root, 'model')?.value).toBe('my-model'))
    await clickConfirmed(root, 'preset-mine-delete-Fast-one')
    await until(() => expect(byTestId(root, 'preset-mine-Fast-one')).toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('DeleteUserPreset', 'codex', 'Fast-one')
  })
})
