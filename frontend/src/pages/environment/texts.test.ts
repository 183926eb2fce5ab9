import { describe, expect, it } from 'vitest'
import type { RollbackEntry } from '../../bridge'
import { entryView, environmentError, isSecretName, masked } from './texts'

const entry = (action: string, oldValue: string, newValue: string, extra: Partial<RollbackEntry> = {}): RollbackEntry => ({
  id: 'x', action, oldValue, newValue, timestamp: '2024-05-01T10:00:00Z', ...extra,
})

describe('environment texts', () => {
  it('tell what each journal entry changed, secrets masked until revealed', () => {
    const cases: Array<[RollbackEntry, boolean, { en: string; target: string; from?: string; to?: string }]> = [
      [entry('env_set', '', 'KAVRA_T=a b', { oldExists: false }), false, { en: 'Created a variable', target: 'KAVRA_T', to: 'a b' }],
      [entry('env_set', 'old', 'A=x=y'), false, { en: 'Changed a variable', target: 'A', from: 'old', to: 'x=y' }],
      [entry('env_set', '', 'EMPTY=', { oldExists: true }), false, { en: 'Changed a variable', target: 'EMPTY', from: '', to: '' }],
      [entry('env_set', 'sk-1', 'OPENAI_API_KEY=sk-2'), false, { en: 'Changed a variable', target: 'OPENAI_API_KEY', from: masked, to: masked }],
      [entry('env_set', 'sk-1', 'OPENAI_API_KEY=sk-2'), true, { en: 'Changed a variable', target: 'OPENAI_API_KEY', from: 'sk-1', to: 'sk-2' }],
      [entry('env_delete', 'pw', 'DB_PASSWORD', { oldExists: true }), false, { en: 'Deleted a variable', target: 'DB_PASSWORD', from: masked }],
      [entry('path_add', '/a:/b', '/d'), false, { en: 'Added to PATH', target: '/d' }],
      [entry('path_remove', '/d', '/a:/d'), false, { en: 'Removed from PATH', target: '/d' }],
      [entry('autostart_enable', '', '--minimized', { oldExists: false }), false, { en: 'Turned autostart on', target: '--minimized' }],
      [entry('autostart_disable', '--minimized', '', { oldExePath: '/opt/deck' }), false, { en: 'Turned autostart off', target: '', from: '/opt/deck --minimized' }],
    ]
    for (const [e, revealed, want] of cases) {
      const v = entryView(e, revealed)
      expect({ en: v.what.en, target: v.target, from: v.from, to: v.to }, `${e.action} ${e.newValue}`).toEqual(want)
    }
    expect(entryView(entry('registry_poke', 'a', 'b')).secret).toBe(true)
  })

  it('know which names hold secrets', () => {
    for (const n of ['OPENAI_API_KEY', 'gh_token', 'CLIENT_SECRET', 'PGPASSWORD']) expect(isSecretName(n), n).toBe(true)
    for (const n of ['PATH', 'KAVRA_T', 'EDITOR']) expect(isSecretName(n), n).toBe(false)
  })

  it('word the refusals of the environment methods and leave others to the common mapper', () => {
    const cases: Array<[string, string, string]> = [
      ['directory must not contain a PATH separator or control character: "/x:/y"', '文件夹不能含有', 'A folder must not hold'],
      ['directory path must not be empty', '请填写文件夹路径', 'Enter a folder path'],
      ['variable name must not be empty', '请填写变量名', 'Enter a variable name'],
      ['environment variable name "A-B" cannot be exported by a shell: use letters', '变量名 "A-B" 不能用', 'The name "A-B" cannot be used'],
      ['failed to publish K to new shells, so it was left unchanged: userenv: x', '新开的终端读不到这次改动', 'New terminals could not be given'],
      ['rollback entry "id" not found: no such file', '已经撤销过', 'already undone'],
      ['unknown rollback action: Path_Add', '不认识的操作 Path_Add', 'unknown change Path_Add'],
      ['autostart arguments must not contain control characters', '控制字符', 'control characters'],
      ['开启开机自启失败: failed to save rollback: disk full', '开启开机自启失败', 'Autostart could not be turned on'],
    ]
    for (const [raw, zh, en] of cases) {
      expect(environmentError(new Error(raw), 'zh')?.text, raw).toContain(zh)
      const e = environmentError(new Error(raw), 'en')
      expect(e?.text, raw).toContain(en)
      expect(e?.raw).toBe(raw)
    }
    expect(environmentError(new Error('something else'), 'en')).toBeUndefined()
  })
})
