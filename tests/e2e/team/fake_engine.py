#!/usr/bin/python3
"""Loopback stand-in for the team engine (a New-API server build), started by
the program as its real child: standard library only.

It is started the way the program starts the engine: the argument
"--log-dir=", the engine data folder as working folder and the engine's
variables (PORT, BIND_HOST, SQLITE_PATH, SESSION_SECRET, CRYPTO_SECRET, ...).
It listens on BIND_HOST:PORT and keeps its state (the administrator, his
access tokens and sessions, the options) in the SQLite file at SQLITE_PATH
without its query, so engine.db exists as with the real engine.

Into its working folder it writes:
  fake-engine-environ.json  the environment it was given, in order
  fake-engine-requests.log  one JSON line per request {method, path, query,
                            authorization, new_api_user, cookie, body}
  fake-engine.pid           its process id
and it prints log lines that carry its secrets and an "sk-" key, as an engine
that logs too much would.

fake-engine-control.json in the same folder (read at start and at every
request) steers it, holding any of:
  "exit_code": N        print a fatal line and exit with N at start
  "never_healthy": true /api/status never says success
  "root_init": true     /api/setup reports an administrator without a finished setup
  "require_2fa": true   the login asks for a second factor
  "login_mode": "cookie" the login answers with a session cookie instead of a token
  "revoke_tokens": true every access token issued before this start is refused (401)

  "token_total_zero": true  token and channel pages report "total" 0
  "key_prefix": "sk-"   token keys are answered with this prefix
  "channel_test": {"time": 0.25} or {"fail": "message"}
                        how /api/channel/test/<id> answers
  "drop_options": [...]  option keys left out of GET /api/option/

Besides the admin API it answers two test controls, without a login:
  POST /__control/quota {"quota": N}         sets the administrator's quota
                                              (members' spending)
  POST /__control/token {"id": N, "status": S, "used_quota": U, "remain_quota": R}
                                              sets what is given of a token (its usage)
  POST /__control/add_token {"name", "used_quota", "remain_quota", "status"}
                                              adds a member token and answers its id
  POST /__control/revoke                      forgets every access token issued

Request bodies are read chunked or by their Content-Length; a body cut off
before its end is not answered and its connection closed.

A member's key (with or without "sk-") reaches GET /v1/models, answered in the
OpenAI shape with the token's model limits (or "gpt-4o-mini") while the token
is enabled, else 401.

POST /v1/chat/completions takes the key of an enabled token from any carrier
(bearer, X-Api-Key, X-Goog-Api-Key, the "openai-insecure-api-key." item of
Sec-WebSocket-Protocol, the "key" parameter), charges the token 1000 units and
answers with Set-Cookie, Access-Control-Allow-Origin and its own X-Source-Code;
with "stream": true it answers server-sent events in three chunks, each after
the first sent once the file fake-engine-stream-go exists in its folder.
GET /v1/realtime is a WebSocket echo ("echo:" before each text message) for a
key in Sec-WebSocket-Protocol, choosing the protocol "realtime".
Each log line also holds "headers", every request field as [name, value].

Answers are New-API frames {"success", "message", "data"}. ROUTES holds the
exact paths, PREFIX_ROUTES the paths that end in an id.
"""
import json
import os
import secrets
import signal
import sqlite3
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

WORK = os.getcwd()
CONTROL = os.path.join(WORK, "fake-engine-control.json")
REQUESTS = os.path.join(WORK, "fake-engine-requests.log")
lock = threading.Lock()


def control():
    try:
        with open(CONTROL, encoding="utf-8") as f:
            value = json.load(f)
            return value if isinstance(value, dict) else {}
    except (OSError, ValueError):
        return {}


def say(line):
    print(line, flush=True)


def write_json(name, value):
    path = os.path.join(WORK, name)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=2)
    os.replace(path + ".tmp", path)


# ---- state ----------------------------------------------------------------------

