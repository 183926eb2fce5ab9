#!/usr/bin/env python3
"""Loopback file server for download tests. GET /file/<name>?size=N&hold=G
sends N bytes; with hold, the second half waits until GET /release/G.
Prints its address once it listens."""
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

groups = {}
lock = threading.Lock()


def group(name):
    with lock:
        return groups.setdefault(name, threading.Event())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(body=False)

    def do_GET(self):
        self.answer(body=True)

    def answer(self, body):
        u = urlparse(self.path)
        q = parse_qs(u.query)
        if u.path.startswith("/release/"):
            group(u.path[len("/release/"):]).set()
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
            return
        if not u.path.startswith("/file/"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = int(q.get("size", ["4096"])[0])
        hold = q.get("hold", [""])[0]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if not body:
            return
        data = bytes(i % 251 for i in range(size))
        half = size // 2
        try:
            self.wfile.write(data[:half])
            self.wfile.flush()
            if hold:
                group(hold).wait(120)
            self.wfile.write(data[half:])
        except (BrokenPipeError, ConnectionResetError):
            pass


srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
srv.daemon_threads = True
print("http://127.0.0.1:%d" % srv.server_address[1], flush=True)
srv.serve_forever()
