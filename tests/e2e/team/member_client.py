#!/usr/bin/python3
"""A member's Python client on loopback: urllib of the standard library, no
proxy, one exchange, and what came back printed as one JSON object.

  member_client.py call URL [-H "Name: value"]... [-d BODY]
      {"status", "headers": [[name, value], ...], "body"}
  member_client.py stream URL GO_FILE [-H ...]... [-d BODY]
      reads the answer line by line; once the first "data:" line is here it
      creates GO_FILE (the engine stand-in's cue to send the rest), noting
      whether it was already there; the rest can only come after that:
      {"status", "headers", "events": ["data: ...", ...], "go_was_there": bool}
"""
import json
import os
import sys
import urllib.error
import urllib.request


def main(argv):
    mode, url, rest = argv[0], argv[1], argv[2:]
    go = None
    if mode == "stream":
        go, rest = rest[0], rest[1:]
    headers, body = [], None
    i = 0
    while i < len(rest):
        if rest[i] == "-H":
            name, _, value = rest[i + 1].partition(":")
            headers.append((name.strip(), value.strip()))
        elif rest[i] == "-d":
            body = rest[i + 1].encode()
        else:
            raise SystemExit(f"member_client.py: unknown argument {rest[i]!r}")
        i += 2
    req = urllib.request.Request(url, data=body, method="POST" if body is not None else "GET")
    for name, value in headers:
        req.add_header(name, value)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        resp = opener.open(req, timeout=60)
    except urllib.error.HTTPError as err:
        resp = err
    out = {"status": resp.status, "headers": [[k, v] for k, v in resp.headers.items()]}
    if mode == "call":
        out["body"] = resp.read().decode("utf-8", "replace")
    else:
        events, was_there = [], None
        while True:
            line = resp.readline()
            if not line:
                break
            text = line.decode("utf-8", "replace").strip()
            if not text.startswith("data:"):
                continue
            events.append(text)
            if was_there is None:
                was_there = os.path.exists(go)
                open(go, "w").close()
        out["events"], out["go_was_there"] = events, was_there
    print(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1:])
