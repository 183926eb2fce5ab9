// The Anthropic Messages request and the expected tool answer shared by the
// SDK tests of the translator server and of the real program's gateway (both
// serve the "chat-tools" fixture).
import assert from 'node:assert/strict'

export const readFileTool = {
  name: 'read_file',
  description: 'Read part of a file',
  input_schema: {
    type: 'object',
    properties: { path: { type: 'string' }, lines: { type: 'array', items: { type: 'integer' } } },
    required: ['path'],
  },
}

export const request = (model, extra = {}) => ({
  model,
  max_tokens: 512,
  system: 'You are a coding agent.',
  messages: [{ role: 'user', content: 'Show me the top of a.go' }],
  tools: [readFileTool],
  ...extra,
})

// The "chat-tools" answer: thinking, text and a tool call, with its usage.
export function checkToolAnswer(msg) {
  assert.equal(msg.type, 'message')
  assert.equal(msg.role, 'assistant')
  assert.equal(msg.model, 'chat-tools')
  assert.match(msg.id, /^msg_/)
  assert.deepEqual(
    msg.content.map((b) => b.type),
    ['thinking', 'text', 'tool_use'],
  )
  const [thinking, text, toolUse] = msg.content
  assert.equal(thinking.thinking, 'The user wants a.go.')
  assert.ok(thinking.signature.length > 0)
  assert.equal(text.text, 'Reading a.go now.')
  assert.equal(toolUse.name, 'read_file')
  assert.ok(typeof toolUse.id === 'string' && toolUse.id.length > 0, 'tool_use has an id')
  assert.deepEqual(toolUse.input, { path: 'a.go', lines: [1, 20] })
  assert.equal(msg.stop_reason, 'tool_use')
  assert.equal(msg.stop_sequence, null)
  assert.equal(msg.usage.input_tokens, 20)
  assert.equal(msg.usage.cache_read_input_tokens, 100)
  assert.equal(msg.usage.output_tokens, 15)
}
