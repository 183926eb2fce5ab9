"""A loopback stand-in for a package source (registry root, runtime download
area): answers a ranged GET with 206 and its first bytes, any other GET with
200 and a body that is no real release file. While the file named by the
second argument exists it answers 503 instead. Every request is logged as
"<path> <Range header>"."""
import http.server
import os
import sys

log_path, down_path = sys.argv[1], sys.argv[2]
BODY = b"not a release file\n" * 200


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        rng = self.headers.get("Range", "")
        with open(log_path, "a") as f:
            f.write("%s %s\n" % (self.path, rng))
        if os.path.exists(down_path):
            self.send_response(503)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = BODY
        if rng.startswith("bytes=0-"):
            body = BODY[: int(rng[len("bytes=0-"):]) + 1]
            self.send_response(206)
            self.send_header("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(BODY)))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("http://127.0.0.1:%d" % srv.server_address[1], flush=True)
srv.serve_forever()
