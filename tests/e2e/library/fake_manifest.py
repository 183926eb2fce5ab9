#!/usr/bin/env python3
"""A rules manifest on loopback: /rules.json answers two templates (one of
them replacing a built-in id), /broken answers 500; every request is logged
to the file named by the first argument. Prints its address once listening."""
import http.server
import json
import sys

LOG = sys.argv[1]
TEMPLATES = [
    {"id": "team-house-style", "name": "Team House Style", "category": "language", "framework": "Any",
     "description": "Our own rules", "format": "agents_md", "source_url": "",
     "content": "# Project Rules\n\n## Review\n- Small commits.\n"},
    {"id": "django-web", "name": "Django (team)", "category": "framework", "framework": "Django",
     "description": "Our Django rules", "format": "cursorrules", "source_url": "",
     "content": "- Team Django rules.\n", "etag": "\"t1\""},
]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(LOG, "a") as f:
            f.write(self.path + "\n")
        if self.path == "/rules.json":
            body = json.dumps(TEMPLATES).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(500)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
server.serve_forever()
