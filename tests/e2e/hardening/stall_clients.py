"""Clients whose request bodies stall: each opens a connection, sends the
header of a POST with a Content-Length and one byte of the body, then sends
nothing more. Prints "ready" once every request is out, then waits (at most
the bound) for the server to close each connection and prints one JSON line:
how many were closed, the shortest and longest time from sending to the close,
and the status lines of any answers the server sent before closing.

  stall_clients.py <port> <path> <token> <count> <bound seconds>
"""
import json
import selectors
import socket
import sys
import time

port, path, token, count, bound = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
        f"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{{").encode()

sel = selectors.DefaultSelector()
sent = {}
got = {}
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    sent[s] = time.monotonic()
    got[s] = b""
    sel.register(s, selectors.EVENT_READ)
print("ready", flush=True)

closed = {}
deadline = time.monotonic() + bound
while len(closed) < count and time.monotonic() < deadline:
    for key, _ in sel.select(timeout=0.2):
        s = key.fileobj
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if data:
            got[s] += data
            continue
        closed[s] = time.monotonic() - sent[s]
        sel.unregister(s)
        s.close()

waits = sorted(closed.values())
statuses = sorted({got[s].split(b"\r\n", 1)[0].decode("latin-1") for s in closed if got[s]})
print(json.dumps({"closed": len(closed), "min": waits[0] if waits else -1, "max": waits[-1] if waits else -1,
                  "statuses": statuses}), flush=True)
