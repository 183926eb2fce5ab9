#!/usr/bin/env python3
"""Checks the Recallo test server against the contract the memory tests rely on:
its launch arguments and key, the port file, the /health proof, the key on
every API request, the personal-memory operations, /mcp and the switches."""
import hashlib
import hmac
import json
import os
import secrets
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recallo_server.py")
CONFIG = """# Generated for a test.

[memory.personal]
enabled = true
mcp_user_id = "u-0123456789abcdef0123456789abcdef"

[mcp]
allowed_tools = ["conversation_search", "memory_view"]
"""


def launch_args(d):
    return ["serve", "--config", os.path.join(d, "recallo.toml"), "--port", "0", "--port-file",
            os.path.join(d, "port"), "--cors-origins", "none", "--bind", "127.0.0.1"]


class Server:
    def __init__(self, d, key, env=None):
        self.dir, self.key = d, key
        self.proc = subprocess.Popen([sys.executable, SERVER] + launch_args(d), cwd=d,
                                     env={"PATH": os.environ["PATH"], "RECALLO_API_KEY": key, **(env or {})},
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("recallo test server listening on 127.0.0.1:"):
            raise AssertionError(f"no address line: {line!r} {self.proc.stderr.read()}")
        self.port = int(line.rsplit(":", 1)[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(30)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def call(self, method, path, body=None, headers=None, auth=True, raw=False):
        h = dict(headers or {})
        if auth:
            h["Authorization"] = "Bearer " + self.key
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=30) as res:
                status, ctype, text = res.status, res.headers.get("Content-Type", ""), res.read().decode()
        except urllib.error.HTTPError as e:
            status, ctype, text = e.code, e.headers.get("Content-Type", ""), e.read().decode()
        if raw:
            return status, ctype, text
        return status, (json.loads(text) if text else None)


def proof(key, nonce):
    return hmac.new(key.encode(), b"recallo-health/v1\x00" + nonce.encode(), hashlib.sha256).hexdigest()


class LaunchTest(unittest.TestCase):
    def test_refused_launches(self):
        with tempfile.TemporaryDirectory() as d:
            key = secrets.token_hex(32)
            args = launch_args(d)
            cases = [
                (args[:-1], key, "want 11 arguments"),
                (args[:3] + ["--port", "8080"] + args[5:], key, "argument 5"),
                (args[:9] + ["--bind", "0.0.0.0"], key, "argument 11"),
                (args, key.upper(), "RECALLO_API_KEY"),
                (args, "", "RECALLO_API_KEY"),
            ]
            for argv, k, why in cases:
                run = subprocess.run([sys.executable, SERVER] + argv, env={"PATH": os.environ["PATH"], "RECALLO_API_KEY": k},
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 2, argv)
                self.assertIn(why, run.stderr)
                self.assertFalse(os.path.exists(os.path.join(d, "port")))


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        with open(os.path.join(self.tmp.name, "recallo.toml"), "w") as f:
            f.write(CONFIG)
        self.key = secrets.token_hex(32)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        self.tmp.cleanup()

    def start(self, env=None):
        s = Server(self.tmp.name, self.key, env)
        self.servers.append(s)
        return s

    def test_port_file_health_proof_and_key(self):
        s = self.start()
        with open(os.path.join(self.tmp.name, "port")) as f:
            self.assertEqual(f.read(), f"{s.port}\n")
        nonce = secrets.token_hex(16)
        self.assertEqual(s.call("GET", "/health?nonce=" + nonce, auth=False),
                         (200, {"status": "ok", "proof": proof(self.key, nonce)}))
        self.assertEqual(s.call("GET", "/api/v1/status")[1], {"engine_version": "0.0.0-test"})
        self.assertEqual(s.call("GET", "/api/v1/status", auth=False)[0], 401)
        self.assertEqual(s.call("GET", "/api/v1/status", headers={"Authorization": "Bearer " + "0" * 64}, auth=False)[0], 401)
        self.assertEqual(s.call("GET", "/api/v1/personal/status")[1]["error"]["reason"], "invalid_request")
        self.assertEqual(s.call("GET", "/api/v1/status", headers={"Origin": "http://evil.test"})[0], 403)
        s.call("POST", "/__test/switches", {"wrong_proof": True})
        other = s.call("GET", "/health?nonce=" + nonce, auth=False)[1]["proof"]
        self.assertNotEqual(other, proof(self.key, nonce))
        s.call("POST", "/__test/switches", {"personal_status_404": True})
        status, body = s.call("GET", "/api/v1/personal/status?user_id=local")
        self.assertEqual(status, 404)
        self.assertEqual(body["error"]["reason"], "not_found")
        logged = s.call("GET", "/__test/requests", auth=False)[1]["requests"]
        self.assertEqual(logged[0]["path"], "/health")
        self.assertEqual(logged[0]["query"], "nonce=" + nonce)
        self.assertNotIn("authorization", logged[0]["headers"])
        self.assertEqual(logged[1]["headers"]["authorization"], "Bearer " + self.key)
        start = s.call("GET", "/__test/state", auth=False)[1]["start"]
        self.assertEqual(start["argv"], launch_args(self.tmp.name))
        self.assertEqual(os.path.realpath(start["cwd"]), os.path.realpath(self.tmp.name))
        self.assertEqual(start["environ"]["RECALLO_API_KEY"], self.key)
        self.assertEqual(start["environ"]["PATH"], os.environ["PATH"])

    def test_start_switches(self):
        s = self.start({"RECALLO_TEST_NO_PORT_FILE": "1", "RECALLO_TEST_PERSONAL_STATUS_404": "1",
                        "RECALLO_TEST_EXIT_AFTER": "0.5", "RECALLO_TEST_EXIT_CODE": "3"})
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "port")))
        self.assertEqual(s.proc.wait(30), 3)

    def test_conversations(self):
        s = self.start()
        up = lambda cid, msgs, uid="local": s.call(
            "POST", f"/api/v1/personal/conversations/{cid}/messages?user_id={uid}",
            {"source": "claude", "project": "/w/app", "title": "Build", "messages": msgs})
        m1 = {"id": "m1", "role": "user", "ts": "2024-05-01T08:00:00Z", "text": "Use bun for the frontend"}
        m2 = {"id": "m2", "role": "assistant", "ts": "2024-05-01T09:00:00.5Z", "text": "Done"}
        self.assertEqual(up("c%2F1", [m1, m2]), (200, {"conversation_id": "c/1", "accepted": 2, "duplicates": 0,
                                                         "message_count": 2}))
        self.assertEqual(up("c%2F1", [m2])[1]["duplicates"], 1)
        up("c2", [{"id": "x", "role": "user", "ts": "2024-06-01T00:00:00Z", "text": "other"}])
        up("c3", [m1], uid="someone-else")
        rows = s.call("GET", "/api/v1/personal/conversations?user_id=local")[1]["conversations"]
        self.assertEqual([r["conversation_id"] for r in rows], ["c2", "c/1"])
        self.assertEqual(rows[1]["last_at"], "2024-05-01T09:00:00.5Z")
        older = s.call("GET", "/api/v1/personal/conversations?user_id=local&before=2024-05-15T00:00:00Z&limit=5")
        self.assertEqual([r["conversation_id"] for r in older[1]["conversations"]], ["c/1"])
        found = s.call("GET", "/api/v1/personal/conversations/search?user_id=local&q=BUN")[1]["results"]
        self.assertEqual([(r["conversation_id"], [x["message_id"] for x in r["snippets"]]) for r in found], [("c/1", ["m1"])])
        self.assertEqual(s.call("DELETE", "/api/v1/personal/conversations/c%2F1?user_id=local")[1]["erased_rows"], 2)
        status, body = up("c%2F1", [m1])
        self.assertEqual((status, body["error"]["reason"]), (410, "conversation_deleted"))
        s.call("POST", "/__test/switches", {"sync_disabled": True})
        self.assertEqual(up("c9", [m1])[1]["error"]["reason"], "sync_disabled")
        s.call("POST", "/__test/switches", {"sync_disabled": False, "max_message_chars": 10})
        status, body = up("c9", [m2, m1])
        self.assertEqual((status, body["error"]["reason"]), (413, "payload_too_large"))
        self.assertEqual(up("c9", [m2])[0], 200)

    def test_items_instructions_context_export(self):
        s = self.start()
        q = "?user_id=local"
        _, item = s.call("POST", "/api/v1/personal/items" + q, {"section": "preferences", "name": "pm",
                                                                 "description": "", "body": "bun over npm"})
        self.assertEqual((item["version"], item["origin"], item["scope"]), (1, "user", "global"))
        conflict = s.call("PATCH", f"/api/v1/personal/items/{item['id']}{q}", {"version": 7, "body": "x"})
        self.assertEqual((conflict[0], conflict[1]["error"]["reason"]), (409, "version_conflict"))
        _, patched = s.call("PATCH", f"/api/v1/personal/items/{item['id']}{q}", {"version": 1, "body": "bun always"})
        self.assertEqual((patched["version"], patched["body"]), (2, "bun always"))
        _, made = s.call("POST", "/api/v1/personal/instructions" + q, {"text": "记住 tabs in Makefiles", "project": None})
        self.assertEqual(made["instruction"]["kind"], "remember")
        self.assertEqual([i["body"] for i in made["items_created"]], ["tabs in Makefiles"])
        _, forget = s.call("POST", "/api/v1/personal/instructions" + q, {"text": "Forget bun", "project": None})
        self.assertEqual((forget["instruction"]["kind"], [i["id"] for i in forget["matches"]]), ("forget", [item["id"]]))
        _, ctx = s.call("GET", "/api/v1/personal/context" + q + "&budget_chars=20&lang=en")
        self.assertEqual((len(ctx["text"]), ctx["truncated"], ctx["items"]), (20, True, 2))
        self.assertEqual(ctx["digest"], hashlib.sha256(ctx["text"].encode()).hexdigest())
        status, ctype, text = s.call("GET", "/api/v1/personal/export" + q + "&format=markdown", raw=True)
        self.assertTrue(ctype.startswith("text/markdown"))
        self.assertIn("- [preferences] pm: bun always", text)
        self.assertEqual(len(s.call("GET", "/api/v1/personal/export" + q + "&format=json")[1]["items"]), 2)
        _, st = s.call("PUT", "/api/v1/personal/settings" + q, {"model": "m1", "generate": False})
        self.assertEqual((st["model"], st["generate"]), ("m1", False))
        self.assertIsNone(s.call("PUT", "/api/v1/personal/settings" + q, {"model": None})[1]["model"])
        self.assertEqual(s.call("POST", "/api/v1/personal/reset" + q, {})[1]["items_removed"], 2)
        self.assertEqual(s.call("GET", "/api/v1/personal/items" + q)[1], {"items": []})

    def test_mcp(self):
        s = self.start()
        uid = "u-0123456789abcdef0123456789abcdef"
        s.call("POST", f"/api/v1/personal/items?user_id={uid}", {"section": "notes", "name": "n", "description": "",
                                                                  "body": "remembered"})
        rpc = lambda msg: s.call("POST", "/mcp", msg, raw=True)
        status, _, text = rpc({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
        self.assertEqual([t["name"] for t in json.loads(text)["result"]["tools"]], ["conversation_search", "memory_view"])
        _, _, text = rpc({"jsonrpc": "2.0", "id": "v", "method": "tools/call", "params": {"name": "memory_view"}})
        self.assertIn("remembered", json.loads(text)["result"]["content"][0]["text"])
        self.assertIn("error", json.loads(rpc({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                               "params": {"name": "recent_chats"}})[2]))
        self.assertEqual(rpc({"jsonrpc": "2.0", "method": "notifications/initialized"})[0], 202)
        self.assertEqual(s.call("POST", "/mcp", {"jsonrpc": "2.0", "id": 1, "method": "ping"}, auth=False, raw=True)[0], 401)
        s.call("POST", "/__test/switches", {"mcp_sse": True})
        status, ctype, text = rpc({"jsonrpc": "2.0", "id": 3, "method": "ping"})
        self.assertEqual((status, ctype), (200, "text/event-stream"))
        events = [json.loads(block.split("data: ", 1)[1]) for block in text.split("\n\n") if block]
        self.assertEqual([e.get("method") or e.get("id") for e in events], ["notifications/message", 3])


if __name__ == "__main__":
    unittest.main()
