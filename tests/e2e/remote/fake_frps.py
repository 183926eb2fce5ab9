#!/usr/bin/python3
"""Stands in for frps 0.61.1 on the sandboxed VPS of the deployment tests: `-v` prints the
version; otherwise it listens on 7000 (control) and 80 (plain http) and closes whatever
connects, until it is killed."""
import socket
import sys
import threading

if sys.argv[1:] == ["-v"]:
    print("0.61.1")
    sys.exit(0)


def serve(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(16)
    while True:
        c, _ = s.accept()
        c.close()


threads = [threading.Thread(target=serve, args=(p,), daemon=True) for p in (7000, 80)]
for t in threads:
    t.start()
for t in threads:
    t.join()
