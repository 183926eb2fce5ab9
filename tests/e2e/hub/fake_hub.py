#!/usr/bin/env python3
"""Loopback stand-in for a New-API hub's admin interface: channels, tokens and
users kept in memory, every answer in the hub's envelope
{"success", "message", "data"}.

Every request to /api/ is logged as one JSON line {method, path, query,
authorization, new_api_user, content_type, accept, body} to the file named by
the first argument, the path and raw query exactly as sent; a header that was
not sent is logged as null.

POST /__fake/mode (never logged) steers the answers of later requests, its
JSON body holding any of:
  "fail": "401" (a 401 with a message), "401-html" (a 401 page), "502" (an
          HTML 502 page), "false" (success false with a message), "false-bare"
          (success false, no message), "big" (a 64 MiB + 1 byte body),
          "" (answer normally)
  "unreadable_tokens", "unreadable_channels": ids whose single read fails
  "refused_names": names of channels and tokens whose creation is refused
  "quota_rows": the usage rows /api/data/ picks from (a row may carry
          "days_before_end": n instead of "created_at", placing it n days
          before the asked window's end, so a view of today always sees it)
  "audit_rows": how many audit events there are (ids 1..n, made on demand)
  "audit_details": {"<id>": text} details of single audit events
  "audit_repeat_cursor": the export answers every page with this next cursor
  "chain_broken": true makes the chain check report breaks
  "sync_nulls": true answers the sync run with "added" and "removed" null
  "empty_lists": true answers the governance, sync-job and export lists
          without data
  "status_codes": the HTTP statuses GET /api/status answers, one per request
          in order, the last one again once the list is used up (default [200])
  "pack_sha256": the digest text a team pack upload answers with instead of
          the SHA-256 of the bytes it received ("" for the real one)
  "pack_status": 400 refuses team pack uploads with that status
A published team pack is served to members at /api/v2/<slug>/deck/teampack,
its signature at the same address plus ".sig".
POST /__fake/reset puts the first records and normal answers back.
GET /__fake/state answers the stored channels, tokens, users, tenants,
mappings and team packs.
"""
import base64
import hashlib
import json
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from threading import Lock
from urllib.parse import parse_qs, unquote

log_path = sys.argv[1]
lock = Lock()
FIRST_MODE = {"fail": "", "unreadable_tokens": [], "unreadable_channels": [], "refused_names": [],
              "quota_rows": None, "audit_rows": 5, "audit_details": {}, "audit_repeat_cursor": 0,
              "chain_broken": False, "sync_nulls": False, "empty_lists": False, "status_codes": [200],
              "pack_sha256": "", "pack_status": 0}
mode = dict(FIRST_MODE)
next_id = {"channel": 100, "token": 100}


def channel(cid, name, status=1, tag=None, group="default", models="gpt-4o"):
    return {"id": cid, "name": name, "type": 1, "status": status, "group": group, "models": models,
            "weight": 0, "priority": 0, "base_url": "https://up.example.test", "balance": 1.5,
            "used_quota": 1000 * cid, "tag": tag, "remark": None, "created_time": 1700000000 + cid,
            "test_time": 0, "response_time": 0}


def token(tid, name, key):
    return {"id": tid, "user_id": 1, "key": key, "name": name, "status": 1, "used_quota": 10 * tid,
            "remain_quota": 5000, "unlimited_quota": False, "expired_time": -1,
            "created_time": 1700000100 + tid, "accessed_time": 1700000200 + tid, "model_limits": "",
            "group": "default", "model_limits_enabled": False, "allow_ips": None}


def user(uid, name, quota):
    return {"id": uid, "username": name, "display_name": name.title(), "role": 1, "status": 1,
            "email": name + "@example.test", "group": "default", "quota": quota, "used_quota": 0,
            "request_count": 0, "aff_code": "", "inviter_id": 0, "created_time": 1700000000, "remark": ""}


