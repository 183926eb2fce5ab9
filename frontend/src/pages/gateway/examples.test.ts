import { describe, expect, it } from 'vitest'
import { gatewayExamples } from './examples'

describe('gateway examples', () => {
  it('point each client at the port with the key, in the variables that client reads', () => {
    const byId = Object.fromEntries(gatewayExamples(19555, 'sk-deck-k', 'm-1').map((e) => [e.id, e.text]))
    expect(Object.keys(byId)).toEqual(['curl', 'claude', 'codex', 'gemini'])
    expect(byId.curl).toContain('curl http://127.0.0.1:19555/v1/chat/completions')
    expect(byId.curl).toContain('-H "Authorization: Bearer sk-deck-k"')
    expect(byId.curl).toContain(`"model":"m-1"`)
    expect(byId.claude).toBe('export ANTHROPIC_BASE_URL=http://127.0.0.1:19555\nexport ANTHROPIC_AUTH_TOKEN=sk-deck-k\nclaude')
    expect(byId.codex).toBe('export OPENAI_BASE_URL=http://127.0.0.1:19555/v1\nexport OPENAI_API_KEY=sk-deck-k\ncodex')
    expect(byId.gemini).toBe('export GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:19555\nexport GEMINI_API_KEY=sk-deck-k\ngemini')
  })

  it('keeps a quote in the model name from ending the shell argument', () => {
    const curl = gatewayExamples(1, 'k', "it's").find((e) => e.id === 'curl')!.text
    expect(curl).toContain(`"model":"it'\\''s"`)
  })
})
