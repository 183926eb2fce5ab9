#!/usr/bin/env python3
"""Loopback stand-in for the team hub's user API and the account platform's
billing routes.

The hub answers the user-info call only for the bearer token "ut-1" (else a
401 envelope with a message) and the identity overview for anyone; the
platform answers checkouts (a 400 with an object "error" for the plan "bad"),
the account and the wallet. Every request is logged as one JSON line
{method, path, query, authorization, idempotency, tenant, body} to the file
named by the first argument, the path and query exactly as sent.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        path, _, query = self.path.partition("?")
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with open(log_path, "a") as f:
            f.write(json.dumps({"method": self.command, "path": path, "query": query,
                                "authorization": self.headers.get("Authorization", ""),
                                "idempotency": self.headers.get("Idempotency-Key", ""),
                                "tenant": self.headers.get("X-Tenant-Slug", ""), "body": body}) + "\n")
        auth = self.headers.get("Authorization", "")
        if path == "/api/v2/deck/user/info":
            if auth != "Bearer ut-1":
                return self.answer(401, {"success": False, "message": "token revoked"})
            return self.answer(200, {"success": True, "data": {"quota": 1000, "used_quota": 250, "remaining_quota": 750,
                                                               "daily_quota": 100, "daily_used": 5, "username": "ana"}})
        if path == "/api/v2/user/identity-overview":
            return self.answer(200, {"account": {"id": 7, "kavra_id": "K7"}, "wallet": {"balance": 3},
                                     "subscription": None, "topup_url": "https://pay.example.test/top"})
        if path == "/api/v1/subscriptions/checkout":
            if json.loads(body or "{}").get("plan_id") == "bad":
                return self.answer(400, {"error": {"kind": "plan"}, "message": "plan retired"})
            return self.answer(200, {"order_no": "o1", "pay_url": "https://pay.example.test/o1"})
        if path == "/api/v1/account/me":
            return self.answer(200, {"account": {"id": 7, "kavra_id": "K7", "email": "ada@example.test"}})
        if path == "/api/v1/wallet":
            return self.answer(200, {"balance": 12.5, "frozen": 0})
        self.answer(404, {"error": "not found"})

    do_GET = handle_any
    do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"http://127.0.0.1:{server.server_port}", flush=True)
server.serve_forever()
