// English twins of what the plugin studio writes in Chinese only: the issues of a preview (by
// code, with the names and paths they carry), its coded errors, the validation verdicts and the
// distribution note of the next steps. In Chinese the back-end's own words are shown.
import type { PluginStudioIssue, PluginStudioNextSteps, PluginStudioValidateResult } from '../../bridge'
import { lang } from '../../i18n'

type Rule = [RegExp, (m: RegExpMatchArray) => string]

const kinds: Record<string, string> = { 技能: 'skill', 命令: 'command', 子代理: 'subagent' }
const placeholder = 'use a ${user_config.<field>} placeholder'

const issueRules: Record<string, Rule[]> = {
  'outdir-empty': [[/^/, () => 'No output folder chosen yet']],
  'name-empty': [[/^/, () => 'The plugin name cannot be empty']],
  'name-invalid': [
    [/控制字符/, () => 'The plugin name cannot contain control characters'],
    [/空格/, () => 'The plugin name cannot contain spaces, @, :, / or \\'],
    [/^/, () => 'The plugin name cannot be "." or ".."'],
  ],
  'name-not-kebab': [[/^/, () => 'Better in kebab-case (lower-case letters, digits and hyphens), for example my-plugin']],
  'marketplace-name-empty': [[/^/, () => 'With a local marketplace the marketplace needs a name']],
  'marketplace-name-invalid': [
    [/^/, () => 'A marketplace name may only use letters, digits, ".", "_" and "-", and starts with a letter or digit'],
  ],
  'plugin-name-not-installable': [
    [/: (.*)$/s, (m) => `With a local marketplace the plugin name may only use letters, digits, ".", "_" and "-", starting with a letter or digit, or the agent refuses to install it: ${m[1]}`],
  ],
  'path-escape': [[/: (.*)$/s, (m) => `Source path refused: ${m[1]}`]],
  'source-missing': [[/: (.*)$/s, (m) => `Source path does not exist: ${m[1]}`]],
  'source-invalid': [
    [/技能文件夹,但不是目录: (.*)$/s, (m) => `This should be a skill folder but is not a folder: ${m[1]}`],
    [/: (.*)$/s, (m) => `This should be a file but is a folder: ${m[1]}`],
  ],
  'skill-missing-manifest': [[/: (.*)$/s, (m) => `The skill folder has no SKILL.md and cannot be packed: ${m[1]}`]],
  'duplicate-name': [[/同名(技能|命令|子代理): (.*)$/s, (m) => `Another ${kinds[m[1]!] ?? 'item'} has the same name: ${m[2]}`]],
  'command-not-md': [[/: (.*)$/s, (m) => `This command file is not .md; a plugin's folder only takes Markdown: ${m[1]}`]],
  'agent-not-md': [[/: (.*)$/s, (m) => `This subagent file is not .md; a plugin's folder only takes Markdown: ${m[1]}`]],
  'hook-event-unknown': [[/: (.*)$/s, (m) => `Unknown hook event; the agent may not recognise it once packed: ${m[1]}`]],
  'hook-local-path': [
    [/相对路径: (.*)$/s, (m) => `This hook command uses a path of this computer that others will not have; put the script in the plugin and use a \${CLAUDE_PLUGIN_ROOT} relative path: ${m[1]}`],
  ],
  'hook-literal-secret': [
    [/读取: (.*)$/s, (m) => `This hook command seems to carry a key in clear (Authorization/Bearer, api_key=, --token …) that would ship with the plugin; move it to an environment variable or a script under \${CLAUDE_PLUGIN_ROOT}: ${m[1]}`],
  ],
  'hook-fields-dropped': [
    [/不同: (.*)$/s, (m) => `In the settings this hook also has fields such as args/if/async/shell/statusMessage/once; the plugin keeps only type/command/timeout, so it may behave differently: ${m[1]}`],
  ],
  'mcp-url-invalid': [[/^MCP 服务 (.*?) 的 url 不是合法的绝对地址: (.*)$/s, (m) => `The url of MCP server ${m[1]} is not a valid absolute address: ${m[2]}`]],
  'userconfig-undeclared': [[/^MCP 服务 (.*?) 引用了未声明的 userConfig 字段: (.*)$/s, (m) => `MCP server ${m[1]} refers to a userConfig field that is not declared: ${m[2]}`]],
  'mcp-literal-secret': [
    [/^MCP 服务 (.*?) 的 (env|headers)\.(.*?) 看起来是一个密钥/s, (m) => `${m[2]}.${m[3]} of MCP server ${m[1]} looks like a key written in clear and would ship with the plugin; ${placeholder} and let the user fill it in when enabling`],
  ],
  'mcp-literal-secret-arg': [
    [/^MCP 服务 (.*?) 的 (command|url|args) 里似乎带着明文密钥.*?占位: (.*)$/s, (m) => `The ${m[2]} of MCP server ${m[1]} seems to carry a key in clear; ${placeholder}: ${m[3]}`],
  ],
  'author-missing': [[/^/, () => 'No author name: add one so users know where the plugin comes from']],
  'version-missing': [[/^/, () => 'No version: every install gets the latest commit rather than a fixed version']],
  'description-missing': [[/^/, () => 'No description: users cannot tell from the list what the plugin does']],
  'homepage-invalid': [[/: (.*)$/s, (m) => `The homepage is not a valid web address: ${m[1]}`]],
  'userconfig-type-invalid': [[/^userConfig\.(.*?) 的 type 不是官方认可的取值: (.*)$/s, (m) => `The type of userConfig.${m[1]} is not one the agent accepts: ${m[2]}`]],
  'userconfig-key-invalid': [[/"(.*)"/s, (m) => `The userConfig field name "${m[1]}" is not valid: letters, digits and underscores only, not starting with a digit`]],
  'userconfig-field-incomplete': [[/^userConfig\.(.*?) 缺少/s, (m) => `userConfig.${m[1]} needs both a title and a description`]],
  'marketplace-owner-missing': [[/^/, () => 'With a local marketplace the maintainer (author or brand) needs a name']],
  'skill-link-outside': [[/: (.*)$/s, (m) => `This link in a skill folder leads outside it and is left out of the plugin: ${m[1]}`]],
}

