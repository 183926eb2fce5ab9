import type { CustomProvider, ProviderPreset } from '../../bridge'
import type { Text } from '../../i18n'

// Keys never appear in full on screen: a few characters at each end at most.
export function maskKey(key: string): string {
  if (!key) return ''
  if (key.length <= 8) return '••••'
  return `${key.slice(0, 3)}••••${key.slice(-4)}`
}

export const categories: Array<{ key: string; label: Text }> = [
  { key: 'official', label: { zh: '官方', en: 'Official' } },
  { key: 'china', label: { zh: '国内', en: 'China' } },
  { key: 'proxy', label: { zh: '聚合/中转', en: 'Aggregators' } },
  { key: 'cloud', label: { zh: '云平台', en: 'Cloud' } },
  { key: 'self-hosted', label: { zh: '本地部署', en: 'Self-hosted' } },
]

// Default model names of a preset; items in parentheses are notes for the user.
export function presetModels(preset: ProviderPreset): string[] {
  return preset.models
    .split(',')
    .map((m) => m.trim())
    .filter((m) => m !== '' && !m.startsWith('('))
}

export function parseModels(text: string): string[] {
  const seen = new Set<string>()
  for (const m of text.split(/[,\n]/)) {
    const t = m.trim()
    if (t) seen.add(t)
  }
  return [...seen]
}

export interface ProviderForm {
  id: string
  name: string
  baseUrl: string
  apiKey: string
  models: string
  docsUrl: string
  description: string
  headers: Record<string, string> | undefined
  createdAt: string
}

export function emptyForm(): ProviderForm {
  return {
    id: '',
    name: '',
    baseUrl: '',
    apiKey: '',
    models: '',
    docsUrl: '',
    description: '',
    headers: undefined,
    createdAt: '',
  }
}

export function formFromPreset(preset: ProviderPreset): ProviderForm {
  return {
    ...emptyForm(),
    name: preset.name,
    baseUrl: preset.baseUrl,
    docsUrl: preset.docsUrl,
    models: presetModels(preset).join(', '),
  }
}

export function formFromProvider(p: CustomProvider): ProviderForm {
  return {
    id: p.id,
    name: p.name,
    baseUrl: p.baseUrl,
    apiKey: p.apiKey,
    models: (p.defaultModels ?? []).join(', '),
    docsUrl: p.docsUrl ?? '',
    description: p.description ?? '',
    headers: p.headers,
    createdAt: p.createdAt,
  }
}

export function providerFromForm(f: ProviderForm): CustomProvider {
  const p: CustomProvider = {
    id: f.id,
    name: f.name.trim(),
    baseUrl: f.baseUrl.trim(),
    apiKey: f.apiKey.trim(),
    defaultModels: parseModels(f.models),
    docsUrl: f.docsUrl.trim(),
    description: f.description.trim(),
    createdAt: f.createdAt,
  }
  if (f.headers) p.headers = f.headers
  return p
}

// English twins of the built-in presets whose names and notes are Chinese in the preset table;
// the Chinese page shows them as they are.
const presetEnglish: Record<string, { name: string; description: string }> = {
  deepseek: { name: 'DeepSeek', description: 'DeepSeek official API, pay as you go' },
  zhipu: { name: 'Zhipu AI', description: 'Zhipu GLM open platform, pay as you go' },
  kimi: { name: 'Kimi (Moonshot AI)', description: 'Moonshot Kimi open platform, pay as you go' },
  qwen: { name: 'Qwen', description: 'Alibaba Cloud Bailian Qwen, pay as you go' },
  baidu: { name: 'Ernie (Baidu)', description: 'Baidu Qianfan Ernie models' },
  minimax: { name: 'MiniMax', description: 'MiniMax open platform, pay as you go' },
  doubao: { name: 'Doubao', description: 'Volcano Ark Doubao models, pay as you go' },
  yi: { name: 'Yi (01.AI)', description: '01.AI open platform' },
  stepfun: { name: 'Step (StepFun)', description: 'StepFun open platform, pay as you go' },
  siliconflow: { name: 'SiliconFlow', description: 'SiliconFlow, one platform for open-source models in China' },
  kavra: { name: 'Kavra (this platform)', description: 'Kavra unified gateway: one top-up for every model' },
  'zhipu-coding': { name: 'Zhipu GLM Coding Plan', description: 'GLM Coding Plan endpoint, for supported coding tools only' },
  zai: { name: 'Z.ai (Zhipu international)', description: 'Zhipu’s international site Z.ai, pay as you go' },
  'zai-coding': { name: 'Z.ai GLM Coding Plan', description: 'Z.ai GLM Coding Plan endpoint; pay-as-you-go keys do not work here' },
  'kimi-global': { name: 'Kimi (international, pay as you go)', description: 'Kimi international open platform, pay as you go' },
  'kimi-code': { name: 'Kimi Code membership (China)', description: 'Kimi Code membership endpoint; open-platform keys do not work here' },
  'kimi-code-global': { name: 'Kimi Code membership (international)', description: 'Kimi Code membership endpoint (international); open-platform keys do not work here' },
  'qwen-coding': { name: 'Bailian Coding Plan (China)', description: 'Bailian Coding Plan endpoint; plan keys (sk-sp-...) and pay-as-you-go keys are not interchangeable' },
  'qwen-coding-intl': { name: 'Bailian Coding Plan (international)', description: 'Bailian international Coding Plan endpoint; pay-as-you-go keys do not work here' },
  'qwen-intl': { name: 'Qwen (international, pay as you go)', description: 'Alibaba Cloud Bailian international Qwen, pay as you go' },
  'stepfun-plan': { name: 'StepFun Step Plan', description: 'StepFun Step Plan endpoint; pay-as-you-go keys do not work here' },
  'doubao-coding': { name: 'Volcano Ark Coding Plan', description: 'Volcano Ark Coding Plan endpoint; pay-as-you-go keys do not work here' },
  hunyuan: { name: 'Hunyuan (Tencent)', description: 'Tencent Hunyuan models, OpenAI-compatible API' },
  spark: { name: 'iFlytek Spark', description: 'iFlytek Spark models; enter the APIPassword from the console as the key' },
}

export function presetName(p: { id: string; name: string }, lang: 'zh' | 'en'): string {
  return lang === 'en' ? (presetEnglish[p.id]?.name ?? p.name) : p.name
}

export function presetDescription(p: { id: string; description?: string }, lang: 'zh' | 'en'): string {
  return lang === 'en' ? (presetEnglish[p.id]?.description ?? p.description ?? '') : (p.description ?? '')
}