# Usage rows around one night in UTC+8: 2025-01-01 10:00 (no model), 23:30, 2025-01-02 00:30, and
# one on 2025-01-03 outside a window of the first two days.
QUOTA_ROWS = [
    {"model_name": "", "created_at": 1735696800, "token_used": 100, "count": 1, "quota": 50},
    {"model_name": "gpt-4o", "created_at": 1735745400, "token_used": 1200, "count": 3, "quota": 300},
    {"model_name": "claude-3", "created_at": 1735749000, "token_used": 800, "count": 2, "quota": 200},
    {"model_name": "gpt-4o", "created_at": 1735876800, "token_used": 10, "count": 1, "quota": 5},
]


def log_entry(lid, user_name, model, kind=2, channel=1):
    return {"id": lid, "user_id": 1, "username": user_name, "created_at": 1735700000 + lid, "type": kind,
            "content": "request %d" % lid, "model_name": model, "token_name": user_name + "-key",
            "quota": 10 * lid, "prompt_tokens": 100, "completion_tokens": 20 * lid, "use_time": lid,
            "is_stream": lid % 2 == 0, "channel": channel, "ip": "10.0.0.%d" % lid, "group": "default"}


LOGS = [log_entry(1, "root", "gpt-4o"), log_entry(2, "ana", "claude-3", channel=7),
        log_entry(3, "ana", "gpt-4o", kind=-1), log_entry(4, "root", "claude-3", kind=5)]

WALLET = {"source": "gantry", "balance": 120.5, "frozen": 10, "available": 110.5, "lifetime_topup": 500,
          "lifetime_spend": 379.5, "active_preauths": 1, "pending_orders": 2,
          "topup_url": "https://pay.example.test/topup"}
WALLET_TX = [{"id": i, "account_id": 9, "type": "topup" if i == 1 else "spend", "amount": 100.0 if i == 1 else -2.5 * i,
              "balance_after": 120.5 - i, "product_id": "", "reference_type": "order", "reference_id": "ord-%d" % i,
              "description": "entry %d" % i, "metadata": {"n": i} if i == 2 else None,
              "created_at": "2025-01-0%dT08:00:00Z" % i} for i in range(1, 4)]

SYNC_JOBS = [{"id": 1, "name": "free models", "target_channel_id": 7, "last_run_at": "2025-01-02T03:04:05Z",
              "last_error": "", "enabled": True}]

PRESETS = [{"id": "p-claude", "name": "Claude via the hub", "provider": "anthropic",
            "description": "Claude Code through the hub", "logo": "", "config": {"model": "claude-3"},
            "is_official": True},
           {"id": "p-gpt", "name": "GPT via the hub", "provider": "openai", "description": "", "logo": "",
            "config": None, "is_official": False}]

GOVERNANCE = {
    "channels": [{"channel_type": 1, "channel_name": "openai-main", "count": 120, "total_quota": 50000}],
    "latency": [{"model_name": "gpt-4o", "avg_ms": 820.5, "max_ms": 2400, "count": 120}],
    "efficiency": [{"model_name": "gpt-4o", "total_requests": 120, "total_quota": 50000, "total_tokens": 90000,
                    "avg_quota_per_request": 416.67, "avg_tokens_per_request": 750, "quota_per_token": 0.56}],
    "fingerprints": [{"token_id": 2, "total": 40, "unique_count": 30, "duplicate_rate": 0.25}],
}

channels, tokens, users = {}, {}, {}
tenants, mappings, packs = {}, {}, {}
pack_files = {}  # slug -> (archive bytes, signature text)
next_tenant = [2]


def audit_event(i):
    actions = ["channel.update", "token.create", "user.login"]
    return {"id": i, "tenant_id": "ten_1", "timestamp": 1735689600 + i, "actor_type": "user",
            "actor_id": 1 + i % 3, "action": actions[i % 3], "resource": actions[i % 3].split(".")[0],
            "resource_id": i, "details": mode["audit_details"].get(str(i), "change %d" % i),
            "ip": "10.0.0.1", "request_id": "req-%d" % i, "retention_until": 1767225600,
            "prev_hash": "h%d" % (i - 1), "row_hash": "h%d" % i}


