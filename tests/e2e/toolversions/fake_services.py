"""A loopback stand-in for an npm registry and the release-notes service in
one: "/<package>/latest" answers the version, "/api/releases.json" the JSON
feed (schema 2 while the file named by the second argument exists) and
"/feed.xml" the RSS feed. Every request path is logged to the first argument."""
import http.server
import json
import os
import sys

log_path, schema2_path = sys.argv[1], sys.argv[2]

FEED = {"schema": 1, "items": [
    {"tool": "codex", "version": "0.44.0", "hook": "forty-four", "url": "https://n/codex-0.44"},
    {"tool": "codex", "version": "0.46.0", "hook": "forty-six", "url": "https://n/codex-0.46"},
    {"tool": "codex", "version": "0.45.1", "hook": "forty-five one", "url": "https://n/codex-0.45.1"},
    {"tool": "claude-code", "version": "9.0.0", "hook": "other tool", "url": "https://n/claude-9"},
]}
RSS = """<?xml version="1.0"?><rss version="2.0"><channel><title>notes</title>
<item><title>codex v0.46.0 — from the feed</title><link>https://n/openai-codex-v0-46</link>
<pubDate>Tue, 07 Oct 2025 10:00:00 GMT</pubDate><description></description></item>
</channel></rss>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log_path, "a") as f:
            f.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "")))
        if self.path == "/api/releases.json":
            doc = dict(FEED, schema=2) if os.path.exists(schema2_path) else FEED
            body = json.dumps(doc).encode()
        elif self.path == "/feed.xml":
            body = RSS.encode()
        elif self.path == "/@openai/codex/latest":
            body = json.dumps({"name": "@openai/codex", "version": "0.46.0"}).encode()
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("http://127.0.0.1:%d" % srv.server_address[1], flush=True)
srv.serve_forever()
