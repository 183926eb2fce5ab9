import { beforeEach, describe, expect, it, vi } from 'vitest'

const bridge = vi.hoisted(() => ({ call: vi.fn() }))
vi.mock('../bridge', () => bridge)

import { byTestId, mountPage, typeInto, until } from './testing'
import PluginStudioPage from './PluginStudioPage.vue'
import { lang } from '../i18n'
import { issueText, studioErrorText } from './pluginstudio/texts'

const calls: Array<[string, unknown[]]> = []
let generateAnswers: Array<() => unknown> = []

const skill = {
  id: 's1', kind: 'skill', toolId: 'claude', toolName: 'Claude Code', scope: 'user', name: 'review', description: 'Reviews',
  path: '/h/.claude/skills/review/SKILL.md', dir: '/h/.claude/skills/review', format: 'md', bytes: 10, modifiedAt: '', broken: false,
}
const sources = {
  skills: [skill], agents: null, commands: null,
  hooks: [{ event: 'Stop', matcher: '', command: 'notify', managed: false }, { event: 'PreToolUse', matcher: 'Bash', command: 'guard', managed: true }],
  mcpPresets: [{ id: 'fs', name: 'Files', description: '', server: { name: 'files', command: 'npx', args: ['-y', 'fs'], type: 'stdio' }, tags: null }],
  hooksExtraFields: null,
}

function previewOf(spec: Record<string, unknown>) {
  const issues = spec.outDir ? [] : [{ code: 'outdir-empty', severity: 'error', message: '还没有选择输出目录' }]
  if (!spec.description) issues.push({ code: 'description-missing', severity: 'warn', message: '没有填描述,用户在列表里看不出这个插件做什么' })
  return {
    pluginDir: `${spec.outDir}/${spec.name}`, pluginJson: '{}', totalBytes: 12, blocked: issues.some((i) => i.severity === 'error'),
    files: [{ path: '.claude-plugin/plugin.json', size: 2, dir: false }, { path: 'README.md', size: 10, dir: false }], issues,
  }
}

const lastSpec = () => [...calls].reverse().find(([m]) => m === 'PluginStudioPreview')?.[1][0] as Record<string, unknown>

beforeEach(() => {
  lang.value = 'zh'
  calls.length = 0
  generateAnswers = []
  bridge.call.mockReset()
  bridge.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    calls.push([method, args])
    switch (method) {
      case 'PluginStudioSources':
        return sources
      case 'PluginStudioPreview':
        return previewOf(args[0] as Record<string, unknown>)
      case 'PluginStudioGenerate':
        return generateAnswers.shift()!()
      case 'PluginStudioNextSteps':
        return {
          localAddMarketplace: 'claude plugin marketplace add /out/team', localInstall: 'claude plugin install demo@team',
          teamAddMarketplace: 'claude plugin marketplace add <owner>/<repo>', resellerNote: '推送到团队的 Git 仓库后', sourceUrls: ['https://code.claude.com/docs/en/hooks'],
        }
      case 'PluginStudioRestore':
        return { restoredPath: '/out/team/plugins/demo', freshBackupManifest: '/d/pluginstudio-backup/2/manifest.json' }
      case 'PluginStudioValidate':
        return { skipped: false, message: '校验没有通过,详情见输出', summary: 'plugin.json: bad', output: '{}', passed: false }
      default:
        return null
    }
  })
})

const click = (el: HTMLElement, id: string) => byTestId(el, id)!.click()
const checkBox = (el: HTMLElement, id: string) => byTestId(el, id)!.querySelector<HTMLElement>('.n-checkbox-box') ?? byTestId(el, id)!

