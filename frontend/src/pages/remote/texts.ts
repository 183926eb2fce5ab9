// The tunnel's own words, as the Remote reach page shows them: each settings check belongs to the
// field it is about, and every text the program sends has its English twin. The program's texts
// are Chinese; an English page shows the twin and keeps the original under the details.
import type { Lang, Text } from '../../i18n'

export type TunnelField =
  | 'purpose'
  | 'dualHang'
  | 'host'
  | 'sshPort'
  | 'user'
  | 'authMethod'
  | 'password'
  | 'privateKey'
  | 'domain'
  | 'email'

interface Known {
  zh: string
  en: string
  // The form field the text is about; a settings check names one.
  field?: TunnelField
  // The text begins so (a cause or a date follows).
  prefix?: boolean
}

// The settings checks, one a field, in the form's order.
const fieldTexts: Known[] = [
  { field: 'purpose', zh: '用途只能是小队前门或本机网关', en: 'The purpose can only be the team front door or the local gateway' },
  {
    field: 'dualHang',
    zh: '双挂需要填写域名(用两个子域名分别暴露前门与网关)',
    en: 'Carrying both needs a domain (the front door and the gateway each go out on a sub-domain of it)',
  },
  { field: 'host', zh: '请填写 VPS 的公网地址(IP 或主机名)', en: 'Enter the public address of the VPS (an IP or a host name)' },
  {
    field: 'host',
    zh: 'VPS 地址不能是本机或保留地址,请填写云服务器控制台里显示的公网 IP',
    en: 'The VPS address cannot be this computer or a reserved address; enter the public IP your cloud console shows',
  },
  {
    field: 'host',
    zh: '没有域名时 VPS 地址需要是 IPv4 地址;请改填 IPv4,或填一个域名',
    en: 'Without a domain the VPS address must be an IPv4 address; enter one, or a domain',
  },
  {
    field: 'host',
    zh: 'VPS 地址格式不对:请填写形如 203.0.113.10 的 IP 或形如 vps.example.com 的主机名',
    en: 'The VPS address is not valid: enter an IP such as 203.0.113.10 or a host name such as vps.example.com',
  },
  { field: 'sshPort', zh: 'SSH 端口应在 1~65535 之间(一般是 22)', en: 'The SSH port must be between 1 and 65535 (usually 22)' },
  { field: 'user', zh: '请填写 SSH 用户名(一般是 root)', en: 'Enter the SSH user name (usually root)' },
  { field: 'authMethod', zh: '请选择用口令或私钥登录 VPS', en: 'Choose whether to log in to the VPS with a password or a private key' },
  {
    field: 'privateKey',
    zh: '私钥无法读取:这是加密私钥,请同时填写私钥口令',
    en: 'The private key cannot be read: it is encrypted, so enter its passphrase too',
  },
  {
    field: 'privateKey',
    zh: '私钥无法读取:请粘贴完整的 OpenSSH/PEM 私钥(以 -----BEGIN 开头),并确认口令正确',
    en: 'The private key cannot be read: paste the whole OpenSSH or PEM key (it begins with -----BEGIN) and check the passphrase',
  },
  {
    field: 'domain',
    zh: '域名格式不对:请填写形如 example.com 的域名,并先把它的 A 记录指向 VPS;没有域名就留空',
    en: 'The domain is not valid: enter one such as example.com and point its A record at the VPS first; leave it empty if you have none',
  },
  { field: 'email', zh: '邮箱格式不对;不需要证书到期提醒可以留空', en: 'The e-mail address is not valid; leave it empty if you want no certificate expiry notices' },
]

