import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({
  call: vi.fn(),
  shellKind: vi.fn(() => 'webkit'),
  emit: vi.fn(() => Promise.resolve()),
  on: vi.fn(() => () => {}),
}))

vi.mock('../bridge', () => bridge)

const mounted: Array<{ unmount(): void; el: HTMLElement }> = []

async function mountPage(): Promise<HTMLElement> {
  vi.resetModules()
  const { createApp } = await import('vue')
  const { default: BackupPage } = await import('./BackupPage.vue')
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(BackupPage)
  app.mount(el)
  mounted.push({ unmount: () => app.unmount(), el })
  return el
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 })
const byTestId = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)

const manifest = { schemaVersion: 1, exportedAt: '2026-12-15T10:00:00+08:00', appVersion: '1.2.3', includesKeys: false, components: ['app-settings', 'tool-configs'] }
const preview = {
  manifest,
  components: [
    { key: 'app-settings', inBundle: true, action: 'overwrite', detail: 'existing config will be backed up then replaced', redacted: false, foreignKeys: false },
    { key: 'custom-providers', inBundle: false, action: 'skip', redacted: false, foreignKeys: false },
    { key: 'tool-configs', inBundle: true, action: 'create', redacted: true, foreignKeys: true },
    { key: 'mcp-presets', inBundle: false, action: 'skip', redacted: false, foreignKeys: false },
    { key: 'prompts', inBundle: false, action: 'skip', redacted: false, foreignKeys: false },
    { key: 'snapshots', inBundle: false, action: 'skip', redacted: false, foreignKeys: false },
  ],
}

beforeEach(() => {
  localStorage.clear()
  bridge.call.mockReset()
})

afterEach(() => {
  for (const m of mounted.splice(0)) {
    m.unmount()
    m.el.remove()
  }
})

describe('backup page', () => {
  it('exports with the key choice and its warning, and a cancelled dialog does nothing', async () => {
    const answers = ['', '/tmp/deck']
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'PickExportBundlePath') return answers.shift()
      if (method === 'ExportConfigBundle') return { ...manifest, includesKeys: true }
      return null
    })
    const el = await mountPage()
    byTestId(el, 'backup-export')!.click()
    await until(() => expect(bridge.call).toHaveBeenCalledWith('PickExportBundlePath'))
    expect(bridge.call).not.toHaveBeenCalledWith('ExportConfigBundle', expect.anything(), expect.anything())
    expect(byTestId(el, 'backup-keys-warning')).toBeNull()
    byTestId(el, 'backup-include-keys')!.click()
    await until(() => expect(byTestId(el, 'backup-keys-warning')).not.toBeNull())
    byTestId(el, 'backup-export')!.click()
    await until(() => expect(byTestId(el, 'backup-exported')?.textContent).toContain('/tmp/deck.zip'))
    expect(bridge.call).toHaveBeenCalledWith('ExportConfigBundle', '/tmp/deck', true)
    expect(byTestId(el, 'backup-exported')!.textContent).toContain('工具配置文件')
  })

  it('in the browser says the bundle is being downloaded, not where a temporary copy was', async () => {
    bridge.shellKind.mockReturnValue('web')
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'PickExportBundlePath') return '/data/web-dialogs/save-1/deck-config.zip'
      if (method === 'ExportConfigBundle') return manifest
      return null
    })
    const el = await mountPage()
    byTestId(el, 'backup-export')!.click()
    await until(() => expect(byTestId(el, 'backup-exported')?.textContent).toContain('浏览器正在下载 deck-config.zip'))
    expect(byTestId(el, 'backup-exported')!.textContent).not.toContain('/data/web-dialogs')
    bridge.shellKind.mockReturnValue('webkit')
  })

  it('previews a bundle, imports the ticked components and lists what was written', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'PickImportBundlePath') return '/tmp/in.zip'
      if (method === 'PreviewImportBundle') return preview
      if (method === 'ApplyImportBundle') return ['tool-configs']
      return null
    })
    const el = await mountPage()
    byTestId(el, 'backup-pick')!.click()
    await until(() => expect(byTestId(el, 'backup-preview')?.textContent).toContain('先备份再替换'))
    const table = byTestId(el, 'backup-preview')!.textContent!
    expect(table).toContain('不在包内')
    expect(table).toContain('保留本机现有的值')
    expect(byTestId(el, 'backup-foreign-warning')).not.toBeNull()
    expect(byTestId(el, 'backup-pick-custom-providers')!.className).toContain('disabled')

    byTestId(el, 'backup-pick-app-settings')!.click()
    byTestId(el, 'backup-apply')!.click()
    await until(() => expect(byTestId(el, 'backup-written')?.textContent).toContain('工具配置文件'))
    expect(bridge.call).toHaveBeenCalledWith('ApplyImportBundle', '/tmp/in.zip', {
      'app-settings': false,
      'custom-providers': false,
      'tool-configs': true,
      'mcp-presets': false,
      prompts: false,
      snapshots: false,
    })
  })

  it('shows why a bundle is refused', async () => {
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'PickImportBundlePath') return '/tmp/v2.zip'
      throw new Error('unsupported bundle schema v2 (this build understands v1)')
    })
    const el = await mountPage()
    byTestId(el, 'backup-pick')!.click()
    await until(() => expect(byTestId(el, 'backup-import-error')?.textContent).toContain('schema v2'))
    expect(byTestId(el, 'backup-preview')).toBeNull()
  })
})
