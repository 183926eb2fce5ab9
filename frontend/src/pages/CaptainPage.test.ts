import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn(), on: vi.fn(() => () => {}) }))
vi.mock('../bridge', () => bridge)

import { lang } from '../i18n'
import { byTestId, mountPage, until } from './testing'
import CaptainPage from './CaptainPage.vue'
import { failureWords, splitFailure } from './captain/engine'

const logPath = '/d/team-engine/logs/engine.log'
const stopped = { phase: 'stopped', installed: true, version: 'local-build', running: false, port: 19190,
  downloadDone: 0, downloadTotal: 0, logPath }
let status: Record<string, unknown> = stopped
let finishStart: (err?: Error) => void = () => {}

beforeEach(() => {
  lang.value = 'zh'
  status = stopped
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string) => {
    switch (method) {
      case 'TeamEngineStatus':
        return status
      case 'TeamEngineStart':
        status = { ...stopped, phase: 'starting', running: true }
        return new Promise<void>((resolve, reject) => {
          finishStart = (err) => (err ? reject(err) : resolve())
        })
      case 'TeamEngineStop':
        status = stopped
        return null
      default:
        return null
    }
  })
})

const text = (root: HTMLElement, id: string) => byTestId(root, id)?.textContent?.trim() ?? ''
const phaseOf = (root: HTMLElement) => byTestId(root, 'engine-phase')?.getAttribute('data-phase')

describe('the engine card', () => {
  it('shows the engine, follows a start through its phases and stops it', async () => {
    const root = mountPage(CaptainPage)
    await until(() => expect(phaseOf(root)).toBe('stopped'))
    expect(text(root, 'engine-phase')).toBe('已停止')
    expect(text(root, 'engine-version')).toBe('local-build')
    expect(text(root, 'engine-port')).toBe('127.0.0.1:19190')
    expect(text(root, 'engine-log-path')).toBe(logPath)
    expect((byTestId(root, 'engine-stop') as HTMLButtonElement).disabled).toBe(true)

    byTestId(root, 'engine-start')!.click()
    // While the start runs, the card polls the status and shows the phase it reaches.
    await until(() => expect(phaseOf(root)).toBe('starting'))
    status = { ...stopped, phase: 'bootstrapping', running: true }
    await until(() => expect(text(root, 'engine-phase')).toBe('初始化中'))
    status = { ...stopped, phase: 'ready', running: true }
    finishStart()
    await until(() => expect(text(root, 'engine-phase')).toBe('就绪'))
    expect((byTestId(root, 'engine-start') as HTMLButtonElement).disabled).toBe(true)
    expect(byTestId(root, 'engine-failure')).toBeNull()

    await until(() => expect((byTestId(root, 'engine-stop') as HTMLButtonElement).disabled).toBe(false))
    byTestId(root, 'engine-stop')!.click()
    await until(() => expect(phaseOf(root)).toBe('stopped'))
    expect(bridge.call).toHaveBeenCalledWith('TeamEngineStop')
  })

  it('shows a failed start from the status with its next step, in both languages', async () => {
    const root = mountPage(CaptainPage)
    await until(() => expect(phaseOf(root)).toBe('stopped'))
    byTestId(root, 'engine-start')!.click()
    await until(() => expect(phaseOf(root)).toBe('starting'))
    const msg = '队伍引擎意外退出(退出码 3):[FATAL] failed to open database'
    const hint = `点「启动引擎」重试;若反复出现,打开日志 ${logPath} 查看完整原因`
    status = { ...stopped, phase: 'error', lastError: msg, lastErrorHint: hint }
    finishStart(new Error(`${msg}。下一步:${hint}`))
    await until(() => expect(text(root, 'engine-error')).toBe(msg))
    expect(text(root, 'engine-next')).toBe(`下一步：${hint}`)
    expect(byTestId(root, 'engine-original')).toBeNull()
    expect((byTestId(root, 'engine-start') as HTMLButtonElement).disabled).toBe(false)

    lang.value = 'en'
    await until(() => expect(text(root, 'engine-error')).toBe('The team engine stopped unexpectedly (exit code 3): [FATAL] failed to open database'))
    expect(text(root, 'engine-next')).toBe(`Next: Press “Start engine” to try again; if it keeps happening, open the log ${logPath} for the full reason.`)
    expect(byTestId(root, 'engine-original')?.textContent).toContain(msg)
  })

  it('shows a refusal the status does not keep', async () => {
    status = { ...stopped, phase: 'not_installed', installed: false, version: '' }
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'TeamEngineStatus') return status
      if (method === 'TeamEngineStop') throw new Error('停止队伍引擎失败:operation not permitted。下一步:在终端运行 kill -9 42 结束 fake 进程,或重启 Deck')
      return null
    })
    const root = mountPage(CaptainPage)
    await until(() => expect(phaseOf(root)).toBe('not_installed'))
    expect((byTestId(root, 'engine-start') as HTMLButtonElement).disabled).toBe(true)
    expect(text(root, 'engine-version')).toBe('（未安装）')
    status = { ...stopped, phase: 'ready', running: true }
    await until(() => expect((byTestId(root, 'engine-stop') as HTMLButtonElement).disabled).toBe(false))
    byTestId(root, 'engine-stop')!.click()
    await until(() => expect(text(root, 'engine-error')).toBe('停止队伍引擎失败:operation not permitted'))
    expect(text(root, 'engine-next')).toBe('下一步：在终端运行 kill -9 42 结束 fake 进程,或重启 Deck')
  })
})

