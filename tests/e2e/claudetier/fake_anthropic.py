#!/usr/bin/env python3
"""An Anthropic-style gateway on a free loopback port for the route test.

Lists sonnet, haiku and a DeepSeek model and answers one-token Messages
requests. The file named by the first argument holds the mode, read on every
request: "ok", "auth" (every request 401) or "beta" (the experimental-beta
header refused with 400). Each Messages request is logged to the second
argument as "model beta|plain". Prints its address once it listens."""
import http.server
import json
import sys

mode_file, log_file = sys.argv[1], sys.argv[2]
MODELS = ["claude-sonnet-4-5", "claude-haiku-4-5", "deepseek-chat"]


def mode():
    try:
        with open(mode_file, encoding="utf-8") as f:
            return f.read().strip() or "ok"
    except OSError:
        return "ok"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        return self.headers.get("Authorization") == "Bearer tok-e2e"

    def do_GET(self):
        if self.path != "/v1/models":
            return self.answer(404, {"error": {"message": "not found"}})
        if mode() == "auth" or not self.authorised():
            return self.answer(401, {"error": {"message": "invalid token (request id: req_1)"}})
        self.answer(200, {"data": [{"id": m, "type": "model"} for m in MODELS]})

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        if self.path != "/v1/messages":
            return self.answer(404, {"error": {"message": "not found"}})
        beta = self.headers.get("anthropic-beta")
        with open(log_file, "a", encoding="utf-8") as log:
            log.write("%s %s\n" % (body.get("model"), "beta" if beta else "plain"))
        if mode() == "auth" or not self.authorised():
            return self.answer(401, {"error": {"message": "invalid token (request id: req_2)"}})
        if beta and mode() == "beta":
            return self.answer(400, {"error": {"message": "Unexpected value(s) for the `anthropic-beta` header"}})
        if body.get("model") not in MODELS or body.get("max_tokens") != 1:
            return self.answer(404, {"error": {"message": "no channel for this model"}})
        self.answer(200, {"id": "msg_1", "type": "message", "role": "assistant", "model": body["model"],
                          "content": [{"type": "text", "text": "p"}], "stop_reason": "max_tokens",
                          "usage": {"input_tokens": 1, "output_tokens": 1}})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("http://127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
