#!/usr/bin/python3
"""Stand-in for Tailscale's command line in the tests.

It answers the three commands the program runs: `version`, `status --json`
(the JSON of tailscale_status.json beside this file) and `ip -4`. With
$HOME/fake-tailscale.json holding {"status": "fail"} the status command fails
as it does while tailscaled is not reachable, and `ip -4` still answers.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))


def mode():
    try:
        with open(os.path.join(os.environ.get("HOME", "/nonexistent"), "fake-tailscale.json"), encoding="utf-8") as f:
            return json.load(f).get("status", "ok")
    except FileNotFoundError:
        return "ok"


def main():
    args = sys.argv[1:]
    if args == ["version"]:
        print("1.80.2\n  tailscale commit: 0000000fake\n  go version: go1.23.4")
        return 0
    if args == ["status", "--json"]:
        if mode() == "fail":
            print("failed to connect to local tailscaled; it doesn't appear to be running", file=sys.stderr)
            return 1
        with open(os.path.join(HERE, "tailscale_status.json"), encoding="utf-8") as f:
            sys.stdout.write(f.read())
        return 0
    if args == ["ip", "-4"]:
        print("100.101.102.103")
        return 0
    print(f"fake tailscale: unknown command {args!r}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
