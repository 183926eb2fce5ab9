// The instruction-file formats a rule template can be written in, and the same conversion the
// back-end makes before writing, so the preview shows the text as it will land in the file.
export const formats = [
  { value: 'quarn_md', file: 'QUARN.md' },
  { value: 'agents_md', file: 'AGENTS.md' },
  { value: 'claude_md', file: 'CLAUDE.md' },
  { value: 'cursorrules', file: '.cursorrules' },
  { value: 'windsurf_rules', file: '.windsurfrules' },
] as const

const headings: Record<string, string> = {
  quarn_md: '# QUARN.md',
  agents_md: '# Project Rules',
  claude_md: '# CLAUDE.md',
}

export function fileNameOf(format: string): string {
  return formats.find((f) => f.value === format)?.file ?? '.cursorrules'
}

export function convertRule(content: string, from: string, to: string): string {
  if (from === to) return content
  let body = content.replace(/\r\n/g, '\n')
  const own = headings[from]
  if (own && body.startsWith(own)) body = body.slice(own.length)
  body = body.replace(/^\n+/, '')
  const heading = headings[to]
  return heading ? `${heading}\n\n${body}` : body
}
