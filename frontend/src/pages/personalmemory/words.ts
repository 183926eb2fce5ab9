// The Personal memory page's words: the memory server's states and the coded errors of the
// memory methods ("code: message"), chosen by code, each in both languages.
import type { Text } from '../../i18n'

export const stateWords: Record<string, Text> = {
  stopped: { zh: '已停止', en: 'Stopped' },
  starting: { zh: '启动中', en: 'Starting' },
  running: { zh: '运行中', en: 'Running' },
  restarting: { zh: '意外退出，正在重启', en: 'Exited; restarting' },
  crashloop: { zh: '反复崩溃，已停止重试', en: 'Crashed repeatedly; no more retries' },
  failed: { zh: '启动失败', en: 'Failed to start' },
  binary_missing: { zh: '找不到记忆服务程序', en: 'Server program not found' },
  incompatible: { zh: '记忆服务版本不兼容', en: 'Incompatible server version' },
  downloading: { zh: '正在下载', en: 'Downloading' },
  verifying: { zh: '正在校验', en: 'Verifying' },
}

export const stateText = (state: string): Text => stateWords[state] ?? { zh: state || '未知', en: state || 'Unknown' }

// States in which the server is on its way somewhere: the buttons wait.
export const busyStates = ['starting', 'restarting', 'downloading', 'verifying']

const codeWords: Record<string, Text> = {
  locked: { zh: '个人记忆在企业终端用户模式下不可用', en: 'Personal memory is not available in the end-user mode' },
  unavailable: { zh: '个人记忆服务尚未初始化，稍后再试', en: 'The memory service is not ready yet; try again shortly' },
  install_busy: { zh: '记忆服务正在安装或运行中', en: 'The memory server is being installed or is running' },
  verify_failed: { zh: '下载的记忆服务没有通过校验，已丢弃', en: 'The downloaded memory server failed its checks and was discarded' },
  unsupported_platform: { zh: '这台电脑的系统没有可用的记忆服务版本', en: 'No memory server build exists for this system' },
  artifact_unavailable: { zh: '记忆服务的发布版本尚未提供下载', en: 'The memory server release is not published yet' },
  download_failed: { zh: '记忆服务下载失败', en: 'The memory server download failed' },
  registry_unreadable: { zh: '记忆的会话记录文件损坏', en: 'A session record file of the memory is damaged' },
  prefs_unreadable: { zh: '记忆偏好文件损坏', en: 'The memory preferences file is damaged' },
  sync_disabled: { zh: '记忆服务关闭了对话同步', en: 'The memory server has conversation sync switched off' },
  consent_required: { zh: '打开「从对话生成记忆」之前需要先确认：整理时的对话摘录会经你自己的网关发给你选的模型并计费', en: 'Memory generation needs your consent first: conversation excerpts go through your own gateway to the model you chose, billed by use' },
  sync_switch_on: { zh: '「搜索对话」或「生成记忆」开关还开着，清除后会马上重新同步；请先关闭两个开关再清除', en: 'Conversation search or memory generation is still on, so a clear would sync everything again at once; turn both off first' },
  pending_gone: { zh: '这条提议已不存在（可能已确认、已忽略或过期被清理）', en: 'This suggestion is gone (confirmed, dismissed or expired)' },
  not_found: { zh: '这条记忆已不存在，没有打标', en: 'This memory no longer exists; nothing was marked' },
  version_conflict: { zh: '这条记忆在别处被改过了，已重新载入最新内容，请再改一次', en: 'This memory was changed elsewhere; the latest version is loaded, please edit again' },
  mcp_tool_missing: { zh: '没有找到这个工具的配置目录，请先安装并运行一次', en: 'The tool’s configuration folder was not found; install and run it once first' },
  mcp_unreadable: { zh: '这个工具的配置文件不是标准格式（可能含注释或已损坏），不会擅自改写它', en: 'The tool’s configuration is not plain (comments or damage); it is left as it is' },
  mcp_foreign: { zh: '配置里已有同名条目「kavra-recallo」，但不是记忆桥接，为避免覆盖或误删没有改动', en: 'The configuration already has another entry named “kavra-recallo”; nothing was changed' },
  feedback_invalid: { zh: '反馈不合法', en: 'The mark is not valid' },
}

export interface CodedError {
  code: string
  msg: string
}

// The code at the start of an error text when a colon and white space follow it.
export function splitCode(text: string): CodedError {
  const m = /^([a-z0-9_]+):\s+([\s\S]*)$/.exec(text)
  return m ? { code: m[1]!, msg: m[2]! } : { code: '', msg: text }
}

// What the page says for a failure: its own words by code (a server state names the state),
// with the back-end's text kept for the details.
export function failureText(text: string): { words: Text; original: string } {
  const { code, msg } = splitCode(text)
  const words = codeWords[code] ?? (stateWords[code] ? stateText(code) : null)
  if (!words) return { words: { zh: text, en: text }, original: '' }
  return { words, original: msg }
}

// A byte count as the progress text shows it: KiB below one MiB, else MiB.
export function sizeText(n: number): string {
  return n < 1024 * 1024 ? `${(n / 1024).toFixed(1)} KiB` : `${(n / (1024 * 1024)).toFixed(1)} MiB`
}

// The text of a failed call, as the coded error's "code: message".
export const errorText = (err: unknown): string => (err instanceof Error ? err.message : String(err))
