"""A model relay on loopback for the model-check script: lists two models for
its key and answers chat requests with a model name of its own choosing (a
dated name for one model, a cheaper model for gpt-4). Prints its port."""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KEY = sys.argv[1]


class Relay(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path != "/v1/models":
            return self.answer(404, {"error": "no such route"})
        if self.headers.get("Authorization") != "Bearer " + KEY:
            return self.answer(401, {"error": {"message": "bad key"}})
        self.answer(200, {"data": [{"id": "claude-sonnet-5-5"}, {"id": "gpt-4"}]})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        model = json.loads(self.rfile.read(length) or b"{}").get("model", "")
        served = "gpt-4o-mini" if model == "gpt-4" else model + "-20261001"
        self.answer(200, {"id": "x", "model": served, "choices": []})


server = ThreadingHTTPServer(("127.0.0.1", 0), Relay)
print(server.server_address[1], flush=True)
server.serve_forever()
