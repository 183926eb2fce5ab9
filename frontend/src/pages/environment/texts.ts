// The Environment page's words for what the back-end answers: its refusals in both languages,
// what each journal entry changed, and which values stay masked until asked.
import type { RollbackEntry } from '../../bridge'
import type { Lang, Text } from '../../i18n'

// Values of such names are credentials: shown masked until revealed.
const secretName = /KEY|TOKEN|SECRET|PASSWORD/i
export const isSecretName = (name: string): boolean => secretName.test(name)
export const masked = '••••••••'

interface Rule {
  test: RegExp
  text: (m: RegExpMatchArray) => Text
}

// Known refusals and failures of the environment methods; the first that matches words the text.
const rules: Rule[] = [
  {
    test: /^directory must not contain a PATH separator or control character: (.*)$/s,
    text: (m) => ({
      zh: `文件夹不能含有 : 或 ; 以及换行等控制字符（${m[1]}）：一个文件夹只能占 PATH 的一项`,
      en: `A folder must not hold ":", ";" or control characters such as line breaks (${m[1]}): it takes one PATH entry`,
    }),
  },
  { test: /^directory( path)? must not be empty$/, text: () => ({ zh: '请填写文件夹路径', en: 'Enter a folder path' }) },
  { test: /^variable name must not be empty$/, text: () => ({ zh: '请填写变量名', en: 'Enter a variable name' }) },
  {
    test: /^environment variable name (".*") cannot be exported by a shell/s,
    text: (m) => ({
      zh: `变量名 ${m[1]} 不能用：只能由字母、数字和 _ 组成，且不能以数字开头`,
      en: `The name ${m[1]} cannot be used: letters, digits and _ only, not starting with a digit`,
    }),
  },
  {
    test: /^the value of (\S+) holds a NUL character/,
    text: (m) => ({ zh: `${m[1]} 的值里有 NUL 字符，环境变量装不下它`, en: `The value of ${m[1]} holds a NUL character, which no environment can carry` }),
  },
  {
    test: /^failed to publish (\S+) to new shells, so it was left unchanged/,
    text: (m) => ({
      zh: `新开的终端读不到这次改动，所以 ${m[1]} 保持原样（启动文件写不进去，详情里是原因）`,
      en: `New terminals could not be given this change, so ${m[1]} was left as it was (a start-up file could not be written; see the details)`,
    }),
  },
  {
    test: /^failed to read current value of (\S+)/,
    text: (m) => ({
      zh: `读不到 ${m[1]} 现在的值：为了能撤销，没有改动它`,
      en: `The current value of ${m[1]} could not be read, so it was not changed: the change could not be undone`,
    }),
  },
  {
    test: /^failed to save rollback/,
    text: () => ({ zh: '撤销记录写不进去，所以没有改动', en: 'The undo record could not be saved, so nothing was changed' }),
  },
  {
    test: /^rollback entry "(.*)" not found/s,
    text: () => ({ zh: '这条记录已经撤销过，或者已经不在了', en: 'This entry was already undone or is gone' }),
  },
  {
    test: /^unknown rollback action: (.*)$/s,
    text: (m) => ({ zh: `这条记录无法撤销：不认识的操作 ${m[1]}`, en: `This entry cannot be undone: unknown change ${m[1]}` }),
  },
  {
    test: /^autostart arguments must not contain control characters$/,
    text: () => ({ zh: '开机自启的参数不能含有换行等控制字符', en: 'Autostart arguments must not hold control characters such as line breaks' }),
  },
  {
    test: /^开启开机自启失败/,
    text: () => ({ zh: '开启开机自启失败', en: 'Autostart could not be turned on' }),
  },
  {
    test: /^关闭开机自启失败/,
    text: () => ({ zh: '关闭开机自启失败', en: 'Autostart could not be turned off' }),
  },
  {
    test: /^找不到当前程序路径/,
    text: () => ({ zh: '找不到本程序的路径，无法登记开机自启', en: 'The path of this program could not be found, so autostart cannot name it' }),
  },
  {
    test: /^读取开机自启状态失败/,
    text: () => ({ zh: '读不到开机自启的状态', en: 'The autostart state could not be read' }),
  },
  {
    test: /^failed to read PATH/,
    text: () => ({ zh: '读不到用户 PATH', en: 'The user PATH could not be read' }),
  },
]

export interface Worded {
  text: string
  // The back-end's own words, for a details toggle; empty when they are what is shown.
  raw: string
}

const rawOf = (err: unknown): string => (err instanceof Error ? err.message : String(err)).trim()

// A failure of an environment method in the page's language, or undefined for a text this page
// does not know (the common mapper words those).
export function environmentError(err: unknown, lang: Lang): Worded | undefined {
  const raw = rawOf(err)
  for (const r of rules) {
    const m = raw.match(r.test)
    if (m) {
      const text = r.text(m)[lang]
      return { text, raw: text === raw ? '' : raw }
    }
  }
  return undefined
}

// One journal entry for the history list: what changed, on what, and its values (secret ones
// masked unless revealed).
export interface EntryView {
  what: Text
  target: string
  from?: string
  to?: string
  secret: boolean
}

const show = (value: string, secret: boolean, revealed: boolean) => (secret && !revealed && value !== '' ? masked : value)

export function entryView(e: RollbackEntry, revealed = false): EntryView {
  switch (e.action) {
    case 'env_set': {
      const eq = e.newValue.indexOf('=')
      const name = eq < 0 ? e.newValue : e.newValue.slice(0, eq)
      const secret = isSecretName(name)
      const existed = e.oldExists ?? e.oldValue !== ''
      return {
        what: existed ? { zh: '改了变量', en: 'Changed a variable' } : { zh: '新建变量', en: 'Created a variable' },
        target: name,
        from: existed ? show(e.oldValue, secret, revealed) : undefined,
        to: show(eq < 0 ? '' : e.newValue.slice(eq + 1), secret, revealed),
        secret,
      }
    }
    case 'env_delete': {
      const secret = isSecretName(e.newValue)
      return { what: { zh: '删除变量', en: 'Deleted a variable' }, target: e.newValue, from: show(e.oldValue, secret, revealed), secret }
    }
    case 'path_add':
      return { what: { zh: 'PATH 加入', en: 'Added to PATH' }, target: e.newValue, secret: false }
    case 'path_remove':
      return { what: { zh: 'PATH 移除', en: 'Removed from PATH' }, target: e.oldValue, secret: false }
    case 'autostart_enable':
      return {
        what: { zh: '开启开机自启', en: 'Turned autostart on' },
        target: e.newValue,
        from: e.oldExePath ? [e.oldExePath, e.oldValue].filter(Boolean).join(' ') : undefined,
        secret: false,
      }
    case 'autostart_disable':
      return {
        what: { zh: '关闭开机自启', en: 'Turned autostart off' },
        target: '',
        from: [e.oldExePath, e.oldValue].filter(Boolean).join(' '),
        secret: false,
      }
    default:
      return { what: { zh: `未知改动 ${e.action}`, en: `Unknown change ${e.action}` }, target: e.newValue, secret: true }
  }
}
