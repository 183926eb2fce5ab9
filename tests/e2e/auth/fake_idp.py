#!/usr/bin/env python3
"""Loopback stand-in for the identity platform, the account platform and the hub.

/authorize remembers the PKCE challenge and redirects the browser to the
redirect URI with a code and the state it was given; /token accepts the code
only with the verifier whose S256 digest is that challenge. The first
provision request answers 502, later ones 200. Every request is logged as one
line "METHOD PATH" to the file named by the first argument.
"""
import base64
import hashlib
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path = sys.argv[1]
challenges = {}
provisions = [0]


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def id_token():
    claims = {"sub": "sub-ada", "email": "ada@example.test", "name": "Ada"}
    return b64(b'{"alg":"none"}') + "." + b64(json.dumps(claims).encode()) + ".sig"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=None):
        data = json.dumps(body).encode() if not isinstance(body, bytes) else body
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self):
        with open(log_path, "a") as f:
            f.write(f"{self.command} {urllib.parse.urlsplit(self.path).path}\n")

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        base = f"http://127.0.0.1:{self.server.server_port}"
        if url.path == "/.well-known/openid-configuration":
            return self.answer(200, {"authorization_endpoint": base + "/authorize", "token_endpoint": base + "/token",
                                     "userinfo_endpoint": base + "/userinfo"})
        if url.path == "/authorize":
            if q.get("code_challenge_method") != "S256" or q.get("response_type") != "code":
                return self.answer(400, {"error": "invalid_request"})
            code = "code-" + str(len(challenges) + 1)
            challenges[code] = q["code_challenge"]
            target = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q["state"]})
            return self.answer(302, b"", {"Location": target})
        auth = self.headers.get("Authorization", "")
        if url.path == "/userinfo":
            if not auth.startswith("Bearer at-"):
                return self.answer(401, {"error": "invalid_token"})
            return self.answer(200, {"sub": "sub-ada", "name": "Ada", "email": "ada@example.test", "picture": ""})
        if url.path == "/api/v1/account/me":
            return self.answer(200, {"account": {"id": 7, "kavra_id": "K7", "email": "ada@example.test"}, "vip": {"level": 1}})
        if url.path == "/api/v1/wallet":
            return self.answer(200, {"balance": 12.5, "frozen": 0})
        if url.path == "/api/v1/entitlements/llm-api":
            return self.answer(200, {"entitlement_token": "ent-1", "entitlements": {"plan_code": "cc_pro"}})
        self.answer(404, {"error": "not found"})

    def do_POST(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        if url.path == "/token":
            form = dict(urllib.parse.parse_qsl(body))
            if form.get("grant_type") == "authorization_code":
                want = challenges.get(form.get("code", ""))
                got = b64(hashlib.sha256(form.get("code_verifier", "").encode()).digest())
                if want is None or got != want:
                    return self.answer(400, {"error": "invalid_grant", "error_description": "PKCE verification failed"})
            elif form.get("grant_type") != "refresh_token":
                return self.answer(400, {"error": "unsupported_grant_type"})
            return self.answer(200, {"access_token": "at-1", "token_type": "Bearer", "expires_in": 3600,
                                     "refresh_token": "rt-1", "id_token": id_token()})
        if url.path == "/api/v2/deck/provision":
            provisions[0] += 1
            if provisions[0] == 1:
                return self.answer(502, b"<html>bad gateway</html>")
            return self.answer(200, {"success": True, "data": {"user_id": 5, "token": "sk-gw-hosted-1", "base_url": "",
                                                               "plan_code": "cc_pro", "replayed": provisions[0] > 2}})
        if url.path == "/api/v2/deck/plan-grant":
            return self.answer(200, {"success": True, "data": {"granted": True, "amount": 500, "grant_key": "g1"}})
        self.answer(404, {"error": "not found"})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"http://127.0.0.1:{server.server_port}", flush=True)
server.serve_forever()