describe('the engine install', () => {
  it('runs the progress bar through the download and the check to stopped', async () => {
    const absent = { ...stopped, phase: 'not_installed', installed: false, version: '' }
    status = absent
    bridge.call.mockImplementation(async (method: string) => {
      if (method === 'TeamEngineStatus') return status
      if (method === 'TeamEngineInstall') {
        status = { ...absent, phase: 'downloading', downloadDone: 0, downloadTotal: 4 << 20 }
        return null
      }
      return null
    })
    const root = mountPage(CaptainPage)
    await until(() => expect(phaseOf(root)).toBe('not_installed'))
    expect(text(root, 'engine-install')).toBe('安装引擎')
    byTestId(root, 'engine-install')!.click()
    await until(() => expect(byTestId(root, 'engine-progress')?.getAttribute('data-phase')).toBe('downloading'))
    status = { ...absent, phase: 'downloading', downloadDone: 1 << 20, downloadTotal: 4 << 20 }
    await until(() => expect(text(root, 'engine-progress-text')).toBe('正在下载 1.0 / 4.0 MiB (25%)'))
    expect((byTestId(root, 'engine-start') as HTMLButtonElement).disabled).toBe(true)
    expect((byTestId(root, 'engine-install') as HTMLButtonElement).disabled).toBe(true)
    status = { ...absent, phase: 'verifying', downloadDone: 4 << 20, downloadTotal: 4 << 20 }
    await until(() => expect(text(root, 'engine-progress-text')).toBe('下载完成，正在校验校验和与签名…'))
    status = { ...stopped, version: 'desktop-v1.0.0-rc.42-1', downloadDone: 4 << 20, downloadTotal: 4 << 20 }
    await until(() => expect(phaseOf(root)).toBe('stopped'))
    expect(byTestId(root, 'engine-progress')).toBeNull()
    expect(text(root, 'engine-version')).toBe('desktop-v1.0.0-rc.42-1')
    expect((byTestId(root, 'engine-start') as HTMLButtonElement).disabled).toBe(false)
    expect(bridge.call.mock.calls.filter(([m]) => m === 'TeamEngineInstall')).toHaveLength(1)
  })

  it('shows a failed check with its next step, and no install while the engine runs', async () => {
    const msg = '引擎安装包校验没通过(sha256 不匹配),已删除下载的文件'
    const hint = '稍后重试;若反复失败,请更新到最新版 Deck 或联系 Kavra 支持'
    status = { ...stopped, phase: 'error', installed: false, version: '', lastError: msg, lastErrorHint: hint }
    const root = mountPage(CaptainPage)
    await until(() => expect(text(root, 'engine-error')).toBe(msg))
    expect(text(root, 'engine-next')).toBe(`下一步：${hint}`)
    lang.value = 'en'
    await until(() => expect(text(root, 'engine-error')).toBe('The downloaded team engine failed its check (sha256 不匹配) and was deleted'))
    expect(text(root, 'engine-next')).toBe('Next: Try again later; if it keeps failing, update Deck to the latest version or contact Kavra support.')
    status = { ...stopped, phase: 'ready', running: true }
    await until(() => expect(phaseOf(root)).toBe('ready'))
    expect((byTestId(root, 'engine-install') as HTMLButtonElement).disabled).toBe(true)
  })
})

describe('the host texts in English', () => {
  it('has a twin for the failures a captain meets and keeps the original', () => {
    const cases: Array<[string, string, string]> = [
      ['端口 19190 已被其他程序占用,队伍引擎无法启动', "关闭占用该端口的程序后重试(可在终端运行 ss -ltnp 'sport = :19190' 找到进程号,再到系统监视器结束它),或重启电脑",
        'Port 19190 is taken by another program, so the team engine cannot start'],
      ['当前版本不提供小队长功能', '如需组队共享,请安装 Kavra Deck 标准版', 'This edition has no captain features'],
      ['找到了引擎数据库,但对应的凭据文件不见了', '如果换过电脑或 Windows 账号,或手动动过引擎文件,请先停止引擎,删除 /d/team-engine 下的 engine.db 与 engine.json 后重新启动(会清空已发放的队员 key,队员需要重新领取)',
        'The engine database is there, but its credentials file is missing'],
      ['队伍引擎 60 秒内没有准备好', '再试一次;若反复超时,打开日志 /l 查看原因,或重启电脑后重试', 'The team engine was not ready within 60 seconds'],
      ['某个新的失败', '稍后再试', 'The team engine reported a problem'],
    ]
    for (const [msg, hint, en] of cases) {
      const w = failureWords(splitFailure(`${msg}。下一步:${hint}`), 'en')
      expect(w.msg).toBe(en)
      expect(w.hint).not.toBe('')
      expect(w.hint).not.toMatch(/[\u4e00-\u9fff]/)
      expect(w.original).toBe(`${msg}。下一步:${hint}`)
    }
    expect(failureWords(splitFailure('坏了'), 'zh')).toEqual({ msg: '坏了', hint: '', original: '' })
  })
})
