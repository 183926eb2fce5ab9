"""An OpenAI-dialect upstream on loopback for the chat road tests. The model
name picks the behaviour; every request is logged as one JSON line to the
file named by the first argument. Prints its port.

  plain      a small answer with usage
  stream     an event stream ending in a usage chunk and [DONE]
  pause      an event stream that pauses (seconds in "pause_s", default 1.5)
  hold       an event stream that waits until the file <log>.release exists
  think      400 about the thinking budget unless max_tokens is 32001
  overflow   400 context-window overflow
  big400     400 with a body of about 10 KB
  tools      a tool call (streamed when asked)

POST /v1/messages speaks Anthropic Messages instead: it refuses a request that
carries both X-Api-Key and Authorization with the 401 some Anthropic-protocol
relays send, and answers any other with a short message.
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]


def usage(p=11, c=7):
    return {"prompt_tokens": p, "completion_tokens": c, "total_tokens": p + c}


def chunk(delta, finish=None, **extra):
    doc = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "up-model",
           "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    doc.update(extra)
    return doc


class Upstream(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log(self, body):
        with open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "size": len(body),
                                "auth": self.headers.get("Authorization", ""),
                                "xapikey": self.headers.get("X-Api-Key", ""),
                                "cookie": self.headers.get("Cookie", ""),
                                "body": body[:4096].decode("utf-8", "replace")}) + "\n")

    def answer(self, status, doc):
        body = (doc if isinstance(doc, str) else json.dumps(doc)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Request-ID", "up-req")
        self.send_header("Set-Cookie", "up=1")
        self.end_headers()
        self.wfile.write(body)

    def sse_start(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def sse(self, data):
        line = ("data: " + (data if isinstance(data, str) else json.dumps(data, separators=(",", ":"))) + "\n\n").encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
        self.wfile.flush()

    def sse_end(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def do_GET(self):
        self.log(b"")
        if self.path.startswith("/v1/models"):
            return self.answer(200, {"object": "list", "data": [{"id": "plain", "object": "model"}]})
        self.answer(404, {"error": {"message": "no route"}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        self.log(raw)
        if self.path == "/v1/messages":
            return self.messages()
        try:
            req = json.loads(raw or b"{}")
        except ValueError:
            req = {}
        model = req.get("model", "") if isinstance(req, dict) else ""
        stream = bool(req.get("stream")) if isinstance(req, dict) else False
        if model == "think":
            if req.get("max_tokens") == 32001:
                return self.answer(200, {"id": "x", "object": "chat.completion", "model": "think", "choices": [
                    {"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
                    "usage": usage()})
            return self.answer(400, {"error": {"message": "thinking.budget_tokens must be less than max_tokens",
                                               "type": "invalid_request_error"}})
        if model == "overflow":
            return self.answer(400, {"error": {"message": "This model's maximum context length is 8192 tokens",
                                               "type": "invalid_request_error"}})
        if model == "big400":
            return self.answer(400, {"error": {"message": "x" * 10000, "type": "invalid_request_error"}})
        if model == "tools" and not stream:
            return self.answer(200, {"id": "x", "object": "chat.completion", "created": 1, "model": "tools",
                                     "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
                                         "role": "assistant", "content": None, "tool_calls": [
                                             {"id": "call_1", "type": "function", "function": {
                                                 "name": "read_file", "arguments": "{\"path\":\"a.txt\"}"}}]}}],
                                     "usage": usage()})
        if model == "tools":
            self.sse_start()
            self.sse(chunk({"role": "assistant", "content": "",
                            "tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                                            "function": {"name": "read_file", "arguments": ""}}]}))
            self.sse(chunk({"tool_calls": [{"index": 0, "function": {"arguments": "{\"path\":"}}]}))
            self.sse(chunk({"tool_calls": [{"index": 0, "function": {"arguments": "\"a.txt\"}"}}]}, ""))
            self.sse(chunk({}, "tool_calls"))
            self.sse({"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "tools",
                      "choices": [], "usage": usage()})
            self.sse("[DONE]")
            return self.sse_end()
        if stream or model in ("pause", "hold"):
            self.sse_start()
            self.sse(chunk({"role": "assistant", "content": "Hel"}, ""))
            if model == "pause":
                time.sleep(float(req.get("pause_s", 1.5)))
            if model == "hold":
                for _ in range(600):
                    if os.path.exists(LOG + ".release"):
                        break
                    time.sleep(0.05)
            self.sse(chunk({"content": "lo"}))
            self.sse(chunk({}, "stop"))
            self.sse({"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "up-model",
                      "choices": [], "usage": usage()})
            self.sse("[DONE]")
            return self.sse_end()
        self.answer(200, {"id": "x", "object": "chat.completion", "created": 1, "model": model or "plain",
                          "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"},
                                       "finish_reason": "stop"}], "usage": usage()})

    def messages(self):
        if self.headers.get("X-Api-Key") and self.headers.get("Authorization"):
            return self.answer(401, {"type": "error", "error": {
                "type": "authentication_error",
                "message": "x-api-key and authorization headers cannot both be present"}})
        self.answer(200, {"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-e2e",
                          "content": [{"type": "text", "text": "healed"}], "stop_reason": "end_turn",
                          "stop_sequence": None, "usage": {"input_tokens": 5, "output_tokens": 2}})


server = ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
server.daemon_threads = True
# A client that gives up mid-request (the gateway refusing an oversize body) is not news.
server.handle_error = lambda request, address: None
print(server.server_address[1], flush=True)
server.serve_forever()