// An issue in the page's language.
export function issueText(i: PluginStudioIssue): string {
  if (lang.value === 'zh') return i.message
  for (const [re, en] of issueRules[i.code] ?? []) {
    const m = i.message.match(re)
    if (m) return en(m)
  }
  return i.severity === 'error' ? 'A problem that blocks generating' : 'A point worth checking'
}

const errorRules: Rule[] = [
  [/^校验没有通过,无法生成/, () => 'The checks did not pass, so nothing was generated: see the issues of the preview'],
  [/^目标已存在,需要显式确认覆盖: (.*)$/s, (m) => `The target already exists; confirm to replace it: ${m[1]}`],
  [/^目标已存在且不是目录: (.*)$/s, (m) => `Something that is not a folder is in the way: ${m[1]}`],
  [/^目标不是本向导生成的内容.*: (.*)$/s, (m) => `The target is not a plugin or marketplace folder (no .claude-plugin), so it was not replaced; choose another name or output folder: ${m[1]}`],
  [/^目标目录过大\(约 (\d+) MB\).*: (.*)$/s, (m) => `The target is too large (about ${m[1]} MB) to be a plugin folder, so it was not replaced; check the path: ${m[2]}`],
  [/^插件文件已更新,但市场清单合并失败;.*还原:(.*)$/s, (m) => `The plugin files were updated but the marketplace file could not take the entry; the old content is backed up and can be restored: ${m[1]}`],
  [/^插件文件已更新,但市场清单合并失败/, () => 'The plugin files were written but the marketplace file could not take the entry (there was no older version)'],
  [/^市场清单格式无法解析/, () => 'The marketplace file cannot be parsed, so nothing was written'],
  [/^无法读取市场清单/, () => 'The marketplace file cannot be read'],
  [/还原:(\S.*)$/s, (m) => `Writing the target failed; its old content is backed up and can be restored: ${m[1]}`],
  [/^备份清单路径不合法/, () => 'This backup record is not in the backup folder: refused'],
  [/^找不到这份备份清单/, () => 'This backup record cannot be found'],
  [/^备份清单损坏/, () => 'This backup record is damaged and cannot be restored'],
  [/^备份清单记录的备份内容不在备份目录里/, () => 'This backup record points outside the backup folder: refused'],
  [/^备份内容已经不在了/, () => 'The content of this backup is gone'],
  [/^备份清单记录的原路径不是插件\/市场目录/, () => 'The folder this backup came from is no longer a plugin or marketplace folder, so it was not restored'],
  [/^校验超时/, () => 'The validation ran past 60 seconds and was stopped'],
]

const kindWords: Record<string, { zh: string; en: string }> = {
  invalid: { zh: '没有执行', en: 'Refused: the input or a stored file cannot be used' },
  conflict: { zh: '目标挡路', en: 'The target is in the way' },
  failed: { zh: '失败', en: 'A file operation failed' },
  'not-found': { zh: '找不到', en: 'Something it needs is gone' },
}

// A studio error ("kind: message: cause") in the page's language: the Chinese message as the
// back-end wrote it, or its English twin.
export function studioErrorText(err: unknown): string {
  const raw = String(err instanceof Error ? err.message : err).trim()
  const m = raw.match(/^(invalid|conflict|failed|not-found): ([\s\S]*)$/)
  const kind = m?.[1] ?? ''
  const rest = m?.[2] ?? raw
  if (lang.value === 'zh') return rest
  for (const [re, en] of errorRules) {
    const hit = rest.match(re)
    if (hit) return en(hit)
  }
  return kindWords[kind]?.en ?? 'That did not work'
}

// Whether a generation was refused only because its target exists and needs a yes.
export const needsOverwrite = (err: unknown): boolean =>
  /^conflict: 目标已存在,需要显式确认覆盖/.test(String(err instanceof Error ? err.message : err))

const verdicts: Record<string, string> = {
  '未安装,跳过校验': 'Claude Code is not installed: validation skipped',
  '本机这个工具版本过旧,无法做 JSON 格式的校验,已跳过': 'The installed Claude Code is too old for a JSON validation: skipped',
  '校验通过': 'Validation passed',
  '校验没有通过,详情见输出': 'Validation did not pass: see the output',
  '校验工具本身出错(不是插件内容的问题),请重试或检查目录权限/路径长度':
    'The validating command itself failed (not the plugin): try again, or check the folder permissions and the path length',
}

export function verdictText(r: PluginStudioValidateResult): string {
  return lang.value === 'zh' ? r.message : (verdicts[r.message] ?? 'Validation finished')
}

export function resellerText(n: PluginStudioNextSteps): string {
  if (lang.value === 'zh') return n.resellerNote
  return n.localAddMarketplace
    ? 'After pushing it to your team’s Git repository, replace <owner>/<repo> in the team command above with your repository and send it to customers or members; for a white-label reseller, hand this note out with the package.'
    : 'A single plugin folder without a marketplace, good for trying it yourself; to hand it to a team or customers, go back to step 4 and turn on “Generate a local marketplace”.'
}