db_path = os.environ.get("SQLITE_PATH", "engine.db").split("?", 1)[0]
db = sqlite3.connect(db_path, check_same_thread=False)
# Written for the readers of this machine only: no wait for the disk on each commit.
db.execute("PRAGMA synchronous = OFF")
db.executescript("""
CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, username TEXT UNIQUE, password TEXT, quota INTEGER);
CREATE TABLE IF NOT EXISTS setup (done INTEGER);
CREATE TABLE IF NOT EXISTS access_tokens (token TEXT PRIMARY KEY, user_id INTEGER);
CREATE TABLE IF NOT EXISTS sessions (cookie TEXT PRIMARY KEY, user_id INTEGER);
CREATE TABLE IF NOT EXISTS options (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS tokens (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, key TEXT, name TEXT,
  status INTEGER, used_quota INTEGER, remain_quota INTEGER, unlimited_quota INTEGER, expired_time INTEGER,
  created_time INTEGER, accessed_time INTEGER, model_limits TEXT, model_limits_enabled INTEGER, grp TEXT);
CREATE TABLE IF NOT EXISTS channels (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, type INTEGER, key TEXT,
  base_url TEXT, models TEXT, grp TEXT, remark TEXT, status INTEGER, response_time INTEGER, created_time INTEGER);
""")
db.commit()


def query(sql, args=()):
    with lock:
        rows = db.execute(sql, args).fetchall()
        db.commit()
        return rows


def setup_done():
    return bool(query("SELECT done FROM setup"))


def root_user():
    rows = query("SELECT id, username, password, quota FROM users ORDER BY id LIMIT 1")
    return rows[0] if rows else None


# ---- answers --------------------------------------------------------------------

def ok(data=None, message=""):
    return 200, {"success": True, "message": message, "data": data}, []


def refuse(message, status=200):
    return status, {"success": False, "message": message}, []


def unauthorized():
    return refuse("无权进行此操作,access token 无效", 401)


def admin_of(req):
    """The user the request's access token and New-Api-User name, or None."""
    auth = (req.headers.get("Authorization") or "").strip()
    token = auth[len("Bearer "):] if auth.startswith("Bearer ") else auth
    user = (req.headers.get("New-Api-User") or "").strip()
    if not token or not user:
        return None
    rows = query("SELECT user_id FROM access_tokens WHERE token = ?", (token,))
    if not rows or str(rows[0][0]) != user:
        return None
    return rows[0][0]


def status(req, body):
    if control().get("never_healthy"):
        return 503, {"success": False, "message": "starting"}, []
    return ok({"version": "fake-engine", "system_name": "fake team engine", "setup": setup_done()})


def get_setup(req, body):
    if control().get("root_init"):
        return ok({"status": False, "root_init": True})
    return ok({"status": setup_done(), "root_init": root_user() is not None})


def post_setup(req, body):
    if setup_done() or root_user() is not None:
        return refuse("系统已经初始化完成")
    if not body.get("username") or not body.get("password") or body.get("password") != body.get("confirmPassword"):
        return refuse("用户名或密码不合法")
    query("INSERT INTO users (id, username, password, quota) VALUES (1, ?, ?, 0)", (body["username"], body["password"]))
    query("INSERT INTO setup (done) VALUES (1)")
    for key in ("SelfUseModeEnabled", "DemoSiteEnabled"):
        query("INSERT OR REPLACE INTO options (key, value) VALUES (?, ?)", (key, json.dumps(bool(body.get(key)))))
    # The price tables a fresh engine comes with.
    for key, value in DEFAULT_PRICES.items():
        query("INSERT OR REPLACE INTO options (key, value) VALUES (?, ?)", (key, value))
    return ok(None, "系统初始化完成")


