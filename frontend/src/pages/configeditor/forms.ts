// The forms of the typed configuration editor: for each tool the sections of
// its document and the fields in them. A field's key is its dotted JSON path
// in the document, which is also the path the validators report, so a finding
// lands on the field it is about.
import type { Text } from '../../i18n'

export type FieldKind =
  | 'text' // one line
  | 'multiline' // free text
  | 'secret' // a key or token, shown masked
  | 'number' // a whole number
  | 'bool'
  | 'choice' // one of `choices` or not set; other values stay possible (the validator tells)
  | 'lines' // a list of texts, one per line
  | 'json' // a map kept as JSON text
  | 'records' // a list of records with `fields` each

export interface FieldSpec {
  key: string
  label: Text
  kind: FieldKind
  choices?: string[]
  fields?: FieldSpec[]
}

export interface SectionSpec {
  title: Text
  fields: FieldSpec[]
}

export interface ToolForm {
  id: string
  // The tool's part of the method names: GetDefault<part>Config and so on.
  part: 'Claude' | 'Codex' | 'Gemini' | 'PicoClaw' | 'NullClaw' | 'ZeroClaw' | 'OpenClaw'
  label: string
  // What the preview shows, and what an export writes.
  preview: string
  sections: SectionSpec[]
}

const t = (zh: string, en: string): Text => ({ zh, en })
const f = (key: string, zh: string, en: string, kind: FieldKind, extra: Partial<FieldSpec> = {}): FieldSpec => ({
  key,
  label: t(zh, en),
  kind,
  ...extra,
})

const clawModels = (): SectionSpec[] => [
  {
    title: t('模型列表', 'Models'),
    fields: [
      f('model_list', '模型', 'Models', 'records', {
        fields: [
          f('name', '条目名称', 'Entry name', 'text'),
          f('api_base', '接口地址', 'API base', 'text'),
          f('api_key', '访问密钥', 'API key', 'secret'),
          f('model_name', '模型', 'Model', 'text'),
        ],
      }),
    ],
  },
  { title: t('默认', 'Defaults'), fields: [f('agents.defaults.model_name', '默认模型', 'Default model', 'text')] },
]

