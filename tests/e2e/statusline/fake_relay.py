#!/usr/bin/env python3
"""A loopback stand-in for a New-API-style relay: the user-info and status
endpoints, a mode switch (POST /_mode with ok, 401, 404 or stall) and the
number of user-info requests (GET /_count)."""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

state = {"mode": "ok", "count": 0, "auth": ""}
lock = threading.Lock()
release = threading.Event()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        mode = self.rfile.read(n).decode()
        with lock:
            state["mode"] = mode
        if mode != "stall":
            release.set()
        self.answer(200, {"mode": mode})

    def do_GET(self):
        if self.path == "/_count":
            with lock:
                self.answer(200, {"count": state["count"], "auth": state["auth"]})
            return
        if self.path == "/api/v2/deck/user/info":
            with lock:
                state["count"] += 1
                state["auth"] = self.headers.get("Authorization", "")
                mode = state["mode"]
            if mode == "stall":
                release.clear()
                release.wait(60)
                mode = "ok"
            if mode == "401":
                self.answer(401, {"success": False, "message": "invalid token"})
            elif mode == "404":
                self.answer(404, {"message": "not found"})
            else:
                self.answer(200, {"success": True, "message": "", "data": {"remaining_quota": 6170000}})
            return
        if self.path == "/api/status":
            self.answer(200, {"success": True, "data": {"quota_display_type": "USD", "quota_per_unit": 500000}})
            return
        self.answer(404, {})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("http://127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