def login(req, body):
    user = root_user()
    say(f"[INFO] login attempt for {body.get('username')} with password {body.get('password')}")
    if user is None or body.get("username") != user[1] or body.get("password") != user[2]:
        return refuse("用户名或密码错误,或用户已被封禁")
    if control().get("require_2fa"):
        return ok({"require_2fa": True})
    if control().get("login_mode") == "cookie":
        cookie = secrets.token_hex(16)
        query("INSERT INTO sessions (cookie, user_id) VALUES (?, ?)", (cookie, user[0]))
        return 200, {"success": True, "message": "", "data": {"id": 0, "username": user[1], "user": {"id": user[0]}}}, [
            ("Set-Cookie", "lang=zh-CN; Path=/"),
            ("Set-Cookie", f"newapi_session={cookie}; Path=/; HttpOnly"),
        ]
    token = secrets.token_hex(16)
    query("INSERT INTO access_tokens (token, user_id) VALUES (?, ?)", (token, user[0]))
    return ok({"id": user[0], "username": user[1], "require_2fa": False, "access_token": token,
               "access_expires_at": int(time.time()) + 86400, "user": {"id": user[0]}})


def user_token(req, body):
    cookies = dict(p.strip().split("=", 1) for p in (req.headers.get("Cookie") or "").split(";") if "=" in p)
    rows = query("SELECT user_id FROM sessions WHERE cookie = ?", (cookies.get("newapi_session", ""),))
    if not rows or str(rows[0][0]) != (req.headers.get("New-Api-User") or "").strip():
        return unauthorized()
    token = secrets.token_hex(16)
    query("INSERT INTO access_tokens (token, user_id) VALUES (?, ?)", (token, rows[0][0]))
    return ok(token)


def user_self(req, body):
    uid = admin_of(req)
    if uid is None:
        return unauthorized()
    user = root_user()
    return ok({"id": user[0], "username": user[1], "display_name": "Captain", "role": 100, "status": 1,
               "email": "", "group": "default", "quota": user[3], "used_quota": 0, "request_count": 0,
               "aff_code": "", "inviter_id": 0, "created_time": 1700000000})


DEFAULT_PRICES = {
    "ModelRatio": '{"gpt-4o":1.25,"claude-3-haiku":0.125}',
    "CompletionRatio": '{"gpt-4o":4,"claude-3-haiku":5}',
    "ModelPrice": '{"dall-e-3":0.04}',
}


def put_option(req, body):
    if admin_of(req) is None:
        return unauthorized()
    if not isinstance(body.get("key"), str) or not body["key"]:
        return refuse("option key missing")
    value = body.get("value")
    query("INSERT OR REPLACE INTO options (key, value) VALUES (?, ?)",
          (body["key"], value if isinstance(value, str) else json.dumps(value)))
    return ok()


def get_options(req, body):
    if admin_of(req) is None:
        return unauthorized()
    dropped = set(control().get("drop_options") or [])
    return ok([{"key": k, "value": v} for k, v in query("SELECT key, value FROM options ORDER BY key") if k not in dropped])


# ---- tokens, channels, quota ------------------------------------------------------

TOKEN_COLS = ("id", "user_id", "key", "name", "status", "used_quota", "remain_quota", "unlimited_quota",
              "expired_time", "created_time", "accessed_time", "model_limits", "model_limits_enabled", "grp")
CHANNEL_COLS = ("id", "name", "type", "key", "base_url", "models", "grp", "remark", "status", "response_time",
                "created_time")


def token_record(row, with_key=False):
    t = dict(zip(TOKEN_COLS, row))
    t["group"] = t.pop("grp")
    t["unlimited_quota"] = bool(t["unlimited_quota"])
    t["model_limits_enabled"] = bool(t["model_limits_enabled"])
    if not with_key:
        t["key"] = ""
    t["allow_ips"] = ""
    return t


def channel_record(row):
    c = dict(zip(CHANNEL_COLS, row))
    c["group"] = c.pop("grp")
    c.pop("key")
    c.update({"weight": 0, "priority": 0, "balance": 0, "used_quota": 0, "tag": "", "test_time": 0})
    return c


def page_of(req, table, cols, record, order):
    p = max(int(req.q.get("p", ["1"])[0] or 1), 1)
    size = max(int(req.q.get("page_size", ["10"])[0] or 10), 1)
    total = query(f"SELECT count(*) FROM {table}")[0][0]
    rows = query(f"SELECT {', '.join(cols)} FROM {table} ORDER BY {order} LIMIT ? OFFSET ?", (size, (p - 1) * size))
    if control().get("token_total_zero"):
        total = 0
    return ok({"items": [record(r) for r in rows], "page": p, "page_size": size, "total": total})


