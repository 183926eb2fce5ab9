// Plain words for the WSL page: the reach hints, the shell notes and the
// masking of gateway tokens in what the page shows.
import type { Text } from '../../i18n'

export const reachHints: Record<string, Text> = {
  'gateway-down': {
    zh: '本机网关没有运行：先在网关页启动它，再回来重新检测。',
    en: 'The local gateway is not running: start it on the Gateway page, then probe again.',
  },
  firewall: {
    zh: '网关在运行，但发行版里连不上：多半是 Windows 防火墙挡住了网关端口，请为它放行入站连接。',
    en: 'The gateway runs but the distribution cannot reach it: Windows Firewall most likely blocks the gateway port; allow inbound connections to it.',
  },
  'win10-nat': {
    zh: '这个 Windows 版本的 WSL 在 NAT 网络下连不到 Windows 的本机地址：让网关监听所有网卡，或升级到 Windows 11 22H2 以上后改用镜像网络（mirrored）。',
    en: 'On this Windows version, WSL in NAT mode cannot reach the host’s loopback address: let the gateway listen on all interfaces, or move to Windows 11 22H2 or later and use mirrored networking.',
  },
  'nat-loopback': {
    zh: 'NAT 网络下发行版连不到 Windows 的 127.0.0.1：在 %USERPROFILE%\\.wslconfig 的 [wsl2] 里写 networkingMode=mirrored 并重启 WSL，或让网关监听所有网卡。',
    en: 'In NAT mode the distribution cannot reach the host’s 127.0.0.1: put networkingMode=mirrored under [wsl2] in %USERPROFILE%\\.wslconfig and restart WSL, or let the gateway listen on all interfaces.',
  },
}

export const reachWords: Record<string, Text> = {
  ok: { zh: '能连上网关', en: 'Reaches the gateway' },
  unreachable: { zh: '连不上网关', en: 'Cannot reach the gateway' },
  unknown: { zh: '无法判断', en: 'Unknown' },
}

export const shellNotes: Record<string, Text> = {
  zsh: {
    zh: '登录 shell 是 zsh，它不读 ~/.profile：请在 ~/.zprofile 里加一行 [ -f ~/.profile ] && . ~/.profile',
    en: 'The login shell is zsh, which does not read ~/.profile: add the line [ -f ~/.profile ] && . ~/.profile to ~/.zprofile',
  },
  fish: {
    zh: '登录 shell 是 fish，它不读 ~/.profile：请把这些变量用 set -gx 写进 ~/.config/fish/config.fish',
    en: 'The login shell is fish, which does not read ~/.profile: put these variables into ~/.config/fish/config.fish with set -gx',
  },
}

// A token as the page shows it by default: its first four characters, then dots.
export function maskToken(value: string): string {
  return value.length <= 4 ? '••••' : `${value.slice(0, 4)}••••••`
}

// The block with every secret value masked, unless revealed.
export function shownBlock(block: string, secrets: string[], revealed: boolean): string {
  if (revealed) return block
  let out = block
  for (const s of secrets) if (s) out = out.split(s).join(maskToken(s))
  return out
}
