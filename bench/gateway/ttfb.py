#!/usr/bin/env python3
"""Time to the first streamed event of a chat stream, over one kept connection.

  ttfb.py <host:port> <token> <runs>

Sends the streaming chat request `runs` times, one after another on the same
connection, and prints one line per run: the microseconds from the request's
last byte to the first body bytes holding "data:". Each answer is read to its
end (chunked or with a length) before the next request goes.
"""
import socket
import sys
import time

BODY = b'{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}'


def request(host, token):
    return (b"POST /v1/chat/completions HTTP/1.1\r\nHost: " + host.encode() +
            b"\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token.encode() +
            b"\r\nContent-Length: " + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        got = self.sock.recv(65536)
        if not got:
            raise EOFError("connection closed")
        self.buf += got

    def until(self, marker):
        while marker not in self.buf:
            self.fill()
        at = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def one(sock, reader, req):
    """Sends one request; the seconds to its first event, after reading it all."""
    sock.sendall(req)
    sent = time.perf_counter()
    first = None
    head = reader.until(b"\r\n\r\n").decode("latin-1")
    status = head.split(" ", 2)[1]
    if status != "200":
        raise RuntimeError("status " + status + ": " + head.splitlines()[0])
    fields = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip()
              for l in head.split("\r\n")[1:] if ":" in l}

    def seen(piece):
        nonlocal first
        if first is None and b"data:" in piece:
            first = time.perf_counter()

    if "chunked" in fields.get("transfer-encoding", "").lower():
        while True:
            size = int(reader.until(b"\r\n").split(b";")[0].strip(), 16)
            if size == 0:
                reader.until(b"\r\n")  # no trailers are sent
                break
            seen(reader.take(size))
            reader.take(2)
    else:
        left = int(fields.get("content-length", "0"))
        while left > 0:
            if not reader.buf:
                reader.fill()
            piece, reader.buf = reader.buf[:left], reader.buf[left:]
            left -= len(piece)
            seen(piece)
    if first is None:
        raise RuntimeError("the answer held no event")
    return first - sent


def main():
    host, token, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    name, port = host.rsplit(":", 1)
    sock = socket.create_connection((name, int(port)))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = Reader(sock)
    req = request(host, token)
    for _ in range(runs):
        print("%.1f" % (one(sock, reader, req) * 1e6))


if __name__ == "__main__":
    main()
