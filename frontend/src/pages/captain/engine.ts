import type { Text } from '../../i18n'

// What the engine host says of itself: the phase in both languages, and a failure (its message
// and next step, both Chinese) with English twins for the texts a captain meets. The Chinese
// words stay the program's own; an English page shows them beside the twin.

export const phaseWords: Record<string, Text> = {
  not_installed: { zh: '未安装', en: 'Not installed' },
  downloading: { zh: '下载中', en: 'Downloading' },
  verifying: { zh: '校验中', en: 'Verifying' },
  stopped: { zh: '已停止', en: 'Stopped' },
  starting: { zh: '启动中', en: 'Starting' },
  bootstrapping: { zh: '初始化中', en: 'Setting up' },
  ready: { zh: '就绪', en: 'Ready' },
  error: { zh: '出错', en: 'Error' },
}

export const phaseText = (phase: string): Text => phaseWords[phase] ?? { zh: phase, en: phase }

// A start is under way while the engine is in one of these.
export const busyPhases = ['starting', 'bootstrapping', 'downloading', 'verifying']

// A failure as the host gives it: "message。下一步:hint" (the error of a call) or the two texts
// of the status.
export interface EngineFailure {
  msg: string
  hint: string
}

export function splitFailure(text: string): EngineFailure {
  const at = text.indexOf('。下一步:')
  if (at < 0) return { msg: text, hint: '' }
  return { msg: text.slice(0, at), hint: text.slice(at + '。下一步:'.length) }
}

interface Twin {
  test: RegExp
  en: (m: RegExpMatchArray) => string
}

const messages: Twin[] = [
  { test: /^队伍引擎意外退出\(退出码 (-?\d+)\)(?::([\s\S]*))?/, en: (m) => `The team engine stopped unexpectedly (exit code ${m[1]})${m[2] ? `: ${m[2]}` : ''}` },
  { test: /^队伍引擎启动后立即退出/, en: () => 'The team engine exited right after it started' },
  { test: /^端口 (\d+) 已被其他程序占用/, en: (m) => `Port ${m[1]} is taken by another program, so the team engine cannot start` },
  { test: /^引擎数据目录里出现了不该有的 \.env 文件/, en: () => 'A .env file the engine must not have is in its data folder; the start was refused for safety' },
  { test: /^队伍引擎 (\d+) 秒内没有准备好/, en: (m) => `The team engine was not ready within ${m[1]} seconds` },
  { test: /^启动队伍引擎被取消/, en: () => 'Starting the team engine was canceled' },
  { test: /^找到了引擎数据库,但对应的凭据文件不见了/, en: () => 'The engine database is there, but its credentials file is missing' },
  { test: /^引擎凭据无法读取/, en: () => 'The engine credentials cannot be read' },
  { test: /^引擎凭据文件不完整/, en: () => 'The engine credentials file is incomplete' },
  { test: /^引擎里已有管理员但没有完成初始化/, en: () => 'The engine has an administrator but its setup was never finished' },
  { test: /^引擎管理员登录失败/, en: () => 'The engine refused the administrator login' },
  { test: /^引擎管理员账号状态异常/, en: () => 'The engine administrator cannot sign in on its own (a second factor or a missing account)' },
  { test: /^当前版本不提供小队长功能/, en: () => 'This edition has no captain features' },
  { test: /^队伍引擎还没安装/, en: () => 'The team engine is not installed' },
  { test: /^引擎还在下载校验/, en: () => 'The team engine is still being downloaded and verified' },
  { test: /^无法启动队伍引擎/, en: () => 'The team engine program could not be started' },
  { test: /^无法创建引擎日志/, en: () => 'The engine log could not be created' },
  { test: /^停止队伍引擎失败|^队伍引擎没有按时退出/, en: () => 'The team engine could not be stopped' },
  { test: /^下载队伍引擎失败:([\s\S]*)/, en: (m) => `The team engine could not be downloaded: ${m[1]}` },
  { test: /^引擎安装包校验没通过\(([\s\S]*)\),已删除下载的文件/, en: (m) => `The downloaded team engine failed its check (${m[1]}) and was deleted` },
  { test: /^引擎下载被取消或超时/, en: () => 'The engine download was canceled or took too long' },
  { test: /^引擎正在运行,不能重新安装/, en: () => 'The engine is running, so it cannot be installed again' },
  { test: /^引擎正在下载/, en: () => 'The engine is being downloaded already' },
  { test: /^开发用引擎文件不存在:(.*)/, en: (m) => `The development engine file does not exist: ${m[1]}` },
  { test: /^无法创建引擎目录/, en: () => 'The engine folder could not be created' },
  { test: /^无法写入引擎文件|^无法写入引擎版本标记/, en: () => 'The engine files could not be written' },
]

