import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../../bridge', () => bridge)

import { byTestId, mountPage, until } from '../testing'
import ClawToolsPanel from './ClawToolsPanel.vue'

// A fake of the program: restore points per tool, changed by the calls as the real ones would.
let points: Record<string, boolean>
const initCommands: Record<string, string> = { zeroclaw: 'zeroclaw quickstart', openclaw: 'openclaw onboard' }
const needsInitMessage =
  '已写入，还需初始化：网关设置已经写好（原配置已备份，可随时还原），但 ZeroClaw 自己的检查还没通过。原因：no workspace yet。'

beforeEach(() => {
  points = { picoclaw: true, nullclaw: false, zeroclaw: false, openclaw: false }
  bridge.call.mockReset()
  bridge.call.mockImplementation((method: string, tool: string) => {
    switch (method) {
      case 'GetOriginalConfigBackup':
        return Promise.resolve({ tool, available: points[tool], createdAt: '', snapshotId: '' })
      case 'GetClawInitCommand':
        return Promise.resolve(initCommands[tool] ?? '')
      case 'AutoConfigureToolForGateway':
        points[tool] = true
        if (tool === 'zeroclaw') {
          return Promise.resolve({ tool, success: true, message: needsInitMessage, needsInit: true, initCommand: 'zeroclaw quickstart' })
        }
        if (tool === 'nullclaw') return Promise.reject(new Error('no matching app in registry'))
        return Promise.resolve({ tool, success: true, message: 'configured → http://localhost:19090/v1' })
      case 'RestoreClawConfig':
        points[tool] = false
        return Promise.resolve({
          tool,
          success: true,
          message: '已还原 2 个文件；还原前的内容另存为「.deck-undone」文件，想撤销可以用它',
          files: [
            { path: '/h/.picoclaw/config.json', restored: true, undonePath: '/h/.picoclaw/config.json.deck-undone' },
            { path: '/h/.picoclaw/.security.yml', restored: true },
          ],
        })
    }
    return Promise.reject(new Error(`unexpected ${method}`))
  })
})

const row = (root: HTMLElement, id: string) => byTestId(root, `claw-${id}`)!
const text = (el: HTMLElement | null) => el?.textContent ?? ''

describe('claw tools panel', () => {
  it('shows each restore point and restores the originals with their undo copies', async () => {
    const root = mountPage(ClawToolsPanel)
    await until(() => expect(byTestId(row(root, 'picoclaw'), 'claw-restore-point')).not.toBeNull())
    expect(byTestId(row(root, 'nullclaw'), 'claw-no-restore-point')).not.toBeNull()
    // Nothing to put back: the button is off.
    expect((byTestId(row(root, 'nullclaw'), 'claw-restore') as HTMLButtonElement).disabled).toBe(true)
    expect(text(byTestId(row(root, 'zeroclaw'), 'claw-init-hint'))).toContain('zeroclaw quickstart')

    byTestId(row(root, 'picoclaw'), 'claw-restore')!.click()
    await until(() => expect(byTestId(row(root, 'picoclaw'), 'claw-restore-result')).not.toBeNull())
    const result = text(byTestId(row(root, 'picoclaw'), 'claw-restore-result'))
    expect(result).toContain('已还原 2 个文件')
    expect(result).toContain('/h/.picoclaw/config.json.deck-undone')
    expect(bridge.call).toHaveBeenCalledWith('RestoreClawConfig', 'picoclaw')
    await until(() => expect(byTestId(row(root, 'picoclaw'), 'claw-no-restore-point')).not.toBeNull())
  })

  it('shows the needs-init message with its command, and other outcomes plainly', async () => {
    const root = mountPage(ClawToolsPanel)
    await until(() => expect(byTestId(row(root, 'zeroclaw'), 'claw-connect')).not.toBeNull())
    byTestId(row(root, 'zeroclaw'), 'claw-connect')!.click()
    await until(() => expect(byTestId(row(root, 'zeroclaw'), 'claw-needs-init')).not.toBeNull())
    expect(text(byTestId(row(root, 'zeroclaw'), 'claw-needs-init'))).toContain('no workspace yet')
    expect(text(byTestId(row(root, 'zeroclaw'), 'claw-init-command'))).toBe('zeroclaw quickstart')
    // The write left a restore point, which the row now shows.
    await until(() => expect(byTestId(row(root, 'zeroclaw'), 'claw-restore-point')).not.toBeNull())
    expect(bridge.call).toHaveBeenCalledWith('AutoConfigureToolForGateway', 'zeroclaw')

    byTestId(row(root, 'picoclaw'), 'claw-connect')!.click()
    await until(() => expect(text(byTestId(row(root, 'picoclaw'), 'claw-connect-result'))).toContain('configured →'))
    expect(byTestId(row(root, 'picoclaw'), 'claw-needs-init')).toBeNull()

    byTestId(row(root, 'nullclaw'), 'claw-connect')!.click()
    await until(() => expect(text(byTestId(row(root, 'nullclaw'), 'claw-error'))).toContain('no matching app in registry'))
  })
})
