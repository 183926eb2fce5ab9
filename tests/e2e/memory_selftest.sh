#!/usr/bin/env bash
# The self-test's memory probe on the real program: it checks the pinned memory
# server release, its built-in download source and the release-signing key, so
# a build without that key says so, and one with it passes. A download source
# named for tests (KAVRA_RECALLO_RELEASE_URL) does not change the verdict.
set -u
bin=${1:?usage: memory_selftest.sh <kavra-deck binary> [release signing key]}
signing_key=${2:-}
source "$(dirname "$0")/lib.sh"

if [[ -n "$signing_key" ]]; then
  want="PROBE memory: OK"
else
  want="PROBE memory: FAIL (no release signing key baked into this build)"
fi
envs plain
"${envcmd[@]}" "$bin" --selftest >"$tmp/plain.out" 2>"$tmp/plain.err"
check "memory probe" "$(grep '^PROBE memory' "$tmp/plain.out")" "$want"
envs override
"${envcmd[@]}" KAVRA_RECALLO_RELEASE_URL=http://127.0.0.1:1/recallo "$bin" --selftest >"$tmp/override.out" 2>"$tmp/override.err"
check "memory probe with a test source" "$(grep '^PROBE memory' "$tmp/override.out")" "$want"
check "no server fetched or installed" "$(find "$tmp/plain" "$tmp/override" -path '*recallo*' | head -1)" ""
summary