def admin_only(handler):
    def wrapped(req, body):
        if admin_of(req) is None:
            return unauthorized()
        return handler(req, body)
    return wrapped


def to_int(v, default=0):
    try:
        return int(v)
    except (TypeError, ValueError):
        return default


@admin_only
def list_tokens(req, body):
    return page_of(req, "tokens", TOKEN_COLS, token_record, "id DESC")


@admin_only
def add_token(req, body):
    name = body.get("name") or ""
    if not name:
        return refuse("令牌名称不能为空")
    query("INSERT INTO tokens (user_id, key, name, status, used_quota, remain_quota, unlimited_quota, expired_time, "
          "created_time, accessed_time, model_limits, model_limits_enabled, grp) VALUES (1, ?, ?, 1, 0, ?, ?, ?, ?, 0, ?, ?, '')",
          (secrets.token_hex(24), name, to_int(body.get("remain_quota")), 1 if body.get("unlimited_quota") else 0,
           to_int(body.get("expired_time"), -1), int(time.time()), body.get("model_limits") or "",
           1 if body.get("model_limits_enabled") else 0))
    return ok()


def token_row(tid):
    rows = query(f"SELECT {', '.join(TOKEN_COLS)} FROM tokens WHERE id = ?", (tid,))
    return rows[0] if rows else None


@admin_only
def get_token(req, body):
    row = token_row(to_int(req.rest))
    return ok(token_record(row)) if row else refuse("令牌不存在")


@admin_only
def token_key(req, body):
    tid = to_int(req.rest.split("/", 1)[0])
    row = token_row(tid)
    if row is None:
        return refuse("令牌不存在")
    return ok({"key": (control().get("key_prefix") or "") + row[2]})


@admin_only
def put_token(req, body):
    tid = to_int(body.get("id"))
    if token_row(tid) is None:
        return refuse("令牌不存在")
    if req.q.get("status_only", [""])[0] == "true":
        query("UPDATE tokens SET status = ? WHERE id = ?", (to_int(body.get("status")), tid))
        return ok()
    for col in ("name", "status", "remain_quota", "unlimited_quota", "expired_time", "model_limits",
                "model_limits_enabled"):
        if col in body:
            value = body[col]
            if isinstance(value, bool):
                value = 1 if value else 0
            query(f"UPDATE tokens SET {col} = ? WHERE id = ?", (value, tid))
    return ok()


@admin_only
def delete_token(req, body):
    query("DELETE FROM tokens WHERE id = ?", (to_int(req.rest),))
    return ok()


@admin_only
def list_channels(req, body):
    order = "id DESC" if req.q.get("id_sort", [""])[0] == "true" else "id"
    return page_of(req, "channels", CHANNEL_COLS, channel_record, order)


@admin_only
def add_channel(req, body):
    if body.get("mode") != "single" or not isinstance(body.get("channel"), dict):
        return refuse("不支持的添加模式")
    c = body["channel"]
    if not c.get("key"):
        return refuse("渠道 key 不能为空")
    query("INSERT INTO channels (name, type, key, base_url, models, grp, remark, status, response_time, created_time) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, 1, 0, ?)",
          (c.get("name") or "", to_int(c.get("type")), c["key"], c.get("base_url") or "", c.get("models") or "",
           c.get("group") or "", c.get("remark") or "", int(time.time())))
    return ok()


def channel_row(cid):
    rows = query(f"SELECT {', '.join(CHANNEL_COLS)} FROM channels WHERE id = ?", (cid,))
    return rows[0] if rows else None


@admin_only
def get_channel(req, body):
    row = channel_row(to_int(req.rest))
    return ok(channel_record(row)) if row else refuse("渠道不存在")


@admin_only
def put_channel(req, body):
    cid = to_int(body.get("id"))
    if channel_row(cid) is None:
        return refuse("渠道不存在")
    for col in ("name", "type", "key", "base_url", "models"):
        if col in body:
            query(f"UPDATE channels SET {col} = ? WHERE id = ?", (body[col], cid))
    return ok()


