import { describe, expect, it } from 'vitest'
import { fieldOf, knownTunnelText, splitNextStep, tunnelText, uptimeText } from './texts'

describe('tunnel texts', () => {
  it('put each settings check at its field', () => {
    const cases: Array<[string, string | undefined]> = [
      ['用途只能是小队前门或本机网关', 'purpose'],
      ['双挂需要填写域名(用两个子域名分别暴露前门与网关)', 'dualHang'],
      ['VPS 地址不能是本机或保留地址,请填写云服务器控制台里显示的公网 IP', 'host'],
      ['SSH 端口应在 1~65535 之间(一般是 22)', 'sshPort'],
      ['请填写 SSH 用户名(一般是 root)', 'user'],
      ['请选择用口令或私钥登录 VPS', 'authMethod'],
      ['私钥无法读取:这是加密私钥,请同时填写私钥口令', 'privateKey'],
      ['邮箱格式不对;不需要证书到期提醒可以留空', 'email'],
      ['正在部署,不能修改配置。下一步:等部署结束后再保存', undefined],
      ['something else', undefined],
    ]
    for (const [text, field] of cases) expect(fieldOf(text), text).toBe(field)
  })

  it('give every text its English twin, dates and causes included', () => {
    expect(tunnelText('请填写 SSH 用户名(一般是 root)', 'en')).toBe('Enter the SSH user name (usually root)')
    expect(tunnelText('请填写 SSH 用户名(一般是 root)', 'zh')).toBe('请填写 SSH 用户名(一般是 root)')
    expect(tunnelText('隧道配置文件损坏:parse tunnel.json: unexpected end', 'en')).toBe('The tunnel settings file is damaged')
    expect(tunnelText('隧道控制连接的证书已于 2025-11-08 过期,隧道会连不上;点「重新部署」部署一次即可续期', 'en')).toContain(
      'expired on 2025-11-08',
    )
    expect(knownTunnelText('保存隧道配置失败:disk full')).toBe(true)
    expect(knownTunnelText('未知')).toBe(false)
    expect(tunnelText('未知', 'en')).toBe('未知')
  })

  it('word the client texts with their paths, codes and inner messages', () => {
    expect(
      tunnelText('隧道意外退出(退出码 1):VPS 中继出示的证书没有通过校验,已拒绝连接', 'en'),
    ).toBe('The tunnel exited unexpectedly (exit code 1): The certificate the VPS relay showed did not verify, so the connection was refused')
    expect(tunnelText('隧道意外退出(退出码 -1)', 'en')).toBe('The tunnel exited unexpectedly (exit code -1)')
    expect(tunnelText('点「启动隧道」重试;若反复出现,打开日志 /x/frpc.log 查看原因', 'en')).toContain('open the log /x/frpc.log')
    expect(tunnelText('前门现在是局域网模式(监听 0.0.0.0:19290),不是隧道模式', 'en')).toContain('listening on 0.0.0.0:19290')
    expect(tunnelText('本机网关未绑在环回地址上(http://192.168.1.5:19090)', 'en')).toContain('(http://192.168.1.5:19090)')
    expect(tunnelText('在任务管理器里结束 frpc 进程,或重启 Deck', 'en')).toBe('End the frpc process in the task manager, or restart Deck')
    expect(tunnelText('下载 frpc 失败:HTTP 404 from http://x', 'en')).toBe('frpc could not be downloaded')
    expect(tunnelText('无法写入 frpc 版本标记:disk full', 'en')).toBe('The frpc version marker could not be written')
    expect(knownTunnelText('隧道注册失败:whatever')).toBe(true)
  })

  it('tell how long the client has run', () => {
    expect(uptimeText(5, 'zh')).toBe('5 秒')
    expect(uptimeText(3725, 'zh')).toBe('1 小时 2 分 5 秒')
    expect(uptimeText(125, 'en')).toBe('2 min 5 s')
  })

  it('split a failure into its message and next step', () => {
    expect(splitNextStep('当前版本不提供小队长功能。下一步:如需组队共享,请安装 Kavra Deck 标准版')).toEqual({
      text: '当前版本不提供小队长功能',
      next: '如需组队共享,请安装 Kavra Deck 标准版',
    })
    expect(splitNextStep('plain')).toEqual({ text: 'plain', next: '' })
  })
})
