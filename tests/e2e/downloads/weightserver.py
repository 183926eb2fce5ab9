#!/usr/bin/env python3
"""Loopback stand-in for a model-weight mirror. Any path whose last segment
names a known file serves it, so a second copy of this server stands for a
mirror under another prefix:
  first.gguf   1234 bytes; HEAD answers 405, a range GET answers 206
  second.gguf  2048 bytes; HEAD answers 200 with its length
  huge.gguf    HEAD answers 200 with a length no disk has; never served
GET /bytes/<name> sends the whole file (what the test compares with).
Prints its address once it listens."""
import re
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIZES = {"first.gguf": 1234, "second.gguf": 2048}
HUGE = 100000000000000000


def content(name):
    size = SIZES[name]
    seed = sum(name.encode())
    return bytes((i * 7 + seed) % 256 for i in range(size))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def name(self):
        return self.path.split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]

    def empty(self, code, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_HEAD(self):
        name = self.name()
        if name == "huge.gguf":
            self.send_response(200)
            self.send_header("Content-Length", str(HUGE))
            self.end_headers()
        elif name == "first.gguf":
            self.empty(405, [("Allow", "GET")])
        elif name in SIZES:
            self.send_response(200)
            self.send_header("Content-Length", str(SIZES[name]))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
        else:
            self.empty(404)

    def do_GET(self):
        name = self.name()
        if name not in SIZES:
            self.empty(404)
            return
        data = content(name)
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", "") or "")
        if m and not self.path.startswith("/bytes/"):
            start = int(m.group(1))
            end = int(m.group(2)) if m.group(2) else len(data) - 1
            end = min(end, len(data) - 1)
            if start > end:
                self.empty(416, [("Content-Range", "bytes */%d" % len(data))])
                return
            part = data[start : end + 1]
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            self.wfile.write(part)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        self.wfile.write(data)


srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("http://127.0.0.1:%d" % srv.server_address[1], flush=True)
srv.serve_forever()