@admin_only
def delete_channel(req, body):
    query("DELETE FROM channels WHERE id = ?", (to_int(req.rest),))
    return ok()


@admin_only
def test_channel(req, body):
    if channel_row(to_int(req.rest)) is None:
        return refuse("渠道不存在")
    how = control().get("channel_test") or {}
    if how.get("fail"):
        return refuse(how["fail"])
    return 200, {"success": True, "message": "", "time": how.get("time", 0.1)}, []


@admin_only
def manage_user(req, body):
    if body.get("action") != "add_quota":
        return refuse("不支持的操作")
    uid, value, mode = to_int(body.get("id")), to_int(body.get("value")), body.get("mode")
    if mode == "override":
        query("UPDATE users SET quota = ? WHERE id = ?", (value, uid))
    elif mode == "add":
        query("UPDATE users SET quota = quota + ? WHERE id = ?", (value, uid))
    elif mode == "subtract":
        query("UPDATE users SET quota = quota - ? WHERE id = ?", (value, uid))
    else:
        return refuse("不支持的模式")
    return ok()


def control_quota(req, body):
    query("UPDATE users SET quota = ? WHERE id = 1", (to_int(body.get("quota")),))
    return ok()


def control_revoke(req, body):
    query("DELETE FROM access_tokens")
    return ok()


def control_token(req, body):
    for col in ("status", "used_quota", "remain_quota"):
        if col in body:
            query(f"UPDATE tokens SET {col} = ? WHERE id = ?", (to_int(body.get(col)), to_int(body.get("id"))))
    return ok()


def control_add_token(req, body):
    query("INSERT INTO tokens (user_id, key, name, status, used_quota, remain_quota, unlimited_quota, expired_time, "
          "created_time, accessed_time, model_limits, model_limits_enabled, grp) VALUES (1, ?, ?, ?, ?, ?, 0, -1, ?, 0, '', 0, '')",
          (secrets.token_hex(24), body.get("name") or "member", to_int(body.get("status"), 1), to_int(body.get("used_quota")),
           to_int(body.get("remain_quota")), int(time.time())))
    return ok({"id": query("SELECT max(id) FROM tokens")[0][0]})


def member_models(req, body):
    auth = req.headers.get("Authorization") or ""
    key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
    if key.startswith("sk-"):
        key = key[3:]
    rows = query("SELECT model_limits FROM tokens WHERE key = ? AND status = 1", (key,)) if key else []
    if not rows:
        return 401, {"error": {"message": "无效的令牌", "type": "new_api_error"}}, []
    models = [m for m in (rows[0][0] or "").split(",") if m] or ["gpt-4o-mini"]
    return 200, {"object": "list", "data": [{"id": m, "object": "model", "owned_by": "team"} for m in models]}, []


def member_key(req):
    auth = (req.headers.get("Authorization") or "").strip()
    if len(auth) > 7 and auth[:7].lower() == "bearer " and auth[7:].strip():
        return auth[7:].strip()
    for name in ("X-Api-Key", "X-Goog-Api-Key"):
        if (req.headers.get(name) or "").strip():
            return req.headers.get(name).strip()
    for line in req.headers.get_all("Sec-WebSocket-Protocol") or []:
        for item in line.split(","):
            item = item.strip()
            if item.startswith("openai-insecure-api-key."):
                return item[len("openai-insecure-api-key."):].strip()
    return (req.q.get("key") or [""])[0].strip()


def enabled_token(key):
    if key.startswith("sk-"):
        key = key[3:]
    rows = query("SELECT id FROM tokens WHERE key = ? AND status = 1", (key,)) if key else []
    return rows[0][0] if rows else None


ENGINE_HEADERS = [("Set-Cookie", "engine_session=1; Path=/"), ("Access-Control-Allow-Origin", "*"),
                  ("X-Source-Code", "https://engine.invalid/source")]