export const toolForms: ToolForm[] = [
  {
    id: 'claude',
    part: 'Claude',
    label: 'Claude Code',
    preview: 'settings.json',
    sections: [
      {
        title: t('基本', 'General'),
        fields: [
          f('model', '模型', 'Model', 'text'),
          f('apiKey', '访问密钥', 'API key', 'secret'),
          f('maxTokens', '最大输出 token', 'Max output tokens', 'number'),
          f('customInstructions', '自定义指令', 'Custom instructions', 'multiline'),
        ],
      },
      {
        title: t('权限', 'Permissions'),
        fields: [
          f('permissions.allowBash', '允许执行命令', 'Allow shell commands', 'bool'),
          f('permissions.allowRead', '允许读文件', 'Allow reading files', 'bool'),
          f('permissions.allowWrite', '允许写文件', 'Allow writing files', 'bool'),
          f('permissions.allowWebFetch', '允许访问网页', 'Allow web fetch', 'bool'),
          f('permissions.trustedDirectories', '信任的目录（每行一个）', 'Trusted folders (one per line)', 'lines'),
          f('permissions.allowedBashCommands', '允许的命令（每行一个）', 'Allowed commands (one per line)', 'lines'),
          f('permissions.deniedBashCommands', '禁止的命令（每行一个）', 'Denied commands (one per line)', 'lines'),
        ],
      },
      {
        title: t('沙箱', 'Sandbox'),
        fields: [
          f('sandbox.enabled', '启用沙箱', 'Enabled', 'bool'),
          f('sandbox.type', '类型', 'Type', 'choice', { choices: ['docker', 'wsl', 'none'] }),
          f('sandbox.dockerImage', 'Docker 镜像', 'Docker image', 'text'),
          f('sandbox.mounts', '挂载', 'Mounts', 'records', {
            fields: [
              f('source', '源路径', 'Source', 'text'),
              f('destination', '目标路径', 'Destination', 'text'),
              f('readOnly', '只读', 'Read-only', 'bool'),
            ],
          }),
        ],
      },
      {
        title: t('高级', 'Advanced'),
        fields: [
          f('advanced.verbose', '详细输出', 'Verbose', 'bool'),
          f('advanced.disableTelemetry', '关闭遥测', 'Disable telemetry', 'bool'),
          f('advanced.apiEndpoint', '接口地址', 'API endpoint', 'text'),
          f('advanced.timeout', '超时（秒，0 为不设）', 'Timeout (s, 0 = not set)', 'number'),
          f('advanced.experimentalFeatures', '实验功能', 'Experimental features', 'bool'),
        ],
      },
      { title: t('MCP 服务', 'MCP servers'), fields: [f('mcpServers', 'MCP 服务（JSON）', 'MCP servers (JSON)', 'json')] },
    ],
  },
  {
    id: 'codex',
    part: 'Codex',
    label: 'Codex CLI',
    preview: 'config.toml',
    sections: [
      {
        title: t('基本', 'General'),
        fields: [
          f('model', '模型', 'Model', 'text'),
          f('apiKey', '访问密钥', 'API key', 'secret'),
          f('approvalMode', '审批模式', 'Approval mode', 'choice', { choices: ['suggest', 'auto-edit', 'full-auto'] }),
        ],
      },
      {
        title: t('服务商', 'Provider'),
        fields: [
          f('provider.type', '类型', 'Type', 'choice', { choices: ['openai', 'azure', 'openrouter', 'custom'] }),
          f('provider.baseUrl', '接口地址', 'Base URL', 'text'),
          f('provider.azureDeployment', 'Azure 部署名', 'Azure deployment', 'text'),
          f('provider.azureApiVersion', 'Azure API 版本', 'Azure API version', 'text'),
        ],
      },
      {
        title: t('安全', 'Security'),
        fields: [
          f('security.networkAccess', '网络访问', 'Network access', 'choice', { choices: ['off', 'local', 'full'] }),
          f('security.fileAccess.allowedDirs', '允许的目录（每行一个）', 'Allowed folders (one per line)', 'lines'),
          f('security.fileAccess.deniedPatterns', '禁止的文件模式（每行一个）', 'Denied patterns (one per line)', 'lines'),
          f('security.fileAccess.readOnlyDirs', '只读目录（每行一个）', 'Read-only folders (one per line)', 'lines'),
          f('security.commandExecution.enabled', '允许执行命令', 'Command execution', 'bool'),
          f('security.commandExecution.allowedCommands', '允许的命令（每行一个）', 'Allowed commands (one per line)', 'lines'),
          f('security.commandExecution.deniedCommands', '禁止的命令（每行一个）', 'Denied commands (one per line)', 'lines'),
        ],
      },
      {
        title: t('MCP 服务', 'MCP servers'),
        fields: [
          f('mcp.enabled', '启用 MCP', 'Enabled', 'bool'),
          f('mcp.servers', '服务', 'Servers', 'records', {
            fields: [
              f('name', '名称', 'Name', 'text'),
              f('command', '命令', 'Command', 'text'),
              f('args', '参数（每行一个）', 'Arguments (one per line)', 'lines'),
              f('env', '环境变量（JSON）', 'Environment (JSON)', 'json'),
            ],
          }),
        ],
      },
      {
        title: t('沙箱与历史', 'Sandbox and history'),
        fields: [
          f('sandbox.enabled', '启用沙箱', 'Sandbox', 'bool'),
          f('sandbox.type', '沙箱类型', 'Sandbox type', 'text'),
          f('history.enabled', '保存历史', 'History', 'bool'),
          f('history.filePath', '历史文件', 'History file', 'text'),
          f('history.maxEntries', '最多条数', 'Max entries', 'number'),
        ],
      },
    ],
  },
  {
    id: 'gemini',
    part: 'Gemini',
    label: 'Gemini CLI',
    preview: 'GEMINI.md',
    sections: [
      {
        title: t('基本', 'General'),
        fields: [
          f('model', '模型', 'Model', 'text'),
          f('apiKey', '访问密钥', 'API key', 'secret'),
          f('projectId', '项目 ID', 'Project ID', 'text'),
        ],
      },
      {
        title: t('认证', 'Authentication'),
        fields: [
          f('auth.type', '方式', 'Type', 'choice', { choices: ['api_key', 'oauth', 'adc'] }),
          f('auth.oauthClientId', 'OAuth 客户端 ID', 'OAuth client ID', 'text'),
          f('auth.serviceAccountPath', '服务账号文件', 'Service account file', 'text'),
        ],
      },
      {
        title: t('行为', 'Behavior'),
        fields: [
          f('behavior.sandbox', '沙箱', 'Sandbox', 'bool'),
          f('behavior.yoloMode', 'YOLO 模式', 'YOLO mode', 'bool'),
          f('behavior.autoApprove', '自动批准（每行一个）', 'Auto-approve (one per line)', 'lines'),
          f('behavior.maxFileSize', '最大文件（字节）', 'Max file size (bytes)', 'number'),
          f('behavior.allowedExtensions', '允许的扩展名（每行一个）', 'Allowed extensions (one per line)', 'lines'),
        ],
      },
      {
        title: t('项目说明（GEMINI.md）', 'Instructions (GEMINI.md)'),
        fields: [
          f('instructions.projectDescription', '项目描述', 'Project description', 'multiline'),
          f('instructions.techStack', '技术栈', 'Tech stack', 'multiline'),
          f('instructions.codeStyle', '代码风格', 'Code style', 'multiline'),
          f('instructions.customRules', '规则（每行一条）', 'Rules (one per line)', 'lines'),
          f('instructions.fileStructure', '文件结构', 'File structure', 'multiline'),
          f('instructions.testingGuidelines', '测试说明', 'Testing', 'multiline'),
        ],
      },
      {
        title: t('显示与高级', 'Display and advanced'),
        fields: [
          f('display.theme', '主题', 'Theme', 'choice', { choices: ['dark', 'light', 'auto'] }),
          f('display.syntaxHighlight', '语法高亮', 'Syntax highlight', 'bool'),
          f('display.markdownRender', '渲染 Markdown', 'Render Markdown', 'bool'),
          f('advanced.apiEndpoint', '接口地址', 'API endpoint', 'text'),
        ],
      },
    ],
  },
  { id: 'picoclaw', part: 'PicoClaw', label: 'PicoClaw', preview: 'config.json', sections: clawModels() },
  { id: 'nullclaw', part: 'NullClaw', label: 'NullClaw', preview: 'config.json', sections: clawModels() },
  {
    id: 'zeroclaw',
    part: 'ZeroClaw',
    label: 'ZeroClaw',
    preview: 'config.toml',
    sections: [
      {
        title: t('服务商', 'Provider'),
        fields: [
          f('provider.type', '类型', 'Type', 'text'),
          f('provider.api_key', '访问密钥', 'API key', 'secret'),
          f('provider.model', '模型', 'Model', 'text'),
          f('provider.base_url', '接口地址', 'Base URL', 'text'),
        ],
      },
      {
        title: t('网关', 'Gateway'),
        fields: [
          f('gateway.host', '地址', 'Host', 'text'),
          f('gateway.port', '端口（0 为不设）', 'Port (0 = not set)', 'number'),
          f('gateway.auth_token', '访问令牌', 'Auth token', 'secret'),
        ],
      },
      {
        title: t('记忆与安全', 'Memory and security'),
        fields: [
          f('memory.backend', '记忆后端', 'Memory backend', 'text'),
          f('memory.path', '记忆路径', 'Memory path', 'text'),
          f('security.sandbox', '沙箱', 'Sandbox', 'bool'),
          f('security.audit_log', '审计日志', 'Audit log', 'bool'),
        ],
      },
    ],
  },
  {
    id: 'openclaw',
    part: 'OpenClaw',
    label: 'OpenClaw',
    preview: 'openclaw.json',
    sections: [
      {
        title: t('网关', 'Gateway'),
        fields: [
          f('gateway.port', '端口', 'Port', 'number'),
          f('gateway.auth_token', '访问令牌', 'Auth token', 'secret'),
        ],
      },
      {
        title: t('服务商', 'Provider'),
        fields: [
          f('provider.type', '类型', 'Type', 'choice', { choices: ['anthropic', 'openai', 'custom'] }),
          f('provider.api_key', '访问密钥', 'API key', 'secret'),
          f('provider.model', '模型', 'Model', 'text'),
        ],
      },
      {
        title: t('频道与技能', 'Channels and skills'),
        fields: [
          f('channels.dm_policy', '私信策略', 'Direct-message policy', 'text'),
          f('skills.enabled', '启用的技能（每行一个）', 'Enabled skills (one per line)', 'lines'),
        ],
      },
    ],
  },
]

export type Doc = Record<string, unknown>

// The value at a dotted path, or undefined.
export function getPath(doc: unknown, path: string): unknown {
  let cur: unknown = doc
  for (const part of path.split('.')) {
    if (cur === null || typeof cur !== 'object') return undefined
    cur = (cur as Record<string, unknown>)[part]
  }
  return cur
}

// Sets the value at a dotted path, making the records on the way.
export function setPath(doc: Doc, path: string, value: unknown): void {
  const parts = path.split('.')
  let cur: Doc = doc
  for (const part of parts.slice(0, -1)) {
    const next = cur[part]
    if (next === null || typeof next !== 'object' || Array.isArray(next)) cur[part] = {}
    cur = cur[part] as Doc
  }
  cur[parts[parts.length - 1]!] = value
}

// A new list entry with every field at its empty value.
export function emptyRecord(fields: FieldSpec[]): Doc {
  const out: Doc = {}
  for (const field of fields) {
    if (field.kind === 'bool') out[field.key] = false
    else if (field.kind === 'number') out[field.key] = 0
    else if (field.kind === 'lines' || field.kind === 'json' || field.kind === 'records') out[field.key] = null
    else out[field.key] = ''
  }
  return out
}