const logIn = (h: string) => h.match(/打开日志 (.+?) 查看/)?.[1] ?? ''

const hints: Twin[] = [
  { test: /^点「启动引擎」重试/, en: (m) => `Press “Start engine” to try again; if it keeps happening, open the log ${logIn(m.input ?? '')} for the full reason.` },
  { test: /^再试一次;若反复超时/, en: (m) => `Try again; if it keeps timing out, open the log ${logIn(m.input ?? '')}, or restart the computer and try again.` },
  { test: /sport = :(\d+)/, en: (m) => `Close the program that holds the port and try again (ss -ltnp 'sport = :${m[1]}' in a terminal shows its process; end it in the System Monitor), or restart the computer.` },
  { test: /^删除 (.+) 后重新启动引擎$/, en: (m) => `Delete ${m[1]} and start the engine again.` },
  { test: /删除 (.+) 下的 engine\.db 与 engine\.json/, en: (m) => `If you moved to another computer or account, or changed the engine files by hand: stop the engine, delete engine.db and engine.json in ${m[1]} and start again (the members’ keys are cleared and must be claimed again).` },
  { test: /^重新点「启动引擎」/, en: () => 'Press “Start engine” again.' },
  { test: /^如需组队共享/, en: () => 'Install the standard edition of Kavra Deck to share with a team.' },
  { test: /^先点「安装引擎」/, en: () => 'Install the engine first, then start it once it is verified.' },
  { test: /^等安装完成后再启动/, en: () => 'Start it once the install has finished.' },
  { test: /kill -9 (\d+)/, en: (m) => `End the process with kill -9 ${m[1]} in a terminal, or restart Deck.` },
  { test: /^稍后重试;若反复失败,请更新到最新版 Deck/, en: () => 'Try again later; if it keeps failing, update Deck to the latest version or contact Kavra support.' },
  { test: /^检查网络后重试;网络受限时/, en: () => 'Check the network and try again; where the network is restricted, set a proxy under Settings → Network proxy, then press “Install engine”.' },
  { test: /^检查网络后重新点「安装引擎」/, en: () => 'Check the network and press “Install engine” again.' },
  { test: /^先停止引擎再安装/, en: () => 'Stop the engine first, then install.' },
  { test: /^等当前下载完成即可/, en: () => 'Wait for the current download to finish; there is no need to press again.' },
  { test: /KAVRA_DECK_TEAM_ENGINE_BIN/, en: () => 'Check the path KAVRA_DECK_TEAM_ENGINE_BIN points to, or clear it to use the official download.' },
  { test: /^检查磁盘空间与目录权限后重试/, en: () => 'Check the free disk space and the folder permissions, then try again.' },
  { test: /^确认引擎没有在运行、杀毒软件没有拦截后重试/, en: () => 'Make sure the engine is not running and nothing blocks the file, then try again.' },
]

// The English twin of a host text, or '' when there is none.
function twin(list: Twin[], text: string): string {
  for (const t of list) {
    const m = text.match(t.test)
    if (m) return t.en(m)
  }
  return ''
}

export interface FailureWords {
  msg: string
  hint: string
  // The program's own Chinese words, shown beside an English page's twins.
  original: string
}

export function failureWords(f: EngineFailure, lang: 'zh' | 'en'): FailureWords {
  const original = f.hint ? `${f.msg}。下一步:${f.hint}` : f.msg
  if (lang === 'zh') return { msg: f.msg, hint: f.hint, original: '' }
  const msg = twin(messages, f.msg) || 'The team engine reported a problem'
  const hint = f.hint ? twin(hints, f.hint) || 'The details hold the engine host’s own words.' : ''
  return { msg, hint, original }
}
