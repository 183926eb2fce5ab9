#!/usr/bin/env python3
"""Loopback stand-in for the Recallo memory server, for the memory tests.

Started the way the desktop program starts the real server, with exactly these
eleven arguments (anything else exits 2 with the reason on standard error):

  serve --config <recallo.toml> --port 0 --port-file <port file>
        --cors-origins none --bind 127.0.0.1

RECALLO_API_KEY (64 lower-case hex digits, else exit 2) is the key every
/api/ and /mcp request must carry as "Authorization: Bearer <key>" (401
otherwise). The server listens on a free port of 127.0.0.1, writes the port
and a line feed into the port file, and prints one line "recallo test server
listening on 127.0.0.1:<port>" on standard output. A request with an Origin
header is refused with 403 (no cross-origin browser requests).

Routes:
  GET /health?nonce=<n>    {"status":"ok","proof":hex HMAC-SHA256 keyed with the
                           key over "recallo-health/v1", a zero byte and n};
                           no Authorization needed
  GET /api/v1/status       {"engine_version": RECALLO_TEST_ENGINE_VERSION or
                           "0.0.0-test"}
  /api/v1/personal/...     the personal-memory operations (conversations,
                           search, items, instructions, settings, status,
                           synthesize, context, import, export, reset), kept in
                           memory per user_id (a query parameter every request
                           must carry, else 400 "invalid_request"); errors in
                           the envelope {"error":{"reason","message"}}; a
                           deleted conversation's uploads answer 410
                           "conversation_deleted", an item update with another
                           version 409 "version_conflict"
  POST /mcp                JSON-RPC: initialize, ping, tools/list (the three
                           read-only tools of the configuration's
                           [mcp].allowed_tools) and tools/call of
                           conversation_search, recent_chats and memory_view
                           for the configuration's [memory.personal]
                           mcp_user_id (else "local"); a notification is
                           answered 202 with no body. Answers are JSON, or
                           server-sent events when mcp_sse is on: a
                           notifications/message event, then the answer.

Switches, from the environment at start and changed later by POST
/__test/switches with a JSON object of the same names in lower case without
the prefix:
  RECALLO_TEST_PERSONAL_STATUS_404=1  /api/v1/personal/status answers 404
  RECALLO_TEST_WRONG_PROOF=1          /health proves another key
  RECALLO_TEST_MCP_SSE=1              /mcp answers as server-sent events
  RECALLO_TEST_SLOW_MS=<ms>           every answer waits that long first
  RECALLO_TEST_SYNC_DISABLED=1        message uploads answer 409 "sync_disabled"
  RECALLO_TEST_MAX_MESSAGE_CHARS=<n>  an upload holding a longer message text
                                      answers 413 "payload_too_large"
  RECALLO_TEST_NO_PORT_FILE=1         no port file is written (start only)
  RECALLO_TEST_EXIT_AFTER=<seconds>   the process exits after that time with
                                      RECALLO_TEST_EXIT_CODE (default 1)
  RECALLO_TEST_REQUEST_LOG=<file>     each request also appended there

Every request but /__test/ is logged as {"method", "path", "query" (the raw
query text), "headers" (names in lower case), "body"}; GET /__test/requests
answers {"requests": [...]}, GET /__test/state the stored memory, the parsed
configuration, the start's arguments and environment flags, and under "start"
the argv, working folder and whole environment it was started with.
"""
import hashlib
import hmac
import json
import os
import re
import sys
import threading
import time
import tomllib
import uuid
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

HEALTH_LABEL = b"recallo-health/v1"
READ_ONLY_TOOLS = ["conversation_search", "recent_chats", "memory_view"]
FORGET_WORDS = ("忘掉", "忘记", "别记", "forget")
REMEMBER_WORDS = ("请记住", "记住", "remember")


def fail_start(why):
    print(f"recallo test server: {why}", file=sys.stderr, flush=True)
    sys.exit(2)


