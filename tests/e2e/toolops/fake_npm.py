"""A loopback npm registry with two packages whose command prints their
version. Requests are logged; while the file named by argv[2] exists, a
tarball request waits for it to go (so an install can be caught running).
An optional argv[3] is the port to listen on (a free one by default)."""
import hashlib
import http.server
import io
import json
import os
import sys
import tarfile
import time

log_path, hold_path = sys.argv[1], sys.argv[2]
PACKAGES = {
    "@google/gemini-cli": ("gemini", "0.9.1"),
    "@anthropic-ai/claude-code": ("claude", "2.0.14"),
}


def tarball(name, command, version):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        files = {
            "package/package.json": json.dumps({"name": name, "version": version, "bin": {command: "cli.js"}}),
            "package/cli.js": "#!/usr/bin/env node\nconsole.log('%s')\n" % version,
        }
        for path, body in files.items():
            data = body.encode()
            info = tarfile.TarInfo(path)
            info.size = len(data)
            info.mode = 0o755
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


TARBALLS = {name: tarball(name, c, v) for name, (c, v) in PACKAGES.items()}


class Handler(http.server.BaseHTTPRequestHandler):
    def send(self, body, ctype="application/json", code=200):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(log_path, "a") as f:
            f.write(self.path + "\n")
        path = self.path.replace("%2f", "/").replace("%2F", "/")
        base = "http://%s:%d" % self.server.server_address
        for name, (command, version) in PACKAGES.items():
            tgz = "/tgz/" + command + ".tgz"
            if path == "/" + name:
                doc = {"name": name, "dist-tags": {"latest": version}, "versions": {version: {
                    "name": name, "version": version, "bin": {command: "cli.js"},
                    "dist": {"tarball": base + tgz, "shasum": hashlib.sha1(TARBALLS[name]).hexdigest()}}}}
                return self.send(json.dumps(doc).encode())
            if path == "/" + name + "/latest":
                return self.send(json.dumps({"name": name, "version": version}).encode())
            if path == tgz:
                for _ in range(1200):
                    if not os.path.exists(hold_path):
                        break
                    time.sleep(0.05)
                return self.send(TARBALLS[name], "application/octet-stream")
        if path == "/" or path.endswith("/SHASUMS256.txt"):
            return self.send(b"ok", "text/plain")
        self.send(b'{"error":"not found"}', code=404)

    def log_message(self, *args):
        pass


port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
print("http://127.0.0.1:%d" % srv.server_address[1], flush=True)
srv.serve_forever()
