#!/usr/bin/env bash
# --dl-selftest of the real program on temporary folders: the carried engine
# unpacked, started, a 64 MiB loopback download checked and the engine
# stopped, nothing left behind; in the end-user mode only the refusal.
set -u
bin=${1:?usage: dl_selftest.sh <kavra-deck binary> <carried manifest.json>}
manifest=${2:?usage: dl_selftest.sh <kavra-deck binary> <carried manifest.json>}
source "$(dirname "$0")/lib.sh"

envs run
root=$tmp/run
mkdir -p "$root/local" "$root/tmp"
"${envcmd[@]}" LOCALAPPDATA="$root/local" TMPDIR="$root/tmp" "$bin" --dl-selftest >"$tmp/run.out" 2>"$tmp/run.err"
check "exit code" "$?" 0
version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["engineVersion"])' "$manifest")
check "lines in order" "$(grep '^\[dl-selftest\]' "$tmp/run.out")" "[dl-selftest] 下载引擎自检开始
[dl-selftest] 解压: OK
[dl-selftest] 启动: OK (engineVersion=$version)
[dl-selftest] 下载 64 MiB: OK
[dl-selftest] sha256 校验: OK
[dl-selftest] 停止引擎: OK
[dl-selftest] 全部通过"
check "no temporary folders left" "$(ls -A "$root/tmp" | grep -c '^dl-selftest-')" 0
check "user's engine untouched" "$(find "$root/roam" "$root/local" "$root/data" "$root/config" -name download-engine 2>/dev/null | wc -l)" 0

envs enduser
root=$tmp/enduser
mkdir -p "$root/roam/kavra-deck" "$root/tmp"
printf '{"appMode":"enduser"}\n' >"$root/roam/kavra-deck/app-settings.json"
"${envcmd[@]}" TMPDIR="$root/tmp" "$bin" --dl-selftest >"$tmp/eu.out" 2>"$tmp/eu.err"
check "enduser exit code" "$?" 1
check "enduser lines" "$(grep '^\[dl-selftest\]' "$tmp/eu.out")" "[dl-selftest] 下载引擎自检开始
[dl-selftest] FAIL: EndUser 模式下下载中心不可用,自检跳过"
check "enduser made no folder" "$(ls -A "$root/tmp" | wc -l)" 0
summary
