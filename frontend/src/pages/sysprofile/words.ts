// The profile's codes in words, and the sizes it reports in readable units.
import { tr } from '../../i18n'
import { worded } from '../common/labels'

export const vendorText = worded({
  nvidia: { zh: 'NVIDIA', en: 'NVIDIA' },
  amd: { zh: 'AMD', en: 'AMD' },
  intel: { zh: 'Intel', en: 'Intel' },
  arm: { zh: 'ARM', en: 'ARM' },
  microsoft: { zh: '微软', en: 'Microsoft' },
  other: { zh: '其他', en: 'Other' },
})

export const roleText = worded({
  system: { zh: '系统盘', en: 'System' },
  home: { zh: '用户目录', en: 'Home' },
  config: { zh: '配置目录', en: 'Settings' },
})

export const audioKindText = worded({
  microphone: { zh: '麦克风', en: 'Microphone' },
  'line-in': { zh: '线路输入', en: 'Line in' },
  loopback: { zh: '内录', en: 'Loopback' },
  virtual: { zh: '虚拟设备', en: 'Virtual' },
  speaker: { zh: '扬声器', en: 'Speaker' },
})

export const audioStateText = worded({
  active: { zh: '可用', en: 'Active' },
  disabled: { zh: '已停用', en: 'Disabled' },
  unplugged: { zh: '未插入', en: 'Unplugged' },
  unknown: { zh: '未知', en: 'Unknown' },
})

export const consentText = worded({
  allowed: { zh: '允许', en: 'Allowed' },
  denied: { zh: '禁止', en: 'Denied' },
  unknown: { zh: '系统未记录', en: 'Not recorded by the system' },
})

export const costText = worded({
  unrestricted: { zh: '不限流量', en: 'Unmetered' },
  fixed: { zh: '按流量计费（套餐）', en: 'Metered (data plan)' },
  variable: { zh: '按流量计费', en: 'Metered (pay per use)' },
  unknown: { zh: '未知', en: 'Unknown' },
})

export const schemeText = worded({
  balanced: { zh: '平衡', en: 'Balanced' },
  'power-saver': { zh: '节能', en: 'Power saver' },
  'high-performance': { zh: '高性能', en: 'High performance' },
  'ultimate-performance': { zh: '卓越性能', en: 'Ultimate performance' },
  custom: { zh: '自定义', en: 'Custom' },
})

export const probeText = worded({
  os: { zh: '操作系统', en: 'Operating system' },
  hardware: { zh: '硬件', en: 'Hardware' },
  'gpu-nvidia-smi': { zh: 'NVIDIA 显卡工具', en: 'NVIDIA tool' },
  peripherals: { zh: '外设', en: 'Peripherals' },
  devenv: { zh: '开发环境', en: 'Developer tools' },
  network: { zh: '网络', en: 'Network' },
  'proxy-candidates': { zh: '本机代理', en: 'Local proxies' },
  power: { zh: '电源', en: 'Power' },
  netcost: { zh: '网络费用', en: 'Network cost' },
  ports: { zh: '端口', en: 'Ports' },
  envvars: { zh: '环境变量', en: 'Environment variables' },
  products: { zh: '本机产品', en: 'Local products' },
})

export const yesNo = (v: boolean) => (v ? tr({ zh: '是', en: 'Yes' }) : tr({ zh: '否', en: 'No' }))

// Bytes as GB with one decimal (GiB, as the profile counts them).
export function gbText(bytes: number): string {
  return `${(Math.round((bytes / 2 ** 30) * 10) / 10).toFixed(1)} GB`
}

// How full a disk is, in percent (0 when its size is unknown).
export function usedPercent(total: number, free: number): number {
  if (!total) return 0
  return Math.min(100, Math.max(0, Math.round(((total - free) / total) * 100)))
}

export const envCategoryText = worded({
  proxy: { zh: '代理', en: 'Proxy' },
  ai: { zh: 'AI 工具', en: 'AI tools' },
  path: { zh: '路径', en: 'Path' },
  ci: { zh: '持续集成', en: 'CI' },
  system: { zh: '系统', en: 'System' },
  runtime: { zh: '语言运行时', en: 'Runtime' },
  other: { zh: '其他', en: 'Other' },
})

export const envScopeText = worded({
  user: { zh: '用户', en: 'User' },
  system: { zh: '系统', en: 'Machine' },
  process: { zh: '仅本进程', en: 'This process only' },
})

export const adapterKindText = worded({
  ethernet: { zh: '有线', en: 'Ethernet' },
  wifi: { zh: '无线', en: 'Wi-Fi' },
  tunnel: { zh: '隧道/VPN', en: 'Tunnel/VPN' },
  virtual: { zh: '虚拟网卡', en: 'Virtual' },
  loopback: { zh: '本地回环', en: 'Loopback' },
  other: { zh: '其他', en: 'Other' },
})

export const proxySourceText = worded({
  env: { zh: '环境变量', en: 'Environment' },
  system: { zh: '系统设置', en: 'System setting' },
})

export const toolCategoryText = worded({
  runtime: { zh: '运行时', en: 'Runtimes' },
  pkgmgr: { zh: '包管理器', en: 'Package managers' },
  'version-manager': { zh: '版本管理器', en: 'Version managers' },
  vcs: { zh: '版本控制', en: 'Version control' },
  container: { zh: '容器', en: 'Containers' },
  'system-pkgmgr': { zh: '系统包管理器', en: 'System package managers' },
  editor: { zh: '编辑器与 IDE', en: 'Editors and IDEs' },
})

export const toolSourceText = worded({
  nvm: { zh: 'nvm', en: 'nvm' },
  'store-alias': { zh: '应用商店别名', en: 'Store alias' },
  scoop: { zh: 'Scoop', en: 'Scoop' },
  choco: { zh: 'Chocolatey', en: 'Chocolatey' },
  winget: { zh: 'winget', en: 'winget' },
  fnm: { zh: 'fnm', en: 'fnm' },
  volta: { zh: 'Volta', en: 'Volta' },
  pyenv: { zh: 'pyenv', en: 'pyenv' },
  conda: { zh: 'conda', en: 'conda' },
  cargo: { zh: 'cargo', en: 'cargo' },
  'npm-global': { zh: 'npm 全局', en: 'npm global' },
  bun: { zh: 'Bun', en: 'Bun' },
  'deck-managed': { zh: '本程序管理', en: 'Managed here' },
  'program-files': { zh: '程序目录', en: 'Program folder' },
  'user-local': { zh: '用户目录', en: 'User folder' },
  system: { zh: '系统', en: 'System' },
  path: { zh: '搜索路径', en: 'Search path' },
  'py-launcher': { zh: 'py 启动器', en: 'py launcher' },
  jetbrains: { zh: 'JetBrains', en: 'JetBrains' },
})

export const toolIssueText = worded({
  shadowed: { zh: '有多份副本', en: 'Shadowed copies' },
  'version-failed': { zh: '读不到版本', en: 'No version read' },
  'store-stub': { zh: '应用商店占位程序', en: 'Store placeholder' },
  'daemon-down': { zh: '引擎未运行', en: 'Engine not running' },
  'java-home-stale': { zh: 'JAVA_HOME 无效', en: 'JAVA_HOME is stale' },
})

export const mcpToolText = worded({
  quarn: { zh: 'Quarn', en: 'Quarn' },
  claude: { zh: 'Claude Code', en: 'Claude Code' },
  codex: { zh: 'Codex', en: 'Codex' },
  gemini: { zh: 'Gemini CLI', en: 'Gemini CLI' },
})
