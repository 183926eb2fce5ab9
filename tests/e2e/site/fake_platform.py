#!/usr/bin/env python3
"""Loopback stand-in for the maker's account platform (site enrolment, hub
binding, fleet link; the signed-in account's referral record, account and
referrer binding), its fleet service (the snapshot endpoint) and a hub's
billing API (the account's aff code and affiliate figures for the token
"ut-1").

The enrolment answers the site id "site_e2e" with the role asked for; the
fleet link answers the deployment "dep_e2e", the agent credential
"agent-cred-1" and this server as the fleet address. The platform's account
calls need a bearer token starting "at-" (the fake identity platform's);
the referrer binding refuses an empty code with 400 (the binding is open).
POST /_control/hub-down and /_control/hub-up make the hub answer 503 or not.
Every other request is logged as one JSON line {method, path, authorization,
body} to the file named by the first argument.
"""
import json
import sys
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path = sys.argv[1]
state = {"hub_down": False}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        path = self.path.partition("?")[0]
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0)).decode()
        if path.startswith("/_control/"):
            state["hub_down"] = path == "/_control/hub-down"
            return self.answer(200, {})
        auth = self.headers.get("Authorization", "")
        with open(log_path, "a") as f:
            f.write(json.dumps({"method": self.command, "path": path, "authorization": auth, "body": body}) + "\n")
        me = f"http://127.0.0.1:{self.server.server_port}"
        if self.command == "HEAD":
            return self.answer(200)
        if path == "/api/v1/sites/enroll":
            req = json.loads(body or "{}")
            return self.answer(200, {"site_id": "site_e2e", "role": req.get("role", ""), "product_id": "deck"})
        if path.startswith("/api/v1/sites/") and path.endswith("/fleet-link"):
            return self.answer(200, {"fleet_deployment_id": "dep_e2e", "agent_credential": "agent-cred-1",
                                     "fleet_base_url": me})
        if path.startswith("/api/v1/sites/") and self.command == "PATCH":
            return self.answer(200, {})
        if path == "/api/v1/agent/snapshot":
            return self.answer(200, {})
        if path.startswith("/api/v2/"):
            if state["hub_down"]:
                return self.answer(503, {"success": False, "message": "maintenance"})
            if auth != "Bearer ut-1":
                return self.answer(401, {"success": False, "message": "token revoked"})
            if path == "/api/v2/deck/user/info":
                return self.answer(200, {"success": True, "data": {"username": "ana", "aff_code": "HUB7"}})
            if path == "/api/v2/user/aff":
                return self.answer(200, {"success": True, "data": {"total_referrals": 4, "total_earned": 12.5,
                                                                   "pending_earned": 1.5}})
        if path.startswith("/api/v1/account/"):
            if not auth.startswith("Bearer at-"):
                return self.answer(401, {"error": "unauthorized", "message": "sign in"})
            if path == "/api/v1/account/me":
                created = (datetime.now(timezone.utc) - timedelta(days=2, hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
                return self.answer(200, {"account": {"id": 7, "kavra_id": "K7", "email": "ada@example.test",
                                                     "created_at": created, "referrer_id": None}})
            if path == "/api/v1/account/me/referral":
                return self.answer(200, {"aff_code": "PLAT9", "stats": {"total_referrals": 9,
                                                                        "total_rewarded_qx": 88.5}})
            if path == "/api/v1/account/me/referrer":
                code = json.loads(body or "{}").get("aff_code", "")
                if not code:
                    return self.answer(400, {"error": "invalid_request", "message": "aff_code required"})
                return self.answer(200, {})
        self.answer(404, {"error": "not found"})

    do_GET = handle_any
    do_POST = handle_any
    do_PATCH = handle_any
    do_HEAD = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"http://127.0.0.1:{server.server_port}", flush=True)
server.serve_forever()