describe('plugin studio page', () => {
  it('builds the form from the scan, previews it live and blocks until an output folder is given', async () => {
    const el = mountPage(PluginStudioPage)
    await until(() => expect(byTestId(el, 'studio-issue-outdir-empty')?.textContent).toContain('还没有选择输出目录'))
    expect(byTestId(el, 'studio-generate')!.hasAttribute('disabled')).toBe(true)

    typeInto(el, 'studio-name', 'demo')
    typeInto(el, 'studio-description', 'Demo plugin')
    click(el, 'studio-step-tab-2')
    await until(() => expect(byTestId(el, 'studio-pick-skill-review')).not.toBeNull())
    checkBox(el, 'studio-pick-skill-review').click()
    click(el, 'studio-next-step')
    await until(() => expect(byTestId(el, 'studio-pick-hook-0')).not.toBeNull())
    checkBox(el, 'studio-pick-hook-0').click()
    expect(byTestId(el, 'studio-pick-hook-1')!.classList.contains('n-checkbox--disabled')).toBe(true)
    click(el, 'studio-preset-fs')
    click(el, 'studio-next-step')
    checkBox(el, 'studio-include-marketplace').click()
    await until(() => expect(byTestId(el, 'studio-marketplace-name')).not.toBeNull())
    typeInto(el, 'studio-marketplace-name', 'team')
    click(el, 'studio-next-step')
    typeInto(el, 'studio-outdir', '/out')

    await until(() => expect(lastSpec()?.outDir).toBe('/out'))
    const spec = lastSpec()
    expect(spec).toMatchObject({
      name: 'demo', description: 'Demo plugin', skills: ['/h/.claude/skills/review'], includeMarketplace: true, marketplaceName: 'team',
      hooks: [{ event: 'Stop', matcher: '', command: 'notify', managed: false }],
      mcpServers: { files: { type: 'stdio', command: 'npx', args: ['-y', 'fs'] } },
    })
    await until(() => expect(byTestId(el, 'studio-preview-state')?.textContent).toContain('可以生成'))
    expect(byTestId(el, 'studio-files')?.textContent).toContain('README.md')
    expect(byTestId(el, 'studio-generate')!.hasAttribute('disabled')).toBe(false)
  })

  it('asks before replacing, then offers the restore, the validation and the next commands', async () => {
    const conflict = Object.assign(new Error('conflict: 目标已存在,需要显式确认覆盖: /out/team/plugins/demo'), { name: 'BackendError' })
    generateAnswers = [
      () => Promise.reject(conflict),
      () => ({ pluginDir: '/out/team/plugins/demo', marketplaceDir: '/out/team', backupManifest: '/d/pluginstudio-backup/1/manifest.json', filesWritten: 3, generatedAt: '2026-01-02T03:04:05Z' }),
    ]
    const el = mountPage(PluginStudioPage)
    typeInto(el, 'studio-name', 'demo')
    click(el, 'studio-step-tab-5')
    typeInto(el, 'studio-outdir', '/out')
    await until(() => expect(byTestId(el, 'studio-generate')!.hasAttribute('disabled')).toBe(false))
    click(el, 'studio-generate')
    await until(() => expect(byTestId(el, 'studio-confirm')).not.toBeNull())
    expect(byTestId(el, 'studio-generated')).toBeNull()
    click(el, 'studio-confirm-overwrite')
    await until(() => expect(byTestId(el, 'studio-generated-dir')?.textContent).toBe('/out/team/plugins/demo'))
    expect(calls.filter(([m]) => m === 'PluginStudioGenerate').map(([, a]) => a[1])).toEqual([false, true])
    expect(byTestId(el, 'studio-confirm')).toBeNull()
    await until(() => expect(byTestId(el, 'studio-next-add')?.textContent).toContain('claude plugin marketplace add /out/team'))
    expect(byTestId(el, 'studio-next-install')?.textContent).toContain('claude plugin install demo@team')
    expect(byTestId(el, 'studio-next-team')?.textContent).toContain('<owner>/<repo>')

    click(el, 'studio-restore')
    await until(() => expect(byTestId(el, 'studio-restored')?.textContent).toContain('/out/team/plugins/demo'))
    expect(calls.find(([m]) => m === 'PluginStudioRestore')?.[1]).toEqual(['/d/pluginstudio-backup/1/manifest.json'])
    click(el, 'studio-validate')
    await until(() => expect(byTestId(el, 'studio-verdict')?.textContent).toContain('校验没有通过'))
    expect(byTestId(el, 'studio-verdict-summary')?.textContent).toBe('plugin.json: bad')
    expect(calls.find(([m]) => m === 'PluginStudioValidate')?.[1]).toEqual(['/out/team/plugins/demo'])

    lang.value = 'en'
    await until(() => expect(byTestId(el, 'studio-verdict')?.textContent).toContain('Validation did not pass'))
    expect(byTestId(el, 'studio-next-note')?.textContent).toContain('<owner>/<repo>')
    expect(el.textContent).not.toMatch(/[\u3400-\u9fff]/)
  })
})

