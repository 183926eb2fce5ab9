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
