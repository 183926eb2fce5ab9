import { tr, type Text } from '../../i18n'
import { errorText } from '../common/text'

// The local model steps' failures read "code: message"; the page branches on the code.
export const codeOf = (text: string): string => {
  const i = text.indexOf(': ')
  return i > 0 ? text.slice(0, i) : ''
}

export const rawText = (err: unknown): string => (err instanceof Error ? err.message : String(err))

const messages: Record<string, Text> = {
  'ls-no-runtime': { zh: '没有找到引擎程序，请先安装 Ollama', en: 'The engine program was not found; install Ollama first' },
  'ls-not-running': { zh: '引擎没有应答；启动引擎，稍后再试一次', en: 'The engine does not answer; start it, then try again shortly' },
  'ls-cancelled': { zh: '已取消', en: 'Cancelled' },
  'ls-busy': { zh: '已有一个导入在进行', en: 'An import is already running' },
  'ls-file': { zh: '模型文件不可用', en: 'The model file cannot be used' },
  'ls-import': { zh: '引擎没能完成这一步', en: 'The engine could not finish this step' },
  'ls-input': { zh: '无法执行', en: 'Cannot do this' },
  'ls-connect': { zh: '没能接入网关', en: 'Could not connect to the gateway' },
  'ls-backup': { zh: '备份不可用', en: 'The backup cannot be used' },
  'ls-locked': { zh: '当前应用模式不提供本地模型功能', en: 'Local models are not available in this app mode' },
}

// A failure in the page's language, with the back-end's own words after it.
export function say(err: unknown): string {
  const raw = rawText(err)
  const m = messages[codeOf(raw)]
  return m ? `${tr(m)}（${raw}）` : errorText(err)
}

// Bytes as the page shows them: GiB with two decimals, and the exact count.
export function bytesText(n: number): string {
  const gib = n / 2 ** 30
  return `${gib.toFixed(2)} GiB (${n.toLocaleString('en-US')} B)`
}

// What each self-test class means for the user.
export const verifyClasses: Record<string, Text> = {
  ok: { zh: '模型已回答，可以使用', en: 'The model answered; it is ready' },
  'model-missing': { zh: '引擎里没有这个模型，请先导入', en: 'The engine does not have this model; import it first' },
  'bad-answer': { zh: '引擎的回答不可用', en: 'The engine answered, but not with a usable reply' },
  timeout: { zh: '规定时间内没有回答', en: 'No answer in time' },
  'not-running': { zh: '引擎没有运行，请先启动', en: 'The engine is not running; start it first' },
  other: { zh: '测试没有完成', en: 'The test did not complete' },
}

// The five steps and why one is blocked.
export const stepNames: Record<string, Text> = {
  runtime: { zh: '本地引擎', en: 'Local engine' },
  weights: { zh: '模型文件', en: 'Model file' },
  import: { zh: '导入引擎', en: 'Import into the engine' },
  connect: { zh: '接入网关', en: 'Connect to the gateway' },
  verify: { zh: '测试模型', en: 'Test the model' },
}
export const blockerWords: Record<string, Text> = {
  'need-runtime': { zh: '先安装本地引擎', en: 'Install the local engine first' },
  'need-started': { zh: '先启动本地引擎', en: 'Start the local engine first' },
  'need-weights': { zh: '先准备好模型文件', en: 'Get the model file first' },
  'need-model': { zh: '先把模型导入引擎', en: 'Import the model into the engine first' },
}

// How well a model fits this machine, and why.
export const fitLevels: Record<string, Text> = {
  good: { zh: '适合', en: 'Good fit' },
  tight: { zh: '勉强可用', en: 'Tight fit' },
  no: { zh: '不适合', en: 'Will not run well' },
}
export const fitReasons: Record<string, Text> = {
  'no-reading': { zh: '读不到本机内存，无法判断', en: 'The machine could not be read, so the fit is unknown' },
  'disk-low': { zh: '磁盘空间不够', en: 'Not enough free disk space' },
  gpu: { zh: '显卡显存放得下，在显卡上运行', en: 'Fits in the graphics card memory and runs there' },
  'ram-low': { zh: '内存不够', en: 'Not enough memory' },
  'vram-split': { zh: '显存不够，部分放在内存里运行', en: 'Partly in graphics memory, partly in main memory' },
  'cpu-only': { zh: '没有可用显卡，用处理器运行', en: 'No usable graphics card; runs on the processor' },
  'cpu-slow': { zh: '在处理器上会比较慢', en: 'Slow on the processor' },
  'ram-busy': { zh: '当前空闲内存偏少', en: 'Little free memory right now' },
  'no-runtime': { zh: '没有可用的引擎', en: 'No engine is available' },
}
export const wordOf = (table: Record<string, Text>, code: string): string => (table[code] ? tr(table[code]!) : code)

// The built-in models by id, in both languages; a model the table lacks shows its own name.
const modelNames: Record<string, Text> = {
  'qwen3-1.7b-q8': { zh: 'Qwen3 1.7B(入门,最省内存)', en: 'Qwen3 1.7B (entry level, least memory)' },
  'qwen3-4b-q4km': { zh: 'Qwen3 4B(均衡)', en: 'Qwen3 4B (balanced)' },
  'qwen3-8b-q4km': { zh: 'Qwen3 8B(更聪明,要大内存)', en: 'Qwen3 8B (smarter, needs much memory)' },
}
export const modelName = (m: { id: string; displayName: string }): string => (modelNames[m.id] ? tr(modelNames[m.id]!) : m.displayName)