describe('plugin studio texts', () => {
  const cjk = /[\u3400-\u9fff]/
  const issues: Array<[string, string, string]> = [
    ['outdir-empty', '还没有选择输出目录', 'No output folder'],
    ['name-invalid', '插件名不能是 "." 或 ".."', '"." or ".."'],
    ['name-invalid', '插件名不能包含空格、@、:、/ 或 \\', 'spaces'],
    ['name-invalid', '插件名不能包含控制字符', 'control'],
    ['plugin-name-not-installable', '开启本地市场后,插件名只能用字母、数字、"."、"_"、"-",且必须以字母或数字开头,否则官方校验会拒绝安装: 插件', ': 插件'],
    ['source-missing', '源路径不存在: /a/b', ': /a/b'],
    ['source-invalid', '这应该是一个技能文件夹,但不是目录: /a/f.md', 'skill folder'],
    ['source-invalid', '这应该是一个文件,但是目录: /a/d', 'a file but is a folder'],
    ['duplicate-name', '重名,已有一个同名子代理: x.md', 'subagent has the same name: x.md'],
    ['hook-local-path', '这个 hook 命令引用了本机专属路径,分发给别人后很可能找不到,建议把脚本放进插件目录并改用 ${CLAUDE_PLUGIN_ROOT} 相对路径: bash /home/a/x.sh', ': bash /home/a/x.sh'],
    ['mcp-literal-secret', 'MCP 服务 search 的 env.SEARCH_TOKEN 看起来是一个密钥,但写的是明文值——打包后会随插件原样分发出去,请改成 ${user_config.<字段>} 占位,启用时再由用户填写', 'env.SEARCH_TOKEN of MCP server search'],
    ['mcp-literal-secret-arg', 'MCP 服务 s 的 args 里似乎带着明文密钥,打包后会原样分发,建议改成 ${user_config.<字段>} 占位: --token abcdefg', 'args of MCP server s'],
    ['userconfig-key-invalid', 'userConfig 字段名 "9x" 不合法:只能用字母、数字、下划线,且不能以数字开头', '"9x"'],
    ['userconfig-field-incomplete', 'userConfig.k 缺少标题或说明,官方要求这两项必填', 'userConfig.k'],
    ['skill-link-outside', '技能文件夹里的这个符号链接没有指向文件夹之内,已跳过,不会打包进插件: /s/key', ': /s/key'],
  ]
  it('gives every issue an English twin that keeps its names and paths', () => {
    lang.value = 'en'
    for (const [code, message, part] of issues) {
      const text = issueText({ code, severity: 'error', message })
      expect(text, code).toContain(part)
      expect(text.replace(part, ''), code).not.toMatch(cjk)
    }
    lang.value = 'zh'
    expect(issueText({ code: 'source-missing', severity: 'error', message: '源路径不存在: /a' })).toBe('源路径不存在: /a')
  })

  it('words the studio errors in the page language', () => {
    lang.value = 'zh'
    expect(studioErrorText(new Error('conflict: 目标已存在,需要显式确认覆盖: /o/p'))).toBe('目标已存在,需要显式确认覆盖: /o/p')
    lang.value = 'en'
    expect(studioErrorText(new Error('conflict: 目标目录过大(约 501 MB),看起来不像是插件目录,已拒绝覆盖,请确认路径: /home'))).toBe(
      'The target is too large (about 501 MB) to be a plugin folder, so it was not replaced; check the path: /home',
    )
    expect(studioErrorText(new Error('invalid: 备份清单路径不合法,已拒绝: 路径越界,已拒绝: /x'))).toBe('This backup record is not in the backup folder: refused')
    expect(studioErrorText(new Error('failed: 无法创建临时目录: mkdtemp: permission denied'))).toBe('A file operation failed')
  })
})
