// The share-bundle codes in words: item types, risk reasons, redaction reasons and fields.
import { tr, type Text } from '../../i18n'
import { worded } from '../common/labels'

export const itemTypeText = worded({
  mcp: { zh: 'MCP 服务', en: 'MCP server' },
  skill: { zh: '技能', en: 'Skill' },
  prompt: { zh: '提示词', en: 'Prompt' },
  artifact: { zh: '文件', en: 'Artifact' },
  permissions: { zh: '权限规则', en: 'Permission rules' },
  'config-preset': { zh: '配置预设', en: 'Configuration preset' },
})

export const riskCodeText = worded({
  network: { zh: '连接远程服务', en: 'connects to a remote service' },
  'plain-http': { zh: '未加密的连接', en: 'unencrypted connection' },
  'runs-command': { zh: '会在本机运行命令', en: 'runs a command on this machine' },
  'shell-command': { zh: '通过 shell 运行,可以执行任何命令', en: 'runs through a shell and can run anything' },
  'downloads-package': { zh: '首次运行时会下载软件包', en: 'downloads a package on first run' },
  'agent-instructions': { zh: '给 AI 助手的指令', en: 'instructions for the AI agent' },
  'grants-permission': { zh: '给 AI 工具授予权限', en: 'grants the AI tool permissions' },
  'broad-permission': { zh: '授予宽泛的权限', en: 'grants broad permissions' },
  'executable-config': { zh: '含可执行的钩子或状态栏命令', en: 'contains executable hooks or status-line commands' },
  'changes-endpoint': { zh: '会改变 API 地址', en: 'changes the API endpoint' },
  redacted: { zh: '敏感值已被移除,需要重新填写', en: 'sensitive values were removed and must be filled in' },
})

export const redactionReasonText = worded({
  'url-credentials': { zh: '网址里的账号密码', en: 'credentials in a URL' },
  'url-token': { zh: '网址里的令牌', en: 'a token in a URL' },
  bearer: { zh: 'Bearer 令牌', en: 'a bearer token' },
  'secret-pattern': { zh: '密钥或令牌', en: 'a key or token' },
  email: { zh: '邮箱地址', en: 'an e-mail address' },
  'home-path': { zh: '主目录路径', en: 'a home folder path' },
  hostname: { zh: '本机名', en: 'this computer’s name' },
  username: { zh: '用户名', en: 'your user name' },
  'secret-key': { zh: '敏感字段的值', en: 'the value of a secret setting' },
  'arg-secret': { zh: '命令参数里的密钥', en: 'a secret in the command arguments' },
  'invalid-ref': { zh: '无效的来源标记', en: 'an invalid referral mark' },
  'machine-facts': { zh: '本机信息', en: 'facts about this machine' },
})

const fieldWords: Record<string, Text> = {
  name: { zh: '名称', en: 'name' },
  description: { zh: '说明', en: 'description' },
  author: { zh: '作者', en: 'author' },
  ref: { zh: '来源标记', en: 'referral mark' },
  category: { zh: '分类', en: 'category' },
  kind: { zh: '种类', en: 'kind' },
  tags: { zh: '标签', en: 'tags' },
  targets: { zh: '目标工具', en: 'target tools' },
  content: { zh: '内容', en: 'content' },
  config: { zh: '配置', en: 'configuration' },
  paths: { zh: '放置位置', en: 'places' },
  allow: { zh: '允许规则', en: 'allow rules' },
  deny: { zh: '拒绝规则', en: 'deny rules' },
  sourceFacts: { zh: '来源机器信息', en: 'source machine facts' },
  'server.command': { zh: '命令', en: 'command' },
  'server.url': { zh: '地址', en: 'URL' },
  'server.args': { zh: '命令参数', en: 'command arguments' },
}

export function fieldText(field: string): string {
  if (field.startsWith('server.env.')) return tr({ zh: `环境变量 ${field.slice(11)}`, en: `environment variable ${field.slice(11)}` })
  const w = fieldWords[field]
  return w ? tr(w) : field
}

export function levelWord(level: string): string {
  if (level === 'high') return tr({ zh: '高风险', en: 'High risk' })
  if (level === 'medium') return tr({ zh: '中风险', en: 'Medium risk' })
  return tr({ zh: '低风险', en: 'Low risk' })
}
