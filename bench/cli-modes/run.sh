#!/usr/bin/env bash
# Start-up to exit of `kavra-deck --hook` for events of 1 KB, 100 KB, 1 MB and
# 8 MiB, with nobody listening and with the real program running as the
# listener of the ping, and of `kavra-deck --bashguard` for the shell commands
# an agent sends (safe, blocked, a 100 KB heredoc, bash -c, pwsh -enc), each
# beside a trivial executable built in the same run that only reads its
# input. Prints the medians, the largest resident sets and what the loader maps.
#   BUILD_DIR=build RUNS=100 bench/cli-modes/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/kavra-deck
runs=${RUNS:-100}
[[ -x $bin ]] || { echo "run.sh: $bin not built" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "run.sh: hyperfine is missing (scripts/deps.sh)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/bench-cli-modes.XXXXXX)
pid=""
cleanup() {
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

source "$root/bench/cli-modes/lib.sh"
build_feed_helpers "$tmp"
# Runs the command on the event from a small parent, so the resident set
# counted is the command's own: prints the child's peak in KiB.
cat >"$tmp/maxrss.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(argv[1], O_RDONLY), null = open("/dev/null", O_WRONLY);
    if (fd < 0 || dup2(fd, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(111);
    execv(argv[2], argv + 2);
    _exit(112);
  }
  int status;
  struct rusage ru;
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 1;
  printf("%ld\n", ru.ru_maxrss);
  return 0;
}
C
cc -O2 -o "$tmp/maxrss" "$tmp/maxrss.c"

# PostToolUse events whose bulk is the tool's output, as a large file read gives.
python3 - "$tmp" <<'PY'
import json, sys
for name, size in [("1k", 1000), ("100k", 100_000), ("1m", 1_000_000), ("8m", 8 * 1024 * 1024)]:
    head = {"hook_event_name": "PostToolUse", "session_id": "5f0c9a1e-bench", "cwd": "/home/u/src/shop",
            "transcript_path": "/home/u/.claude/projects/shop/5f0c9a1e-bench.jsonl", "tool_name": "Read",
            "tool_input": {"file_path": "/home/u/src/shop/big.txt"}, "tool_response": {"content": ""}}
    pad = size - len(json.dumps(head, separators=(",", ":")))
    head["tool_response"]["content"] = ("line of text 0123456789 \\n" * (pad // 26 + 1))[:pad]
    text = json.dumps(head, separators=(",", ":"))
    open(f"{sys.argv[1]}/{name}.json", "w").write(text)
PY

home=$tmp/home
mkdir -p "$home" && mkdir -p -m 700 "$home/run"
export HOME=$home APPDATA=$home/roam XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run

measure() {  # measure <label>
  local label=$1 size
  for size in 1k 100k 1m 8m; do
    hyperfine -N --style none --warmup 10 --runs "$runs" --export-json "$tmp/$label-$size.json" \
      "$tmp/feed $tmp/$size.json $bin --hook" "$tmp/feed $tmp/$size.json $tmp/trivial" >/dev/null 2>&1
  done
}

measure alone

# PreToolUse events for the guard.
python3 - "$tmp" <<'PY'
import base64, json, sys
big = "".join(f"    total_{i} = compute(item, {i})  # step {i}; see notes && docs\n" for i in range(1700))[:100_000]
cases = {
    "safe": "git status && git diff --stat",
    "blocked": "cd build && rm -rf ~",
    "heredoc": "cat > app.py <<'EOF'\n" + big + "EOF",
    "bash-c": "bash -c 'cd /src/shop && npm test -- --watch=false'",
    "pwsh-enc": "pwsh -NoProfile -EncodedCommand " + base64.b64encode("Get-ChildItem -Recurse .\\src | Measure-Object".encode("utf-16-le")).decode(),
}
for name, cmd in cases.items():
    ev = {"hook_event_name": "PreToolUse", "session_id": "5f0c9a1e-bench", "cwd": "/home/u/src/shop",
          "tool_name": "Bash", "tool_input": {"command": cmd, "description": "bench"}}
    open(f"{sys.argv[1]}/guard-{name}.json", "w").write(json.dumps(ev))
PY
guard_cases="safe blocked heredoc bash-c pwsh-enc"
for c in $guard_cases; do
  hyperfine -N -i --style none --warmup 10 --runs "$runs" --export-json "$tmp/guard-$c.result.json" \
    "$tmp/feed $tmp/guard-$c.json $bin --bashguard" "$tmp/feed $tmp/guard-$c.json $tmp/trivial" >/dev/null 2>&1
done

env KAVRA_SHELL=web KAVRA_SHELL_PORT=0 KAVRA_SHELL_TOKEN=bench "$bin" >"$tmp/listener.out" 2>"$tmp/listener.err" &
pid=$!
sock=$home/run/kavra-deck-$(id -un).sock
for _ in $(seq 400); do [[ -S $sock ]] && break; sleep 0.025; done
[[ -S $sock ]] || { echo "run.sh: the program did not listen" >&2; cat "$tmp/listener.err" >&2; exit 1; }
measure listener

python3 - "$tmp" <<'PY'
import json, statistics, sys
tmp = sys.argv[1]
print("| event | listener | --hook median | trivial median | --hook CPU (user+sys) | trivial CPU |")
print("|---|---|---|---|---|---|")
for label in ("alone", "listener"):
    for size in ("1k", "100k", "1m", "8m"):
        r = json.load(open(f"{tmp}/{label}-{size}.json"))["results"]
        hook, triv = (statistics.median(x["times"]) * 1000 for x in r)
        hcpu, tcpu = ((x["user"] + x["system"]) * 1000 for x in r)
        print(f"| {size} | {'yes' if label == 'listener' else 'no'} | {hook:.2f} ms | {triv:.2f} ms | {hcpu:.2f} ms | {tcpu:.2f} ms |")
PY
python3 - "$tmp" "$bin" $guard_cases <<'PY'
import json, statistics, subprocess, sys
tmp, bin_, cases = sys.argv[1], sys.argv[2], sys.argv[3:]
def max_rss(argv):  # largest resident set of five runs, KiB
    return max(int(subprocess.check_output([f"{tmp}/maxrss", *argv])) for _ in range(5))
print()
print("| --bashguard event | --bashguard median | trivial median | --bashguard CPU | trivial CPU | --bashguard max RSS | trivial max RSS |")
print("|---|---|---|---|---|---|---|")
for c in cases:
    r = json.load(open(f"{tmp}/guard-{c}.result.json"))["results"]
    g, t = (statistics.median(x["times"]) * 1000 for x in r)
    gc, tc = ((x["user"] + x["system"]) * 1000 for x in r)
    ev = f"{tmp}/guard-{c}.json"
    gr, tr = max_rss([ev, bin_, "--bashguard"]), max_rss([ev, f"{tmp}/trivial"])
    print(f"| {c} | {g:.2f} ms | {t:.2f} ms | {gc:.2f} ms | {tc:.2f} ms | {gr / 1024:.1f} MiB | {tr / 1024:.1f} MiB |")
PY
lines=$(wc -l <"$home/roam/kavra-deck/hook-events/"*.jsonl)
echo "spooled lines: $lines"
echo "ldd $bin:"
ldd "$bin" | sed 's/^/  /'
if ldd "$bin" | grep -Eiq 'sqlite|curl|ssl|crypto|glib|secret|gtk|boost|kavra-deck-core'; then
  echo "run.sh: a heavy library is linked" >&2
  exit 1
fi
