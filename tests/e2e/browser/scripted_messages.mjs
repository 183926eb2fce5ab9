// A loopback stand-in for Anthropic's /v1/messages that answers from a script:
// `reply(body)` gives the assistant's blocks (text, or tool_use with id, name
// and input) and the stop reason, sent as a stream or as one message as the
// client asks. Token counts get a fixed answer. Every request body is kept.
import http from 'node:http'
import { readJSONBody } from './gateway_harness.mjs'

// The text of a message's content, whatever its shape.
export const textOf = (content) =>
  typeof content === 'string' ? content : Array.isArray(content) ? content.map((p) => p?.text || '').join('\n') : ''

// The tool_result blocks of a request's last message.
export const lastToolResults = (body) => {
  const msgs = body?.messages || []
  const last = msgs[msgs.length - 1]
  return Array.isArray(last?.content) ? last.content.filter((p) => p?.type === 'tool_result') : []
}

// A script for one tool call: to a user message containing `cue`, the
// tool_use block `call`; once a tool result is back, the text `done`; "ok"
// to anything else the client asks.
export function oneToolCall(cue, call, done) {
  return (body) => {
    const asked = (body?.messages || []).some((m) => m.role === 'user' && textOf(m.content).includes(cue))
    if (asked && lastToolResults(body).length > 0) return { blocks: [{ type: 'text', text: done }], stop: 'end_turn' }
    if (asked) return { blocks: [{ type: 'tool_use', ...call }], stop: 'tool_use' }
    return { blocks: [{ type: 'text', text: 'ok' }], stop: 'end_turn' }
  }
}

// Anthropic stream events of one assistant message.
export function anthropicStream(model, blocks, stopReason) {
  const ev = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`
  let out = ev('message_start', {
    message: { id: 'msg_script', type: 'message', role: 'assistant', model, content: [], stop_reason: null, usage: { input_tokens: 9, output_tokens: 0 } },
  })
  blocks.forEach((b, index) => {
    if (b.type === 'text') {
      out += ev('content_block_start', { index, content_block: { type: 'text', text: '' } })
      out += ev('content_block_delta', { index, delta: { type: 'text_delta', text: b.text } })
    } else {
      out += ev('content_block_start', { index, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } })
      out += ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input) } })
    }
    out += ev('content_block_stop', { index })
  })
  out += ev('message_delta', { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 5 } })
  return out + ev('message_stop', {})
}

// Starts the server on a free loopback port; resolves to { url, requests }
// where requests holds { url, body } of every call.
export async function startScriptedMessages(reply, cleanups) {
  const requests = []
  const server = http.createServer(async (req, res) => {
    const body = await readJSONBody(req)
    requests.push({ url: req.url, body })
    if (!req.url.startsWith('/v1/messages') || req.url.includes('count_tokens')) {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ input_tokens: 9 }))
      return
    }
    const r = reply(body)
    if (body?.stream) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' })
      res.end(anthropicStream(body.model, r.blocks, r.stop))
      return
    }
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify({
      id: 'msg_script', type: 'message', role: 'assistant', model: body?.model || '',
      content: r.blocks.map((b) => (b.type === 'text' ? b : { type: 'tool_use', id: b.id, name: b.name, input: b.input })),
      stop_reason: r.stop, usage: { input_tokens: 9, output_tokens: 5 },
    }))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  cleanups.push(() => new Promise((resolve) => server.close(resolve)))
  return { url: `http://127.0.0.1:${server.address().port}`, requests }
}