// The failures and notices of the tunnel, and their next steps.
const otherTexts: Known[] = [
  { zh: '当前版本不提供小队长功能', en: 'This edition has no captain features' },
  { zh: '如需组队共享,请安装 Kavra Deck 标准版', en: 'To share with a team, install the standard edition of Kavra Deck' },
  { zh: '正在部署,不能修改配置', en: 'A deployment is running, so the settings cannot change now' },
  { zh: '等部署结束后再保存', en: 'Save again when the deployment has ended' },
  { zh: '无法生成认证令牌:', en: 'The tunnel’s auth token could not be made', prefix: true },
  { zh: '重试一次;仍失败请重启 Deck', en: 'Try once more; if it fails again, restart Deck' },
  { zh: '无法创建隧道目录:', en: 'The tunnel folder could not be created', prefix: true },
  { zh: '保存隧道配置失败:', en: 'The tunnel settings could not be saved', prefix: true },
  { zh: '检查磁盘空间与目录权限后重试', en: 'Check the free disk space and the folder’s permissions, then try again' },
  {
    zh: '保存的 VPS 登录凭据无法在这台电脑/这个 Windows 用户下解密',
    en: 'The stored VPS login cannot be decrypted on this computer by this user',
  },
  { zh: '重新填写 VPS 口令或私钥并保存,然后重新部署一次', en: 'Enter the VPS password or private key again and save, then deploy once more' },
  { zh: '隧道配置文件损坏:', en: 'The tunnel settings file is damaged', prefix: true },
  { zh: '重新填写 VPS 信息并保存即可覆盖', en: 'Enter the VPS details again and save; that replaces the file' },
  {
    zh: '本机保存的隧道 CA 证书已更换或丢失,与 VPS 上的证书不配套,隧道会连不上;点「重新部署」部署一次即可恢复',
    en: 'The tunnel CA kept on this computer was replaced or lost and no longer fits the certificate on the VPS, so the tunnel cannot connect; redeploy once to mend it',
  },
  {
    zh: '隧道控制连接还没有校验 VPS 的证书(旧版部署),有被冒充的风险;建议点「重新部署」部署一次,之后自动启用校验',
    en: 'The tunnel’s control connection does not check the VPS certificate yet (an older deployment), so the VPS could be impersonated; redeploy once and the check turns on',
  },
  // The client download.
  { zh: 'frpc 正在下载', en: 'frpc is being downloaded' },
  { zh: '等当前下载完成即可,无需重复点击', en: 'Wait for the download under way; no need to click again' },
  { zh: '隧道正在运行,不能重新安装 frpc', en: 'The tunnel is running, so frpc cannot be installed again' },
  { zh: '先停止隧道再安装', en: 'Stop the tunnel first, then install' },
  { zh: '当前系统(', en: 'There is no frpc package for this system', prefix: true },
  {
    zh: '自备 VPS 隧道暂不支持这台电脑的系统;可改用局域网分享',
    en: 'The tunnel through your own VPS does not support this computer’s system yet; share on the local network instead',
  },
  { zh: '无法创建 frpc 目录:', en: 'The frpc folder could not be created', prefix: true },
  { zh: 'frpc 安装包校验没通过(', en: 'The frpc package failed its checksum, and the download was deleted', prefix: true },
  {
    zh: '稍后重试;若反复失败,可能是网络被劫持或镜像异常,请更新到最新版 Deck 或联系 Kavra 支持',
    en: 'Try again later; if it keeps failing, the network may be tampered with or the mirror broken: update Deck or contact Kavra support',
  },
  { zh: 'frpc 安装包内容异常(', en: 'The frpc package holds something it should not, so it was not installed', prefix: true },
  { zh: '稍后重试;若反复失败请联系 Kavra 支持', en: 'Try again later; if it keeps failing, contact Kavra support' },
  { zh: '无法写入 frpc 版本标记:', en: 'The frpc version marker could not be written', prefix: true },
  { zh: '无法写入 frpc:', en: 'frpc could not be written', prefix: true },
  { zh: '确认隧道没在运行、杀毒软件没有拦截后重试', en: 'Make sure the tunnel is not running and no antivirus blocks it, then try again' },
  { zh: 'frpc 下载被取消或超时', en: 'The frpc download was cancelled or timed out' },
  { zh: '检查网络后重新点「下载 frpc」', en: 'Check the network, then click “Download frpc” again' },
  { zh: '下载 frpc 失败:', en: 'frpc could not be downloaded', prefix: true },
  {
    zh: '检查网络后重试;网络受限时可在「设置 → 网络代理」配置代理后再点「下载 frpc」',
    en: 'Check the network and try again; behind a restricted network, set a proxy under “Settings → Network proxy”, then click “Download frpc”',
  },
  { zh: '隧道出错:', en: 'The tunnel ran into an error', prefix: true },
  { zh: '稍后重试;若反复出现,打开隧道日志查看原因', en: 'Try again later; if it keeps happening, open the tunnel log to see why' },
  // Starting and stopping the client.
  { zh: 'frpc 还在下载', en: 'frpc is still downloading' },
  { zh: '等下载完成后再启动隧道', en: 'Start the tunnel once the download is done' },
  { zh: '还没有下载 frpc', en: 'frpc is not downloaded yet' },
  { zh: '先点「下载 frpc」,完成后再启动隧道', en: 'Click “Download frpc” first, then start the tunnel' },
  { zh: '正在部署 VPS', en: 'The VPS is being deployed' },
  { zh: '等部署完成后再启动隧道', en: 'Start the tunnel once the deployment is done' },
  { zh: '隧道控制连接的证书已更换,VPS 上还是旧证书', en: 'The control connection’s certificate was replaced, and the VPS still has the old one' },
  { zh: 'VPS 地址或域名改过了,VPS 上的中继还是旧配置', en: 'The VPS address or domain changed, and the relay on the VPS still has the old settings' },
  { zh: '点「部署到 VPS」重新部署一次,再启动隧道', en: 'Click “Deploy to VPS” once more, then start the tunnel' },
  { zh: '还没有把中继部署到 VPS', en: 'The relay is not deployed to the VPS yet' },
  {
    zh: '先填好 VPS 信息,点「预览部署脚本」并完成部署,再启动隧道',
    en: 'Fill in the VPS details, click “Preview deploy script” and finish the deployment, then start the tunnel',
  },
  { zh: '缺少隧道控制连接的 CA 证书', en: 'The CA certificate of the control connection is missing' },
  { zh: '点「部署到 VPS」重新部署一次', en: 'Click “Deploy to VPS” once more' },
  { zh: '无法写入隧道 CA 证书:', en: 'The tunnel CA certificate could not be written', prefix: true },
  { zh: '生成 frpc 配置失败:', en: 'The frpc settings could not be made', prefix: true },
  { zh: '检查 VPS 地址与域名后重新保存', en: 'Check the VPS address and domain, then save again' },
  { zh: '无法写入 frpc 配置:', en: 'The frpc settings file could not be written', prefix: true },
  { zh: '无法创建隧道日志:', en: 'The tunnel log could not be created', prefix: true },
  { zh: '无法启动 frpc:', en: 'frpc could not be started', prefix: true },
  { zh: 'frpc 启动后立即退出', en: 'frpc exited right after it started' },
  { zh: '启动隧道被取消', en: 'Starting the tunnel was cancelled' },
  { zh: '重新点「启动隧道」', en: 'Click “Start tunnel” again' },
  { zh: 'VPS 中继出示的证书没有通过校验,已拒绝连接', en: 'The certificate the VPS relay showed did not verify, so the connection was refused' },
  {
    zh: '如果你刚重装过 VPS 或证书已过期,点「部署到 VPS」重新部署一次;否则不要继续,可能有人在冒充你的 VPS',
    en: 'If you just reinstalled the VPS or the certificate expired, click “Deploy to VPS” once more; otherwise stop here: someone may be impersonating your VPS',
  },
  { zh: 'VPS 拒绝了隧道的认证令牌', en: 'The VPS refused the tunnel’s auth token' },
  { zh: '点「部署到 VPS」重新部署一次,让两端令牌一致', en: 'Click “Deploy to VPS” once more so both ends hold the same token' },
  { zh: 'VPS 上这个域名/地址已经被另一条隧道占用', en: 'Another tunnel already holds this domain or address on the VPS' },
  { zh: '关掉另一台电脑上的同名隧道,或换一个域名后重新部署', en: 'Stop the tunnel of the same name on the other computer, or deploy again with another domain' },
  { zh: '连不上 VPS 的中继端口 7000', en: 'The relay port 7000 of the VPS cannot be reached' },
  {
    zh: '确认 VPS 在线、frps 服务在运行,并在云厂商安全组放行 TCP 7000;必要时重新部署',
    en: 'Check that the VPS is online and frps runs, and open TCP 7000 in the cloud security group; deploy again if needed',
  },
  { zh: '隧道注册失败:', en: 'The tunnel could not register', prefix: true },
  { zh: '打开隧道日志查看完整原因;必要时重新部署', en: 'Open the tunnel log for the whole reason; deploy again if needed' },
  { zh: '停止隧道失败:', en: 'The tunnel could not be stopped', prefix: true },
  { zh: '隧道进程没有按时退出', en: 'The tunnel process did not exit in time' },
  // The local service the tunnel carries.
  { zh: '前门还没有运行,隧道转过来的请求没人接', en: 'The front door is not running, so nobody would answer what the tunnel brings in' },
  {
    zh: '先在小队长页面把可达方式选为「自备 VPS 隧道」并开始分享,再启动隧道',
    en: 'On the Captain page choose “Own VPS tunnel” as the reach and start sharing, then start the tunnel',
  },
  {
    zh: '在小队长页面把可达方式改为「自备 VPS 隧道」并重新开始分享,前门会改为只听本机,再启动隧道',
    en: 'On the Captain page change the reach to “Own VPS tunnel” and start sharing again (the front door then listens on this computer only), then start the tunnel',
  },
  { zh: '本机网关还没有运行,隧道转过来的请求没人接', en: 'The local gateway is not running, so nobody would answer what the tunnel brings in' },
  { zh: '先在开始页或网关设置里启动本机网关,再启动隧道', en: 'Start the local gateway on the Home page or in the gateway settings, then start the tunnel' },
  { zh: '把网关监听改为 127.0.0.1 后再启动隧道,避免局域网旁路暴露', en: 'Make the gateway listen on 127.0.0.1, then start the tunnel, so it is not open to the local network as well' },
  // The reachability check.
  { zh: '填好 VPS 信息后点「预览部署脚本」并完成部署', en: 'Fill in the VPS details, then click “Preview deploy script” and finish the deployment' },
  { zh: 'VPS 地址或域名改过了,VPS 上还是旧配置', en: 'The VPS address or domain changed, and the VPS still has the old settings' },
  { zh: '当前是明文 http,密钥可能被窃听;建议配域名改用 https', en: 'This is plain http, so keys can be overheard; add a domain to use https' },
  { zh: '隧道没有运行', en: 'The tunnel is not running' },
  { zh: '点「启动隧道」', en: 'Click “Start tunnel”' },
  { zh: '隧道还没连上 VPS', en: 'The tunnel has not connected to the VPS yet' },
  { zh: '稍等几秒再检测;一直连不上请确认 VPS 在线且安全组放行 TCP 7000', en: 'Check again in a few seconds; if it never connects, make sure the VPS is online and its security group lets TCP 7000 in' },
  { zh: '前门没有运行,隧道转过来也没人接', en: 'The front door is not running, so nobody answers what the tunnel brings in' },
  { zh: '在小队长页面开始分享(可达方式选「自备 VPS 隧道」)', en: 'Start sharing on the Captain page (with “Own VPS tunnel” as the reach)' },
  { zh: '本机网关没有运行,隧道转过来也没人接', en: 'The local gateway is not running, so nobody answers what the tunnel brings in' },
  { zh: '先在开始页或网关页启动本机网关,再检测', en: 'Start the local gateway on the Home or Gateway page, then check again' },
  { zh: '到域名服务商把它的 A 记录指向 VPS 的公网 IP,生效通常需要几分钟', en: 'At your domain provider point its A record at the VPS’s public IP; it usually takes a few minutes' },
  { zh: 'HTTPS 证书还没就绪', en: 'The HTTPS certificate is not ready yet' },
  {
    zh: 'Caddy 首次申请证书约需 1~2 分钟,且要求域名已解析到 VPS、TCP 80/443 已放行;稍后再检测',
    en: 'Caddy needs about 1–2 minutes for its first certificate, with the domain pointing at the VPS and TCP 80/443 open; check again later',
  },
  { zh: 'VPS 拒绝了连接', en: 'The VPS refused the connection' },
  { zh: '连接 VPS 超时', en: 'Connecting to the VPS timed out' },
  { zh: '访问对外地址失败:', en: 'The public address could not be reached', prefix: true },
  { zh: '稍后再检测;一直失败请重新部署', en: 'Check again later; if it keeps failing, deploy again' },
  { zh: 'VPS 收到了请求,但没有转到你的前门', en: 'The VPS received the request but did not pass it on to your front door' },
  { zh: '确认隧道显示「已连接」;若改过域名或地址,请重新部署', en: 'Make sure the tunnel shows “Connected”; if you changed the domain or address, deploy again' },
  { zh: '确认域名解析指向你的 VPS,并且 80/443 端口没有被别的程序占用', en: 'Make sure the domain points at your VPS and no other program holds ports 80/443' },
  { zh: '稍后再检测;一直失败请重启本机对应服务', en: 'Check again later; if it keeps failing, restart the service on this computer' },
  // Tailscale's notes.
  { zh: '未检测到 Tailscale 客户端;请自行安装官方客户端后再刷新', en: 'No Tailscale client found; install the official client, then refresh' },
  {
    zh: '已安装但找不到 CLI;请安装官方客户端或把 tailscale 加入 PATH 后再刷新设备列表',
    en: 'Installed, but its command line is not found; install the official client or put tailscale on the PATH, then refresh the devices',
  },
  { zh: 'status --json 失败;若刚登录请稍后刷新,或检查控制面网络', en: 'status --json failed; if you just signed in, refresh in a moment, or check the network to the control plane' },
  { zh: '仅拿到本机 Tailscale IPv4,peer 列表不可用', en: 'Only this computer’s Tailscale IPv4 is known; the peer list is not available' },
  { zh: 'status JSON 解析失败', en: 'The status JSON could not be read' },
  { zh: '后端在线但本机尚无 Tailscale IPv4;请在官方客户端确认已登录', en: 'The backend is up but this computer has no Tailscale IPv4 yet; check in the official client that you are signed in' },
  { zh: '白标模式下不提供设备组网功能', en: 'Device networking is not offered in the white-label mode' },
]