def parse_args(argv):
    fixed = {0: "serve", 1: "--config", 3: "--port", 4: "0", 5: "--port-file", 7: "--cors-origins",
             8: "none", 9: "--bind", 10: "127.0.0.1"}
    if len(argv) != 11:
        fail_start(f"want 11 arguments, got {len(argv)}: {argv}")
    for at, want in fixed.items():
        if argv[at] != want:
            fail_start(f"argument {at + 1} is {argv[at]!r}, want {want!r}")
    return {"config": argv[2], "port_file": argv[6]}


def flag(name):
    return os.environ.get(name, "") not in ("", "0")


def now():
    return datetime.now(timezone.utc)


def rfc3339(t):
    if t is None:
        return None
    text = t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond:
        text += ("." + f"{t.microsecond:06d}").rstrip("0")
    return text + "Z"


def parse_time(text):
    try:
        return datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (TypeError, ValueError, AttributeError):
        return None


class Failure(Exception):
    def __init__(self, status, reason, message):
        super().__init__(message)
        self.status, self.reason, self.message = status, reason, message


class User:
    """One user's memory."""

    def __init__(self):
        self.conversations = {}  # id -> {"source","project","title","messages":[...]}
        self.tombstones = set()
        self.items = {}
        self.instructions = {}
        self.settings = {"search_chats": True, "generate": True, "include_sensitive": False, "model": None,
                         "updated_at": None}
        self.runs = []


class Memory:
    def __init__(self):
        self.lock = threading.Lock()
        self.users = {}

    def user(self, uid):
        return self.users.setdefault(uid, User())


def conversation_record(cid, c):
    times = [m["ts"] for m in c["messages"] if m.get("ts")]
    first = min(times) if times else None
    last = max(times) if times else None
    return {"conversation_id": cid, "source": c["source"], "project": c["project"], "title": c["title"] or "",
            "first_at": rfc3339(first), "last_at": rfc3339(last), "message_count": len(c["messages"])}


def item_record(item):
    return {k: item[k] for k in ("id", "scope", "project", "section", "name", "description", "body", "origin",
                                 "locked", "sensitive", "evidence", "version")} | {
        "created_at": rfc3339(item["created_at"]), "updated_at": rfc3339(item["updated_at"])}


def new_item(section, name, description, body, scope, project, origin):
    t = now()
    return {"id": "item-" + uuid.uuid4().hex[:12], "scope": scope or ("project" if project else "global"),
            "project": project, "section": section, "name": name, "description": description, "body": body,
            "origin": origin, "locked": False, "sensitive": [], "evidence": [], "version": 1,
            "created_at": t, "updated_at": t}


def render_context(user, project, budget, lang):
    items = [i for i in user.items.values() if i["project"] in (None, "") or i["project"] == project]
    items.sort(key=lambda i: (i["project"] or "", i["section"], i["name"]))
    heading = "# Personal memory" if lang != "zh" else "# 个人记忆"
    lines = [heading] + [f"- [{i['section']}] {i['name']}: {i['body']}" for i in items]
    text = "\n".join(lines) if items else ""
    truncated = False
    if budget and len(text) > budget:
        text, truncated = text[:budget], True
    return {"text": text, "items": len(items), "truncated": truncated,
            "digest": hashlib.sha256(text.encode()).hexdigest()}


