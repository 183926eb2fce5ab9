#!/usr/bin/python3
"""Stand-in for the frp client in the tests.

It follows the part of frpc's contract the program relies on: it is started as
`frpc -c <file>`, reads that TOML file, fills `{{ .Envs.NAME }}` templates from
its environment, refuses a file frpc would refuse, and prints log lines the way
frpc does. What it prints and does afterwards comes from the JSON file
`fake-frpc.json` in $HOME (the program passes HOME on to the client):

  {"lines": ["[I] ...", ...],   # "{token}" in a line becomes the auth token
   "then": "run" | "exit",      # keep running (default) or exit with "code"
   "code": 1,
   "ignoreTerm": false}         # true: SIGTERM does not end it

Without that file it logs in and reports its proxies as started.
"""
import json
import os
import re
import signal
import sys
import time
import tomllib

TEMPLATE = re.compile(r"\{\{\s*\.Envs\.([A-Za-z_][A-Za-z0-9_]*)\s*\}\}")


def log(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def refuse(why):
    log(f"[E] [sub/root.go:142] config file error: {why}")
    sys.exit(1)


def main():
    args = sys.argv[1:]
    if len(args) != 2 or args[0] != "-c":
        refuse(f"usage: frpc -c <file>, got {args!r}")
    try:
        with open(args[1], "rb") as f:
            cfg = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        refuse(str(e))

    auth = cfg.get("auth", {})
    raw = auth.get("token", "")
    m = TEMPLATE.fullmatch(raw.strip()) if isinstance(raw, str) else None
    if not m:
        refuse("auth.token must come from the environment")
    token = os.environ.get(m.group(1), "")
    if not re.fullmatch(r"[A-Za-z0-9]{32,128}", token):
        refuse(f"environment variable {m.group(1)} holds no token")
    if cfg.get("serverPort") != 7000 or not cfg.get("serverAddr"):
        refuse("serverAddr and serverPort 7000 are required")
    tls = cfg.get("transport", {}).get("tls", {})
    if tls.get("enable") is not True:
        refuse("transport.tls.enable must be true")
    if "trustedCaFile" in tls and not os.path.isfile(tls["trustedCaFile"]):
        refuse(f"trustedCaFile {tls['trustedCaFile']} not found")
    proxies = cfg.get("proxies", [])
    if not proxies:
        refuse("no proxies")
    for p in proxies:
        if p.get("type") != "http" or not p.get("customDomains") or not isinstance(p.get("localPort"), int):
            refuse(f"proxy {p.get('name')!r} is not a complete http proxy")

    script_path = os.path.join(os.environ.get("HOME", "/nonexistent"), "fake-frpc.json")
    try:
        with open(script_path, encoding="utf-8") as f:
            script = json.load(f)
    except FileNotFoundError:
        script = {
            "lines": ["[I] [service.go:301] [0000000000000000] login to server success, get run id [fake]"]
            + [f"[I] [proxy_manager.go:173] [{p['name']}] start proxy success" for p in proxies]
        }

    if script.get("ignoreTerm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for line in script.get("lines", []):
        log(line.replace("{token}", token))
    if script.get("then") == "exit":
        sys.exit(int(script.get("code", 1)))
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