// Texts with a date, a path, an address or an inner message in them.
const patterns: Array<{ re: RegExp; en: (m: RegExpMatchArray) => string }> = [
  {
    re: /^隧道控制连接的证书已于 (\S+) 过期,隧道会连不上;点「重新部署」部署一次即可续期$/,
    en: (m) => `The control connection’s certificate expired on ${m[1]}, so the tunnel cannot connect; redeploy once to renew it`,
  },
  {
    re: /^隧道控制连接的证书将于 (\S+) 到期;请在此之前点「重新部署」部署一次以续期$/,
    en: (m) => `The control connection’s certificate expires on ${m[1]}; redeploy before then to renew it`,
  },
  {
    re: /^隧道意外退出\(退出码 (-?\d+)\):(.+)$/s,
    en: (m) => `The tunnel exited unexpectedly (exit code ${m[1]}): ${tunnelText(m[2]!, 'en')}`,
  },
  { re: /^隧道意外退出\(退出码 (-?\d+)\)$/, en: (m) => `The tunnel exited unexpectedly (exit code ${m[1]})` },
  {
    re: /^点「启动隧道」重试;若反复出现,打开日志 (.+) 查看原因$/,
    en: (m) => `Click “Start tunnel” to try again; if it keeps happening, open the log ${m[1]} to see why`,
  },
  { re: /^打开隧道日志 (.+) 查看原因$/, en: (m) => `Open the tunnel log ${m[1]} to see why` },
  {
    re: /^确认杀毒软件没有拦截 (.+) 后重试;若反复失败,删除该文件后重新下载$/,
    en: (m) => `Make sure no antivirus blocks ${m[1]}, then try again; if it keeps failing, delete that file and download again`,
  },
  {
    re: /^在任务管理器里结束 (\S+) 进程,或重启 Deck$/,
    en: (m) => `End the ${m[1]} process in the task manager, or restart Deck`,
  },
  {
    re: /^前门现在是局域网模式\(监听 (.+)\),不是隧道模式$/,
    en: (m) => `The front door is in local-network mode (listening on ${m[1]}), not in tunnel mode`,
  },
  {
    re: /^本机网关未绑在环回地址上\((.+)\)$/,
    en: (m) => `The local gateway is not bound to a loopback address (${m[1]})`,
  },
  { re: /^队员可以访问:(.+)$/, en: (m) => `Team members can reach it: ${m[1]}` },
  { re: /^外部客户端可以访问:(.+)$/, en: (m) => `Outside clients can reach it: ${m[1]}` },
  { re: /^域名 (.+) 解析失败$/, en: (m) => `The domain ${m[1]} does not resolve` },
  { re: /^确认部署成功,并在云厂商安全组放行 (TCP [0-9/]+)$/, en: (m) => `Make sure the deployment succeeded and the cloud security group lets ${m[1]} in` },
  {
    re: /^检查云厂商安全组是否放行 (TCP [0-9/]+),以及 VPS 是否在线$/,
    en: (m) => `Check that the cloud security group lets ${m[1]} in and that the VPS is online`,
  },
  { re: /^对外地址返回了 HTTP (\d+),但不是你的前门$/, en: (m) => `The public address answered HTTP ${m[1]}, but it is not your front door` },
  { re: /^前门返回了 HTTP (\d+)$/, en: (m) => `The front door answered HTTP ${m[1]}` },
  { re: /^本机网关返回了 HTTP (\d+)$/, en: (m) => `The local gateway answered HTTP ${m[1]}` },
]

