"""A loopback stand-in for a runtime download area: every GET is answered
with a small zip that is not the pinned release file, and logged."""
import http.server
import io
import sys
import zipfile

log_path = sys.argv[1]

buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("bun-linux-x64/bun", "#!/bin/sh\necho 1.4.2\n")
ZIP = buf.getvalue()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log_path, "a") as f:
            f.write(self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Length", str(len(ZIP)))
        self.end_headers()
        self.wfile.write(ZIP)

    def log_message(self, *args):
        pass


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("http://127.0.0.1:%d" % srv.server_address[1], flush=True)
srv.serve_forever()
