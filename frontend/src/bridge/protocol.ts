// Wire shapes between the page and the two shells.
//
// Desktop window (WebKitGTK). The page posts JSON text to the "deck" script message handler:
//   window.webkit.messageHandlers.deck.postMessage(JSON.stringify(message))
// and the window answers by evaluating `window.__deck.dispatch(<message>)` in the page, where
// <message> is a JSON object literal (a JSON string holding the same object is accepted too).
//
//   page -> window   {"type":"call","id":7,"method":"GetSystemInfo","args":[]}
//   window -> page   {"type":"reply","id":7,"result":{...}}        success; result is null for
//                                                                   methods that return nothing
//   window -> page   {"type":"reply","id":7,"error":"text"}        the method failed; the text is
//                                                                   shown to the user as it is
//   page -> window   {"type":"emit","event":"frontend:ready","data":null}
//   window -> page   {"type":"event","event":"activity:event","data":{...}}
//
// Ids are positive integers, unique per page load; a reply for an unknown id is ignored.
// "data" is always present (null when the sender had nothing to say).
//
// Loopback web shell (plain HTTP on 127.0.0.1). The page is opened as /?token=... which sets
// an HttpOnly cookie, so same-origin requests carry the token without the page seeing it.
//
//   POST /rpc   {"method":"GetSystemInfo","args":[]}  -> 200 {"result":...} or 200 {"error":"text"}
//   POST /emit  {"event":"frontend:ready","data":null} -> 2xx, body ignored
//   GET /events Server-Sent Events; each message carries `event: <name>` and `data: <json>`
//
//   POST /rpc   may also carry "downloads": [{"url":"/download/<id>","name":"file.zip"}], files the
//               call wrote where a save dialog pointed; the page downloads each once.
//   event shell:dialog {"id","kind","title","filters"}: a dialog the page answers (webDialogs.ts)
//
// Any status other than 200 on /rpc (401 missing token, 403 bad Host/Origin, ...) is a failure
// of the transport, not an answer of the method.

export interface CallMessage {
  type: 'call'
  id: number
  method: string
  args: unknown[]
}

export interface EmitMessage {
  type: 'emit'
  event: string
  data: unknown
}

export interface ReplyMessage {
  type: 'reply'
  id: number
  result?: unknown
  error?: string
}

export interface EventMessage {
  type: 'event'
  event: string
  data: unknown
}

export type InboundMessage = ReplyMessage | EventMessage

export interface RpcRequest {
  method: string
  args: unknown[]
}

export interface RpcResponse {
  result?: unknown
  error?: string
  downloads?: Array<{ url: string; name: string }>
}

export interface EmitRequest {
  event: string
  data: unknown
}