def audit_matches(e, q):
    if q.get("action") and e["action"] != q["action"]:
        return False
    if q.get("resource") and e["resource"] != q["resource"]:
        return False
    if q.get("actor_id") and str(e["actor_id"]) != q["actor_id"]:
        return False
    if q.get("start_time") and e["timestamp"] < int(q["start_time"]):
        return False
    if q.get("end_time") and e["timestamp"] > int(q["end_time"]):
        return False
    return True


def filtered_events(q, after=0):
    # Made on demand: a hub of 250,000 rows costs nothing until asked.
    for i in range(after + 1, mode["audit_rows"] + 1):
        e = audit_event(i)
        if audit_matches(e, q):
            yield e


def seed():
    for store in (channels, tokens, users, tenants, mappings, packs, pack_files):
        store.clear()
    tenants.update({"ten_1": {"id": "ten_1", "slug": "acme", "name": "Acme", "status": 1, "plan_type": "pro",
                              "max_users": 50, "created_at": "2025-01-01T00:00:00Z"}})
    next_tenant[0] = 2
    mappings.update({m["id"]: m for m in [
        {"id": 1, "tenant_id": "ten_1", "kavra_user_id": 7, "zitadel_user_id": "zit-ana", "email": "ana@example.test",
         "display_name": "Ana", "preferred_username": "ana", "is_active": True,
         "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-02T00:00:00Z"},
        {"id": 2, "tenant_id": "ten_1", "kavra_user_id": 8, "zitadel_user_id": "zit-ben", "email": "ben@example.test",
         "display_name": "Ben", "preferred_username": "ben", "is_active": False,
         "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"}]})
    packs.update({"acme": {"version": "1.0.0", "sha256": "ab" * 32, "size": 42, "updated_at": 1735689600}})
    channels.update({c["id"]: c for c in [channel(1, "openai-main"), channel(3, "backup", status=2, tag="spare"),
                                          channel(7, "claude-pool", tag="prod")]})
    tokens.update({t["id"]: t for t in [token(1, "alice", "sk-alice0000000000000001"),
                                        token(2, "bob", "sk-bob00000000000000002"),
                                        token(3, "carol", "sk-carol000000000000003")]})
    users.update({u["id"]: u for u in [user(1, "root", 100000), user(7, "ana", 2000), user(8, "ben", 300)]})
    next_id.update({"channel": 100, "token": 100})


seed()