class State:
    def __init__(self, args):
        self.args = args
        self.key = os.environ.get("RECALLO_API_KEY", "")
        if not re.fullmatch(r"[0-9a-f]{64}", self.key):
            fail_start("RECALLO_API_KEY must be 64 lower-case hexadecimal digits")
        self.config_text, self.config = "", {}
        try:
            with open(args["config"], "rb") as f:
                raw = f.read()
            self.config_text = raw.decode()
            self.config = tomllib.loads(self.config_text)
        except FileNotFoundError:
            pass
        except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
            fail_start(f"configuration {args['config']}: {e}")
        self.switches = {
            "personal_status_404": flag("RECALLO_TEST_PERSONAL_STATUS_404"),
            "wrong_proof": flag("RECALLO_TEST_WRONG_PROOF"),
            "mcp_sse": flag("RECALLO_TEST_MCP_SSE"),
            "slow_ms": int(os.environ.get("RECALLO_TEST_SLOW_MS", "0") or 0),
            "sync_disabled": flag("RECALLO_TEST_SYNC_DISABLED"),
            "max_message_chars": int(os.environ.get("RECALLO_TEST_MAX_MESSAGE_CHARS", "0") or 0),
        }
        self.log_file = os.environ.get("RECALLO_TEST_REQUEST_LOG", "")
        self.requests = []
        self.lock = threading.Lock()
        self.memory = Memory()
        self.env_flags = {"RUST_LOG": os.environ.get("RUST_LOG"),
                          "RECALLO_PERSONAL_LLM_KEY_set": bool(os.environ.get("RECALLO_PERSONAL_LLM_KEY"))}
        # How it was started, for the supervisor's tests: the arguments, the working folder and the
        # environment exactly as received.
        self.start = {"argv": sys.argv[1:], "cwd": os.getcwd(), "environ": dict(os.environ)}

    def mcp_user(self):
        return (self.config.get("memory", {}).get("personal", {}).get("mcp_user_id") or "local")

    def mcp_tools(self):
        allowed = self.config.get("mcp", {}).get("allowed_tools")
        return [t for t in READ_ONLY_TOOLS if allowed is None or t in allowed]

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            if self.log_file:
                with open(self.log_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")


STATE = None


def tool_defs(names):
    schema = {"type": "object", "properties": {"project": {"type": "string"}}}
    return [{"name": n, "description": f"test {n}", "inputSchema": schema} for n in names]


def text_result(text, is_error=False):
    return {"content": [{"type": "text", "text": text}], "isError": is_error}


def mcp_tool(user, name, args):
    project = args.get("project") if isinstance(args.get("project"), str) else None
    if name == "memory_view":
        ctx = render_context(user, project, 0, "en")
        return text_result(ctx["text"] or "(no memory yet)")
    if name == "recent_chats":
        rows = [conversation_record(cid, c) for cid, c in user.conversations.items()
                if project in (None, "") or c["project"] == project]
        rows.sort(key=lambda r: r["last_at"] or "", reverse=True)
        limit = args.get("limit") if isinstance(args.get("limit"), int) else 10
        return text_result(json.dumps(rows[:limit], ensure_ascii=False))
    query = args.get("query")
    if not isinstance(query, str) or not query.strip():
        return text_result("query is required", True)
    hits = []
    for cid, c in user.conversations.items():
        for m in c["messages"]:
            if query.lower() in m["text"].lower():
                hits.append(f"{cid}: {m['text']}")
    return text_result("\n".join(hits) or "no matches")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "recallo-test"

    def log_message(self, fmt, *args):
        pass

    # ---- plumbing ----

    def body_bytes(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send(self, status, body=b"", ctype="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if body or ctype != "application/json":
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def fail(self, status, reason, message):
        self.send(status, {"error": {"reason": reason, "message": message}})

    def handle_any(self, method):
        split = urlsplit(self.path)
        path, query = split.path, split.query
        body = self.body_bytes()
        if path.startswith("/__test/"):
            return self.control(method, path, body)
        STATE.record({"method": method, "path": path, "query": query,
                      "headers": {k.lower(): v for k, v in self.headers.items()},
                      "body": body.decode("utf-8", "replace")})
        slow = STATE.switches.get("slow_ms") or 0
        if slow > 0:
            time.sleep(slow / 1000)
        if self.headers.get("Origin"):
            return self.fail(403, "cors_refused", "cross-origin requests are not accepted")
        params = {k: v[-1] for k, v in parse_qs(query, keep_blank_values=True).items()}
        if path == "/health" and method == "GET":
            return self.health(params)
        if self.headers.get("Authorization") != "Bearer " + STATE.key:
            return self.fail(401, "unauthorized", "missing or wrong API key")
        try:
            if path == "/mcp" and method == "POST":
                return self.mcp(body)
            if path == "/api/v1/status" and method == "GET":
                return self.send(200, {"engine_version": os.environ.get("RECALLO_TEST_ENGINE_VERSION", "0.0.0-test")})
            if path.startswith("/api/v1/personal/"):
                if "user_id" not in params:
                    raise Failure(400, "invalid_request", "user_id is required")
                with STATE.memory.lock:
                    status, answer = self.personal(method, path[len("/api/v1/personal/"):], params, body,
                                                   STATE.memory.user(params["user_id"]))
                if isinstance(answer, str):
                    return self.send(status, answer, "text/markdown; charset=utf-8")
                return self.send(status, answer)
            raise Failure(404, "not_found", f"no route {method} {path}")
        except Failure as f:
            return self.fail(f.status, f.reason, f.message)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_PATCH(self):
        self.handle_any("PATCH")

    def do_DELETE(self):
        self.handle_any("DELETE")

    # ---- test control ----

    def control(self, method, path, body):
        if path == "/__test/requests" and method == "GET":
            with STATE.lock:
                return self.send(200, {"requests": list(STATE.requests)})
        if path == "/__test/switches" and method == "POST":
            changes = json.loads(body or b"{}")
            unknown = [k for k in changes if k not in STATE.switches]
            if unknown:
                return self.fail(400, "invalid_request", f"unknown switches {unknown}")
            STATE.switches.update(changes)
            return self.send(200, STATE.switches)
        if path == "/__test/state" and method == "GET":
            with STATE.memory.lock:
                users = {}
                for uid, u in STATE.memory.users.items():
                    users[uid] = {
                        "conversations": {cid: conversation_record(cid, c) | {"messages": [
                            {"id": m["id"], "role": m["role"], "ts": rfc3339(m["ts"]), "text": m["text"]}
                            for m in c["messages"]]} for cid, c in u.conversations.items()},
                        "tombstones": sorted(u.tombstones),
                        "items": [item_record(i) for i in u.items.values()],
                        "instructions": list(u.instructions.values()),
                        "settings": u.settings,
                    }
            return self.send(200, {"users": users, "config": STATE.config, "config_text": STATE.config_text,
                                   "args": STATE.args, "env": STATE.env_flags, "start": STATE.start,
                                   "switches": STATE.switches})
        return self.fail(404, "not_found", path)

    # ---- health ----

    def health(self, params):
        nonce = params.get("nonce", "")
        key = STATE.key
        if STATE.switches.get("wrong_proof"):
            key = hashlib.sha256(key.encode()).hexdigest()
        proof = hmac.new(key.encode(), HEALTH_LABEL + b"\x00" + nonce.encode(), hashlib.sha256).hexdigest()
        return self.send(200, {"status": "ok", "proof": proof})

    # ---- /mcp ----

    def mcp(self, body):
        try:
            msg = json.loads(body)
        except (ValueError, UnicodeDecodeError):
            return self.send(400, {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "parse error"}})
        if not isinstance(msg, dict):
            return self.send(400, {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "invalid request"}})
        if "id" not in msg:
            return self.send(202)
        method, params = msg.get("method"), msg.get("params") or {}
        if method == "initialize":
            answer = {"result": {"protocolVersion": params.get("protocolVersion", "2025-06-18"),
                                 "capabilities": {"tools": {}}, "serverInfo": {"name": "recallo-test", "version": "0"}}}
        elif method == "ping":
            answer = {"result": {}}
        elif method == "tools/list":
            answer = {"result": {"tools": tool_defs(STATE.mcp_tools())}}
        elif method == "tools/call":
            name, args = params.get("name"), params.get("arguments") or {}
            if name not in STATE.mcp_tools():
                answer = {"error": {"code": -32602, "message": f"unknown tool {name!r}"}}
            else:
                with STATE.memory.lock:
                    answer = {"result": mcp_tool(STATE.memory.user(STATE.mcp_user()), name, args)}
        else:
            answer = {"error": {"code": -32601, "message": f"method {method!r} not found"}}
        reply = {"jsonrpc": "2.0", "id": msg["id"]} | answer
        if not STATE.switches.get("mcp_sse"):
            return self.send(200, reply)
        note = {"jsonrpc": "2.0", "method": "notifications/message",
                "params": {"level": "info", "data": f"recallo test server: {method}"}}
        events = "".join(f"event: message\ndata: {json.dumps(m, ensure_ascii=False)}\n\n" for m in (note, reply))
        return self.send(200, events, "text/event-stream")

    # ---- personal memory ----

    def personal(self, method, rest, params, body, user):
        def read_json():
            try:
                value = json.loads(body or b"null")
            except ValueError as e:
                raise Failure(400, "invalid_request", f"body is not JSON: {e}")
            if not isinstance(value, dict):
                raise Failure(400, "invalid_request", "body must be an object")
            return value

        parts = [unquote(p) for p in rest.split("/")]
        if parts == ["status"] and method == "GET":
            if STATE.switches.get("personal_status_404"):
                raise Failure(404, "not_found", "personal memory is not served by this engine")
            pending = sum(len(c["messages"]) for c in user.conversations.values())
            return 200, {"settings": user.settings, "conversations": len(user.conversations),
                         "messages": pending, "items": len(user.items), "pending_messages": 0,
                         "synthesis": {"state": "idle", "model_configured": bool(user.settings.get("model")),
                                       "tokens_today": 0, "daily_token_cap": 200000, "consecutive_failures": 0,
                                       "last_run": user.runs[-1] if user.runs else None,
                                       "recent_runs": user.runs[-5:], "reject_totals": {}, "dropped_total": 0}}
        if parts[0] == "conversations":
            return self.conversations(method, parts[1:], params, read_json, user)
        if parts[0] == "items":
            return self.items(method, parts[1:], params, read_json, user)
        if parts[0] == "instructions":
            return self.instructions(method, parts[1:], read_json, user)
        if parts == ["settings"]:
            if method == "GET":
                return 200, user.settings
            if method == "PUT":
                patch = read_json()
                for k in ("search_chats", "generate", "include_sensitive"):
                    if k in patch:
                        if not isinstance(patch[k], bool):
                            raise Failure(400, "invalid_request", f"{k} must be a boolean")
                        user.settings[k] = patch[k]
                if "model" in patch:
                    if patch["model"] is not None and not isinstance(patch["model"], str):
                        raise Failure(400, "invalid_request", "model must be a string or null")
                    user.settings["model"] = patch["model"]
                user.settings["updated_at"] = rfc3339(now())
                return 200, user.settings
        if parts == ["synthesize"] and method == "POST":
            read_json()
            run = {"run_id": "run-" + uuid.uuid4().hex[:8], "started_at": rfc3339(now()),
                   "finished_at": rfc3339(now()), "outcome": "ok", "items_upserted": 0, "items_rejected": 0,
                   "error": None, "rejects": {}, "items_dropped": 0, "tokens_estimated": 0}
            user.runs.append(run)
            return 200, {"run_id": run["run_id"], "state": "idle", "outcome": "ok", "items_upserted": 0,
                         "items_rejected": 0, "conversations_processed": len(user.conversations),
                         "tokens_estimated": 0}
        if parts == ["context"] and method == "GET":
            budget = int(params.get("budget_chars") or 0)
            return 200, render_context(user, params.get("project") or None, budget, params.get("lang", ""))
        if parts == ["import", "prompt"] and method == "GET":
            return 200, {"prompt": f"Write one line per memory: [section] name: body ({params.get('lang', '')})",
                         "format_version": 1}
        if parts == ["import"] and method == "POST":
            req = read_json()
            parsed, unparsed, created = [], 0, []
            for line in str(req.get("text", "")).splitlines():
                m = re.fullmatch(r"\s*\[([^\]]+)\]\s*([^:]+):\s*(.+)", line)
                if not m:
                    unparsed += len(line.strip())
                    continue
                parsed.append({"section": m[1].strip(), "name": m[2].strip(), "body": m[3].strip()})
            if not req.get("dry_run"):
                for p in parsed:
                    item = new_item(p["section"], p["name"], "", p["body"], "", None, "import")
                    user.items[item["id"]] = item
                    created.append(item_record(item))
            return 200, {"parsed": parsed, "unparsed_chars": unparsed, "items_created": created,
                         "queued_for_synthesis": False, "skipped_sensitive": 0}
        if parts == ["export"] and method == "GET":
            fmt = params.get("format", "json")
            items = [item_record(i) for i in user.items.values()]
            if fmt == "markdown":
                return 200, "# Personal memory\n\n" + "".join(f"- [{i['section']}] {i['name']}: {i['body']}\n"
                                                               for i in items)
            return 200, {"exported_at": rfc3339(now()), "items": items,
                         "instructions": list(user.instructions.values()), "settings": user.settings}
        if parts == ["reset"] and method == "POST":
            read_json()
            answer = {"items_removed": len(user.items), "instructions_removed": len(user.instructions),
                      "tombstones_removed": len(user.tombstones), "log_rows_erased": 0}
            user.items.clear()
            user.instructions.clear()
            user.tombstones.clear()
            return 200, answer
        raise Failure(404, "not_found", f"no route {method} /api/v1/personal/{rest}")

    def conversations(self, method, parts, params, read_json, user):
        if parts == [] and method == "GET":
            rows = [conversation_record(cid, c) for cid, c in user.conversations.items()]
            if params.get("project"):
                rows = [r for r in rows if r["project"] == params["project"]]
            before = parse_time(params.get("before"))
            if before:
                rows = [r for r in rows if r["last_at"] and parse_time(r["last_at"]) < before]
            rows.sort(key=lambda r: r["last_at"] or "", reverse=True)
            if int(params.get("limit") or 0) > 0:
                rows = rows[:int(params["limit"])]
            return 200, {"conversations": rows}
        if parts == [] and method == "DELETE":
            erased = sum(len(c["messages"]) for c in user.conversations.values())
            answer = {"conversations_removed": len(user.conversations), "erased_rows": erased, "items_removed": []}
            user.tombstones.update(user.conversations)
            user.conversations.clear()
            return 200, answer
        if parts == ["search"] and method == "GET":
            q = params.get("q", "").lower()
            results = []
            for cid, c in user.conversations.items():
                if params.get("project") and c["project"] != params["project"]:
                    continue
                snippets = [{"message_id": m["id"], "role": m["role"], "ts": rfc3339(m["ts"]), "text": m["text"]}
                            for m in c["messages"] if q and q in m["text"].lower()]
                if snippets:
                    rec = conversation_record(cid, c)
                    results.append({"conversation_id": cid, "title": rec["title"], "project": rec["project"],
                                    "last_at": rec["last_at"], "snippets": snippets})
            if int(params.get("limit") or 0) > 0:
                results = results[:int(params["limit"])]
            return 200, {"results": results}
        if parts == ["rebuild"] and method == "POST":
            read_json()
            return 200, {"conversations": len(user.conversations),
                         "messages": sum(len(c["messages"]) for c in user.conversations.values()),
                         "salt_recovered": False, "salts_known": 1, "messages_erased": 0, "messages_unverified": 0,
                         "events_erased": 0, "events_unverified": 0, "tombstones_restored": 0,
                         "settings_restored": False}
        if len(parts) == 2 and parts[1] == "messages" and method == "POST":
            cid = parts[0]
            if cid in user.tombstones:
                raise Failure(410, "conversation_deleted", f"conversation {cid} was deleted")
            if STATE.switches.get("sync_disabled"):
                raise Failure(409, "sync_disabled", "conversation sync is switched off")
            req = read_json()
            messages = req.get("messages")
            if not isinstance(req.get("source"), str) or not isinstance(messages, list):
                raise Failure(400, "invalid_request", "source and messages are required")
            most = STATE.switches.get("max_message_chars") or 0
            if most > 0 and any(isinstance(m, dict) and len(str(m.get("text", ""))) > most for m in messages):
                raise Failure(413, "payload_too_large", f"a message holds more than {most} characters")
            c = user.conversations.setdefault(cid, {"source": req["source"], "project": None, "title": None,
                                                    "messages": []})
            if req.get("project") is not None:
                c["project"] = req["project"]
            if req.get("title") is not None:
                c["title"] = req["title"]
            known = {m["id"] for m in c["messages"]}
            accepted = duplicates = 0
            for m in messages:
                if not isinstance(m, dict) or not isinstance(m.get("id"), str):
                    raise Failure(400, "invalid_request", "every message needs an id")
                if m["id"] in known:
                    duplicates += 1
                    continue
                known.add(m["id"])
                c["messages"].append({"id": m["id"], "role": m.get("role", ""), "ts": parse_time(m.get("ts")),
                                      "text": m.get("text", "")})
                accepted += 1
            return 200, {"conversation_id": cid, "accepted": accepted, "duplicates": duplicates,
                         "message_count": len(c["messages"])}
        if len(parts) == 1 and method == "DELETE":
            cid = parts[0]
            c = user.conversations.pop(cid, None)
            if c is None:
                raise Failure(404, "not_found", f"conversation {cid} not found")
            user.tombstones.add(cid)
            return 200, {"conversation_id": cid, "erased_rows": len(c["messages"]), "items_removed": [],
                         "receipt_id": "rcpt-" + uuid.uuid4().hex[:8]}
        raise Failure(404, "not_found", "no such conversations route")

    def items(self, method, parts, params, read_json, user):
        if parts == [] and method == "GET":
            rows = [item_record(i) for i in user.items.values()
                    if all(not params.get(k) or i[k] == params[k] for k in ("project", "section", "origin"))]
            return 200, {"items": rows}
        if parts == [] and method == "POST":
            req = read_json()
            for k in ("section", "name", "description", "body"):
                if not isinstance(req.get(k), str):
                    raise Failure(400, "invalid_request", f"{k} is required")
            item = new_item(req["section"], req["name"], req["description"], req["body"], req.get("scope", ""),
                            req.get("project"), "user")
            user.items[item["id"]] = item
            return 200, item_record(item)
        if len(parts) == 1:
            item = user.items.get(parts[0])
            if method == "DELETE":
                return 200, {"id": parts[0], "deleted": user.items.pop(parts[0], None) is not None}
            if item is None:
                raise Failure(404, "not_found", f"item {parts[0]} not found")
            if method == "PATCH":
                req = read_json()
                if req.get("version") != item["version"]:
                    raise Failure(409, "version_conflict", f"item {parts[0]} is at version {item['version']}")
                for k in ("name", "description", "body", "section", "scope", "project", "locked"):
                    if k in req:
                        item[k] = req[k]
                item["version"] += 1
                item["updated_at"] = now()
                return 200, item_record(item)
        raise Failure(404, "not_found", "no such items route")

    def instructions(self, method, parts, read_json, user):
        if parts == [] and method == "GET":
            return 200, {"instructions": list(user.instructions.values())}
        if parts == [] and method == "POST":
            req = read_json()
            text = req.get("text")
            if not isinstance(text, str) or not text.strip():
                raise Failure(400, "invalid_request", "text is required")
            lowered = text.strip().lower()
            kind = "forget" if lowered.startswith(FORGET_WORDS) else "remember"
            instr = {"id": "ins-" + uuid.uuid4().hex[:10], "kind": kind, "text": text, "project": req.get("project"),
                     "created_at": rfc3339(now())}
            user.instructions[instr["id"]] = instr
            created, matches = [], []
            words = FORGET_WORDS if kind == "forget" else REMEMBER_WORDS
            rest = text.strip()
            for w in words:
                if lowered.startswith(w):
                    rest = rest[len(w):].strip()
                    break
            if kind == "remember":
                item = new_item("notes", rest[:60], "", rest, "", req.get("project"), "instruction")
                user.items[item["id"]] = item
                created.append(item_record(item))
            else:
                matches = [item_record(i) for i in user.items.values()
                           if rest and (rest.lower() in i["body"].lower() or rest.lower() in i["name"].lower())]
            return 200, {"instruction": instr, "items_created": created, "matches": matches}
        if len(parts) == 1 and method == "DELETE":
            return 200, {"id": parts[0], "deleted": user.instructions.pop(parts[0], None) is not None}
        raise Failure(404, "not_found", "no such instructions route")


def main():
    global STATE
    args = parse_args(sys.argv[1:])
    STATE = State(args)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    if not flag("RECALLO_TEST_NO_PORT_FILE"):
        tmp = args["port_file"] + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args["port_file"])
    exit_after = float(os.environ.get("RECALLO_TEST_EXIT_AFTER", "0") or 0)
    if exit_after > 0:
        code = int(os.environ.get("RECALLO_TEST_EXIT_CODE", "1"))
        threading.Timer(exit_after, lambda: os._exit(code)).start()
    print(f"recallo test server listening on 127.0.0.1:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