def member_chat(req, body):
    tid = enabled_token(member_key(req))
    if tid is None:
        return 401, {"error": {"message": "无效的令牌", "type": "new_api_error"}}, []
    query("UPDATE tokens SET used_quota = used_quota + 1000, remain_quota = remain_quota - 1000 WHERE id = ?", (tid,))
    if body.get("stream"):
        return "stream", None, ENGINE_HEADERS
    return 200, {"id": "chatcmpl-fake", "object": "chat.completion", "model": body.get("model", ""),
                 "choices": [{"index": 0, "message": {"role": "assistant", "content": "你好"}, "finish_reason": "stop"}]}, ENGINE_HEADERS


def stream_events(handler):
    handler.send_response(200)
    handler.send_header("Content-Type", "text/event-stream")
    handler.send_header("Transfer-Encoding", "chunked")
    for name, value in ENGINE_HEADERS:
        handler.send_header(name, value)
    handler.end_headers()
    go = os.path.join(WORK, "fake-engine-stream-go")
    for i in range(3):
        if i > 0:
            deadline = time.time() + 60
            while not os.path.exists(go) and time.time() < deadline:
                time.sleep(0.02)
        data = f'data: {{"n": {i + 1}}}\n\n'.encode()
        handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        handler.wfile.flush()
    handler.wfile.write(b"0\r\n\r\n")
    handler.wfile.flush()


def realtime(handler):
    import base64
    import hashlib
    import struct
    offered = [p.strip() for line in handler.headers.get_all("Sec-WebSocket-Protocol") or [] for p in line.split(",")]
    key = next((p[len("openai-insecure-api-key."):] for p in offered if p.startswith("openai-insecure-api-key.")), "")
    if enabled_token(key) is None or not handler.headers.get("Sec-WebSocket-Key"):
        handler.send_response(401)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return
    accept = base64.b64encode(hashlib.sha1((handler.headers["Sec-WebSocket-Key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    handler.send_response(101)
    handler.send_header("Upgrade", "websocket")
    handler.send_header("Connection", "Upgrade")
    handler.send_header("Sec-WebSocket-Accept", accept.decode())
    if "realtime" in offered:
        handler.send_header("Sec-WebSocket-Protocol", "realtime")
    handler.end_headers()
    handler.wfile.flush()
    rf, wf = handler.rfile, handler.wfile
    while True:
        head = rf.read(2)
        if len(head) < 2:
            return
        op, n = head[0] & 0x0F, head[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", rf.read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", rf.read(8))[0]
        mask = rf.read(4) if head[1] & 0x80 else b"\0\0\0\0"
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(rf.read(n)))
        if op == 8:
            wf.write(b"\x88\x00")
            wf.flush()
            return
        if op == 1:
            out = b"echo:" + data
            size = bytes([len(out)]) if len(out) < 126 else b"\x7e" + struct.pack(">H", len(out))
            wf.write(b"\x81" + size + out)
            wf.flush()


# (method, path) -> handler(request, parsed JSON body) -> (status, answer, extra headers)
ROUTES = {
    ("GET", "/api/status"): status,
    ("GET", "/v1/models"): member_models,
    ("POST", "/v1/chat/completions"): member_chat,
    ("GET", "/api/setup"): get_setup,
    ("POST", "/api/setup"): post_setup,
    ("POST", "/api/user/login"): login,
    ("GET", "/api/user/token"): user_token,
    ("GET", "/api/user/self"): user_self,
    ("PUT", "/api/option/"): put_option,
    ("GET", "/api/option/"): get_options,
    ("GET", "/api/token/"): list_tokens,
    ("POST", "/api/token/"): add_token,
    ("PUT", "/api/token/"): put_token,
    ("GET", "/api/channel/"): list_channels,
    ("POST", "/api/channel/"): add_channel,
    ("PUT", "/api/channel/"): put_channel,
    ("POST", "/api/user/manage"): manage_user,
    ("POST", "/__control/quota"): control_quota,
    ("POST", "/__control/token"): control_token,
    ("POST", "/__control/add_token"): control_add_token,
    ("POST", "/__control/revoke"): control_revoke,
}

# (method, path prefix, handler): the rest of the path is in request.rest; the
# first match wins.
PREFIX_ROUTES = [
    ("GET", "/api/channel/test/", test_channel),
    ("POST", "/api/token/", token_key),
    ("GET", "/api/token/", get_token),
    ("DELETE", "/api/token/", delete_token),
    ("GET", "/api/channel/", get_channel),
    ("DELETE", "/api/channel/", delete_channel),
]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        """The request body, chunked or of its declared length; None when the
        sender stopped before its end."""
        if "chunked" not in (self.headers.get("Transfer-Encoding") or "").lower():
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n)
            return raw if len(raw) == n else None
        parts = []
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                return None
            if size == 0:
                while True:
                    trailer = self.rfile.readline(65536)
                    if not trailer:
                        return None
                    if trailer in (b"\r\n", b"\n"):
                        return b"".join(parts)
            data = self.rfile.read(size)
            if len(data) < size or self.rfile.readline(3) not in (b"\r\n", b"\n"):
                return None
            parts.append(data)

    def handle_any(self):
        url = urlsplit(self.path)
        raw = self.read_body()
        if raw is None:
            self.close_connection = True
            return
        text = raw.decode("utf-8", "replace")
        with lock:
            with open(REQUESTS, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": self.command, "path": url.path, "query": url.query,
                                    "authorization": self.headers.get("Authorization"),
                                    "new_api_user": self.headers.get("New-Api-User"),
                                    "cookie": self.headers.get("Cookie"), "body": text,
                                    "headers": [[k, v] for k, v in self.headers.items()]}, ensure_ascii=False) + "\n")
        try:
            body = json.loads(text) if text else {}
        except ValueError:
            body = {}
        self.q = parse_qs(url.query)
        self.rest = ""
        if self.command == "GET" and url.path == "/v1/realtime":
            self.close_connection = True
            return realtime(self)
        handler = ROUTES.get((self.command, url.path))
        if handler is None:
            for method, prefix, h in PREFIX_ROUTES:
                if self.command == method and url.path.startswith(prefix) and len(url.path) > len(prefix):
                    handler, self.rest = h, url.path[len(prefix):]
                    break
        if handler is None:
            code, answer, extra = refuse("not found", 404)
        else:
            code, answer, extra = handler(self, body if isinstance(body, dict) else {})
        if code == "stream":
            return stream_events(self)
        data = json.dumps(answer, ensure_ascii=False).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class EngineServer(ThreadingHTTPServer):
    # A connection queue as long as a real server's, so many calls opened at
    # once (a load run through the door) wait to be accepted instead of being
    # reset.
    request_queue_size = 1024
    daemon_threads = True