function known(text: string): Known | undefined {
  return (
    fieldTexts.find((k) => k.zh === text) ??
    otherTexts.find((k) => (k.prefix ? text.startsWith(k.zh) : k.zh === text))
  )
}

// A tunnel text in the page's language; texts it does not know stay as they are.
export function tunnelText(text: string, lang: Lang): string {
  if (!text || lang === 'zh') return text
  for (const p of patterns) {
    const m = text.match(p.re)
    if (m) return p.en(m)
  }
  const k = known(text)
  if (k) return k.en
  return text
}

// Whether the page has words of its own for the text.
export function knownTunnelText(text: string): boolean {
  return !!known(text) || patterns.some((p) => p.re.test(text))
}

// The form field a failure is about, when it is one of the settings checks.
export function fieldOf(message: string): TunnelField | undefined {
  return fieldTexts.find((k) => k.zh === message)?.field
}

// A failure the program worded as a message and a next step ("…。下一步:…").
export function splitNextStep(message: string): { text: string; next: string } {
  const at = message.indexOf('。下一步:')
  if (at < 0) return { text: message, next: '' }
  return { text: message.slice(0, at), next: message.slice(at + '。下一步:'.length) }
}

export const purposeNames: Record<string, Text> = {
  team_door: { zh: '小队前门', en: 'Team front door' },
  local_gateway: { zh: '本机网关', en: 'Local gateway' },
}

// How long the client has run: "1 小时 2 分 3 秒" / "1 h 2 min 3 s".
export function uptimeText(sec: number, lang: Lang): string {
  const h = Math.floor(sec / 3600)
  const m = Math.floor((sec % 3600) / 60)
  const s = Math.max(0, Math.floor(sec % 60))
  const parts: string[] = []
  if (lang === 'en') {
    if (h) parts.push(`${h} h`)
    if (h || m) parts.push(`${m} min`)
    parts.push(`${s} s`)
  } else {
    if (h) parts.push(`${h} 小时`)
    if (h || m) parts.push(`${m} 分`)
    parts.push(`${s} 秒`)
  }
  return parts.join(' ')
}
