import type { Text } from '../../i18n'

export interface Example {
  id: 'curl' | 'claude' | 'codex' | 'gemini'
  title: Text
  text: string
}

// What a user pastes to reach the local gateway with one key: a curl request, and the
// environment lines each coding CLI reads for its address and key.
export function gatewayExamples(port: number, key: string, model: string): Example[] {
  const base = `http://127.0.0.1:${port}`
  const body = JSON.stringify({ model: model || 'gpt-4o-mini', messages: [{ role: 'user', content: 'Hello' }] })
  return [
    {
      id: 'curl',
      title: { zh: '用 curl 发一个请求', en: 'Send a request with curl' },
      text: [
        `curl ${base}/v1/chat/completions \\`,
        `  -H "Authorization: Bearer ${key}" \\`,
        `  -H "Content-Type: application/json" \\`,
        `  -d '${body.replaceAll("'", "'\\''")}'`,
      ].join('\n'),
    },
    {
      id: 'claude',
      title: { zh: 'Claude Code', en: 'Claude Code' },
      text: [`export ANTHROPIC_BASE_URL=${base}`, `export ANTHROPIC_AUTH_TOKEN=${key}`, 'claude'].join('\n'),
    },
    {
      id: 'codex',
      title: { zh: 'Codex', en: 'Codex' },
      text: [`export OPENAI_BASE_URL=${base}/v1`, `export OPENAI_API_KEY=${key}`, 'codex'].join('\n'),
    },
    {
      id: 'gemini',
      title: { zh: 'Gemini CLI', en: 'Gemini CLI' },
      text: [`export GOOGLE_GEMINI_BASE_URL=${base}`, `export GEMINI_API_KEY=${key}`, 'gemini'].join('\n'),
    },
  ]
}