HTML_502 = b"<html><head><title>502 Bad Gateway</title></head><body>bad gateway</body></html>\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body go out in two writes; without this each answer waits for a delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def send(self, status, data, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def answer(self, status, body):
        self.send(status, json.dumps(body).encode())

    def ok(self, data=None, **extra):
        body = {"success": True, "message": "", "data": data}
        body.update(extra)
        self.answer(200, body)

    def refuse(self, message):
        self.answer(200, {"success": False, "message": message})

    def handle_any(self):
        path, _, query = self.path.partition("?")
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0)).decode()
        if path == "/__fake/mode":
            with lock:
                mode.update(json.loads(raw or "{}"))
            return self.ok()
        if path == "/__fake/reset":
            with lock:
                seed()
                mode.update(FIRST_MODE)
            return self.ok()
        if path == "/__fake/state":
            with lock:
                return self.ok({"channels": list(channels.values()), "tokens": list(tokens.values()),
                                "users": list(users.values()), "tenants": list(tenants.values()),
                                "mappings": list(mappings.values()), "packs": packs})
        with open(log_path, "a") as f:
            f.write(json.dumps({"method": self.command, "path": path, "query": query,
                                "authorization": self.headers.get("Authorization"),
                                "new_api_user": self.headers.get("New-Api-User"),
                                "content_type": self.headers.get("Content-Type"),
                                "accept": self.headers.get("Accept"), "body": raw}) + "\n")
        fail = mode["fail"]
        if fail == "401":
            return self.answer(401, {"success": False, "message": "access token invalid"})
        if fail == "401-html":
            return self.send(401, b"<html>denied</html>", "text/html")
        if fail == "502":
            return self.send(502, HTML_502, "text/html")
        if fail == "false":
            return self.refuse("hub is read-only")
        if fail == "false-bare":
            return self.answer(502, {"success": False})
        if fail == "big":
            return self.send(200, b" " * (64 * 1024 * 1024 + 1))
        q = {k: v[-1] for k, v in parse_qs(query, keep_blank_values=True).items()}
        body = json.loads(raw) if raw else {}
        with lock:
            return self.route(path, q, body)

    def page(self, items, q):
        p = int(q.get("p", "1") or 1)
        size = int(q.get("page_size", "10") or 10)
        if "status" in q:
            items = [i for i in items if str(i.get("status")) == q["status"]]
        start = (p - 1) * size
        self.ok({"items": items[start:start + size], "page": p, "page_size": size, "total": len(items)})

    def route(self, path, q, body):
        parts = path.strip("/").split("/")  # api, kind, ...
        if len(parts) < 2 or parts[0] != "api":
            return self.answer(404, {"success": False, "message": "no route " + path})
        kind, rest = parts[1], parts[2:]
        m = self.command
        if kind == "channel":
            return self.channel_route(m, rest, q, body)
        if kind == "token":
            return self.token_route(m, rest, q, body)
        if kind == "user":
            return self.user_route(m, rest, q, body)
        if kind == "log":
            return self.log_route(m, rest, q)
        if kind == "data" and rest == [] and m == "GET":
            return self.quota_data(q)
        if kind == "wallet":
            return self.wallet_route(rest, q)
        if kind == "openrouter-sync":
            return self.sync_route(m, rest)
        if kind == "v2":
            return self.v2_route(m, [unquote(p) for p in rest], q, body)
        if kind == "status" and rest == [] and m == "GET":
            return self.status_route()
        return self.answer(404, {"success": False, "message": "no route " + path})

    def status_route(self):
        codes = mode["status_codes"]
        code = codes.pop(0) if len(codes) > 1 else codes[0]
        if code == 200:
            return self.ok({"version": "fake-hub", "system_name": "Gantry"})
        return self.answer(code, {"success": False, "message": "hub is starting"})

    def log_route(self, m, rest, q):
        if rest == ["self", "stat"]:
            return self.ok([{"day": "2025-01-01", "quota": 350, "count": 4, "rpm": 0.5}])
        if rest not in ([], ["self"]):
            return self.answer(404, {"success": False, "message": "no log route"})
        rows = [e for e in LOGS if rest == [] or e["username"] == "root"]
        for key, field in (("username", "username"), ("token_name", "token_name"), ("model_name", "model_name"),
                           ("group", "group")):
            if q.get(key):
                rows = [e for e in rows if e[field] == q[key]]
        for key, field in (("type", "type"), ("channel", "channel")):
            if q.get(key):
                rows = [e for e in rows if str(e[field]) == q[key]]
        if q.get("start_timestamp"):
            rows = [e for e in rows if e["created_at"] >= int(q["start_timestamp"])]
        if q.get("end_timestamp"):
            rows = [e for e in rows if e["created_at"] <= int(q["end_timestamp"])]
        return self.page(rows, q)

    def quota_data(self, q):
        start, end = int(q.get("start_timestamp", "0")), int(q.get("end_timestamp", "0"))
        rows = []
        for r in (QUOTA_ROWS if mode["quota_rows"] is None else mode["quota_rows"]):
            r = dict(r)
            if "days_before_end" in r:
                r["created_at"] = end - 86400 * r.pop("days_before_end")
            if start <= r["created_at"] <= end:
                rows.append(r)
        return self.ok(rows)

    def wallet_route(self, rest, q):
        if rest == ["info"]:
            return self.ok(WALLET)
        if rest == ["transactions"]:
            p, size = int(q.get("p", "1") or 1), int(q.get("page_size", "10") or 10)
            items = WALLET_TX[(p - 1) * size:p * size]
            return self.ok({"items": items, "total": len(WALLET_TX), "page": p, "page_size": size})
        return self.answer(404, {"success": False, "message": "no wallet route"})

    def sync_route(self, m, rest):
        if rest == ["last-status"]:
            return self.ok(None if mode["empty_lists"] else SYNC_JOBS)
        if rest == ["run-all"] and m == "POST":
            nulls = mode["sync_nulls"]
            return self.ok({"fetched_total": 320, "free_total": 41, "managed_new_count": 2,
                            "added": None if nulls else ["m-free-a", "m-free-b"],
                            "removed": None if nulls else ["m-old"], "circuit_breaker_on": False,
                            "skipped": False, "skip_reason": ""})
        return self.answer(404, {"success": False, "message": "no sync route"})

    def v2_route(self, m, rest, q, body):
        if rest == ["deck", "presets"]:
            return self.ok(PRESETS)
        if len(rest) == 3 and rest[1] == "deck" and rest[2] in ("teampack", "teampack.sig") and m == "GET":
            served = pack_files.get(rest[0])
            if not served:
                return self.answer(404, {"success": False, "message": "no team pack"})
            if rest[2] == "teampack":
                return self.send(200, served[0], "application/gzip")
            return self.send(200, served[1].encode(), "text/plain")
        if len(rest) == 4 and rest[1:] == ["deck", "teampack", "meta"]:
            pack = packs.get(rest[0])
            return self.ok(pack) if pack else self.answer(404, {"success": False, "message": "no team pack"})
        if rest[:1] != ["admin"]:
            return self.answer(404, {"success": False, "message": "no v2 route"})
        rest = rest[1:]
        if rest[:1] == ["tenants"]:
            return self.tenant_route(m, rest[1:], body)
        if rest[:1] == ["mappings"]:
            if rest == ["mappings"]:
                return self.ok({"mappings": list(mappings.values()), "total": len(mappings)})
            mid = int(rest[1])
            if m == "DELETE":
                return self.ok() if mappings.pop(mid, None) else self.refuse("mapping not found")
            return self.ok({"mapping": mappings[mid]}) if mid in mappings else self.refuse("mapping not found")
        if len(rest) == 2 and rest[0] == "governance" and rest[1] in GOVERNANCE:
            return self.ok(None if mode["empty_lists"] else GOVERNANCE[rest[1]])
        if rest[:1] == ["audit"]:
            return self.audit_route(rest[1:], q)
        return self.answer(404, {"success": False, "message": "no admin route"})

    def tenant_route(self, m, rest, body):
        if rest == [] and m == "GET":
            return self.ok({"tenants": list(tenants.values()), "total": len(tenants)})
        if rest == [] and m == "POST":
            tid = "ten_%d" % next_tenant[0]
            next_tenant[0] += 1
            tenants[tid] = {"id": tid, "slug": body.get("slug"), "name": body.get("name"), "status": 1,
                            "plan_type": "free", "max_users": 5, "created_at": "2025-02-01T00:00:00Z"}
            return self.ok(tenants[tid])
        if len(rest) == 2 and rest[1] == "deck-teampack":
            if m == "DELETE":
                packs.pop(rest[0], None)
                pack_files.pop(rest[0], None)
                return self.ok()
            if mode["pack_status"]:
                return self.answer(mode["pack_status"], {"success": False, "message": "version already published"})
            blob = base64.b64decode(body.get("blob_base64", ""))
            pack_files[rest[0]] = (blob, body.get("sig_hex", ""))
            packs[rest[0]] = {"version": body.get("version"),
                              "sha256": mode["pack_sha256"] or hashlib.sha256(blob).hexdigest(),
                              "size": len(blob), "updated_at": 1735776000}
            return self.ok(packs[rest[0]])
        t = tenants.get(rest[0]) if rest else None
        if not t:
            return self.refuse("tenant not found")
        if len(rest) == 1:
            return self.ok(t)
        if rest[1] in ("enable", "disable", "suspend"):
            t["status"] = {"enable": 1, "disable": 2, "suspend": 3}[rest[1]]
            return self.ok()
        if rest[1] == "stats":
            return self.ok({"users": 3, "requests": 120})
        return self.answer(404, {"success": False, "message": "no tenant route"})

    def audit_route(self, rest, q):
        if rest == ["events"]:
            p, per = int(q.get("page", "1") or 1), int(q.get("per_page", "20") or 20)
            events = list(filtered_events(q))
            return self.ok({"events": events[(p - 1) * per:p * per], "total": len(events)})
        if rest == ["export"]:
            if q.get("format") != "json":
                return self.answer(400, {"success": False, "message": "format must be json"})
            limit = int(q.get("limit", "100") or 100)
            got, more = [], False
            for e in filtered_events(q, int(q.get("cursor", "0") or 0)):
                if len(got) == limit:
                    more = True
                    break
                got.append(e)
            cursor = mode["audit_repeat_cursor"] or (got[-1]["id"] if more else 0)
            return self.ok({"events": None if mode["empty_lists"] else got, "next_cursor": cursor})
        if rest == ["chain-verify"]:
            broken = mode["chain_broken"]
            n = min(mode["audit_rows"], int(q.get("limit", "0") or mode["audit_rows"]))
            brk = {"id": 3, "expected": "h3", "actual": "tampered"}
            return self.ok({"checked": n, "legacy_rows": 0, "hash_breaks": 1 if broken else 0,
                            "first_break": brk if broken else None, "link_breaks": 1 if broken else 0,
                            "first_link_break": {"id": 4, "expected": "h3", "actual": "tampered"} if broken else None,
                            "link_checks_skipped": False, "next_cursor": 0})
        return self.answer(404, {"success": False, "message": "no audit route"})

    def channel_route(self, m, rest, q, body):
        if rest == [] and m == "GET":
            return self.page(sorted(channels.values(), key=lambda c: c["id"]), q)
        if rest == [] and m == "POST":
            ch = dict(body.get("channel") or {})
            if ch.get("name") in mode["refused_names"]:
                return self.refuse("channel name taken")
            ch["id"] = next_id["channel"]
            next_id["channel"] += 1
            ch.setdefault("created_time", int(time.time()))
            channels[ch["id"]] = ch
            return self.ok()
        if rest == [] and m == "PUT":
            cid = body.get("id")
            if cid not in channels:
                return self.refuse("channel not found")
            channels[cid].update(body)
            return self.ok()
        if rest == ["search"]:
            kw = q.get("keyword", "")
            return self.ok([c for c in channels.values() if kw in c["name"]])
        if rest == ["batch"]:
            for i in body.get("ids", []):
                channels.pop(i, None)
            return self.ok(len(body.get("ids", [])))
        if rest == ["batch", "tag"]:
            for i in body.get("ids", []):
                if i in channels:
                    channels[i]["tag"] = body.get("tag")
            return self.ok()
        if rest in (["tag", "enabled"], ["tag", "disabled"]):
            for c in channels.values():
                if c.get("tag") == body.get("tag"):
                    c["status"] = 1 if rest[1] == "enabled" else 2
            return self.ok()
        if rest == ["tag"] and m == "PUT":
            for c in channels.values():
                if c.get("tag") == body.get("tag"):
                    c["tag"] = body.get("new_tag")
            return self.ok()
        if rest == ["fix"]:
            return self.ok({"success": 3, "fails": 0})
        if len(rest) == 2 and rest[0] == "test":
            cid = int(rest[1])
            if cid not in channels:
                return self.refuse("channel not found")
            channels[cid]["response_time"] = 1500
            return self.answer(200, {"success": True, "message": "", "time": 1.5})
        if len(rest) == 2 and rest[0] == "copy":
            src = channels.get(int(rest[1]))
            if not src:
                return self.refuse("channel not found")
            ch = dict(src, id=next_id["channel"], name=src["name"] + "_copy")
            next_id["channel"] += 1
            channels[ch["id"]] = ch
            return self.ok({"id": ch["id"]})
        if len(rest) == 2 and rest[0] == "fetch_models":
            return self.ok(["gpt-4o", "gpt-4o-mini"])
        if len(rest) == 1 and rest[0].isdigit():
            cid = int(rest[0])
            if m == "DELETE":
                channels.pop(cid, None)
                return self.ok()
            if cid in mode["unreadable_channels"] or cid not in channels:
                return self.refuse("channel not found")
            return self.ok(channels[cid])
        return self.answer(404, {"success": False, "message": "no channel route"})

    def token_route(self, m, rest, q, body):
        if rest == [] and m == "GET":
            return self.page(sorted(tokens.values(), key=lambda t: t["id"]), q)
        if rest == [] and m == "POST":
            t = dict(body)
            if t.get("name") in mode["refused_names"]:
                return self.refuse("token name taken")
            t["id"] = next_id["token"]
            next_id["token"] += 1
            t["key"] = "sk-new%018d" % t["id"]
            tokens[t["id"]] = t
            return self.ok()
        if rest == [] and m == "PUT":
            tid = body.get("id")
            if tid not in tokens:
                return self.refuse("token not found")
            if q.get("status_only") == "true":
                tokens[tid]["status"] = body.get("status")
            else:
                tokens[tid].update(body)
            return self.ok()
        if rest == ["search"]:
            kw = q.get("keyword", "")
            return self.ok([t for t in tokens.values() if kw in t["name"]])
        if rest == ["batch"]:
            for i in body.get("ids", []):
                tokens.pop(i, None)
            return self.ok(len(body.get("ids", [])))
        if len(rest) == 2 and rest[1] == "key" and m == "POST":
            t = tokens.get(int(rest[0]))
            return self.ok({"key": t["key"]}) if t else self.refuse("token not found")
        if len(rest) == 1 and rest[0].isdigit():
            tid = int(rest[0])
            if m == "DELETE":
                tokens.pop(tid, None)
                return self.ok()
            if tid in mode["unreadable_tokens"]:
                return self.refuse("token not found")
            return self.ok(tokens.get(tid))
        return self.answer(404, {"success": False, "message": "no token route"})

    def user_route(self, m, rest, q, body):
        if rest == [] and m == "GET":
            return self.page(sorted(users.values(), key=lambda u: u["id"]), q)
        if rest == [] and m == "PUT":
            uid = body.get("id")
            if uid not in users:
                return self.refuse("user not found")
            users[uid].update(body)
            return self.ok()
        if rest == ["search"]:
            kw = q.get("keyword", "")
            return self.ok([u for u in users.values() if kw in u["username"]])
        if rest == ["self"]:
            return self.ok(users[1])
        if rest == ["manage"]:
            u = users.get(body.get("id"))
            if not u:
                return self.refuse("user not found")
            v = body.get("value", 0)
            u["quota"] = {"add": u["quota"] + v, "subtract": u["quota"] - v}.get(body.get("mode"), v)
            return self.ok()
        if len(rest) == 1 and rest[0].isdigit():
            u = users.get(int(rest[0]))
            return self.ok(u) if u else self.refuse("user not found")
        return self.answer(404, {"success": False, "message": "no user route"})

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"http://127.0.0.1:{server.server_port}", flush=True)
server.serve_forever()
