// A tool's context file as the back-end's readers answer it.
export interface ContextFile {
  tool: string
  scope: string
  path: string
  content: string
  exists: boolean
}

export const contextTools = ['quarn', 'claude', 'gemini', 'picoclaw', 'nullclaw'] as const

export const contextToolNames: Record<string, string> = {
  quarn: 'Quarn',
  claude: 'Claude Code',
  gemini: 'Gemini CLI',
  picoclaw: 'PicoClaw',
  nullclaw: 'NullClaw',
}