def main():
    environ = [e.decode("utf-8", "replace") for e in open("/proc/self/environ", "rb").read().split(b"\0") if e]
    write_json("fake-engine-environ.json", environ)
    with open(os.path.join(WORK, "fake-engine.pid"), "w") as f:
        f.write(str(os.getpid()))
    ctl = control()
    session = os.environ.get("SESSION_SECRET", "")
    crypto = os.environ.get("CRYPTO_SECRET", "")
    say(f"[SYS] fake team engine {sys.argv[1:]} starting in {WORK}")
    say(f'[SYS] config session_secret = "{session}"')
    say(f"[SYS] config crypto_secret='{crypto}'")
    say(f"[SYS] raw secrets {session} {crypto}")
    say("[SYS] sample upstream key sk-fakeengine0123456789abcdef in a channel")
    if "exit_code" in ctl:
        print("[FATAL] failed to open database: fake engine told to exit", file=sys.stderr, flush=True)
        sys.exit(int(ctl["exit_code"]))
    if ctl.get("revoke_tokens"):
        query("DELETE FROM access_tokens")
    server = EngineServer((os.environ["BIND_HOST"], int(os.environ["PORT"])), Handler)

    def stop(signum, frame):
        say("[SYS] shutting down")
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    say(f"[SYS] listening on {os.environ['BIND_HOST']}:{os.environ['PORT']}")
    server.serve_forever()


if __name__ == "__main__":
    main()
