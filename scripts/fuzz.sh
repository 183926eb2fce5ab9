#!/usr/bin/env bash
# Runs a libFuzzer target for a bounded time.
#   scripts/fuzz.sh cfgedit_patchjson [seconds]     (default 20)
#   scripts/fuzz.sh cfgedit_tomldoc [seconds]
#   scripts/fuzz.sh translator_stream [seconds]
#   scripts/fuzz.sh translator_toolschema [seconds]
#   scripts/fuzz.sh provider_extrabody [seconds]
# Builds with clang in build-fuzz/<project>/ (FUZZ_BUILD overrides build-fuzz):
# one folder per fuzz project (cfgedit, provider, translator), shared by the
# targets of that project, so its library is compiled once; a run beside this
# one on the same folder waits for this build. New interesting inputs go to
# <that folder>/corpus-<target>/; a crash is saved under
# <that folder>/artifacts-<target>/ and makes the script fail: fix it, then
# copy the input into the target's kept corpus so the normal test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:?usage: scripts/fuzz.sh <target> [seconds]}"
seconds="${2:-20}"

case "$target" in
  cfgedit_patchjson) src=src/cfgedit/fuzz; kept=src/cfgedit/fuzz/corpus; dict=src/cfgedit/fuzz/cfgedit_patchjson.dict ;;
  cfgedit_tomldoc) src=src/cfgedit/fuzz; kept=src/cfgedit/fuzz/corpus_toml; dict=src/cfgedit/fuzz/cfgedit_tomldoc.dict ;;
  provider_extrabody) src=src/provider/fuzz; kept=src/provider/fuzz/corpus; dict=src/provider/fuzz/provider_extrabody.dict ;;
  translator_stream) src=src/translator/fuzz; kept=src/translator/fuzz/corpus; dict=src/translator/fuzz/translator_stream.dict ;;
  translator_toolschema) src=src/translator/fuzz; kept=src/translator/fuzz/corpus_toolschema; dict=src/translator/fuzz/translator_toolschema.dict ;;
  *) echo "fuzz: unknown target $target" >&2; exit 2 ;;
esac
build="${FUZZ_BUILD:-build-fuzz}/$(basename "$(dirname "$src")")"

# Debian 12's clang 14 cannot compile libstdc++ 12's <expected>; take the
# newest clang that is installed.
cxx="${FUZZ_CXX:-}"
if [[ -z "$cxx" ]]; then
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null; then cxx="clang++-$v"; break; fi
  done
fi
[[ -n "$cxx" ]] || { echo "fuzz: no clang++ 16 or newer found (scripts/deps.sh installs clang-19)" >&2; exit 2; }

# The same cache rules as the main build (cmake/ccache-launch.sh.in): a clone
# elsewhere reuses what this one compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
mkdir -p "$build"
(
  flock 9
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug >/dev/null
  fi
  cmake --build "$build" --target "${target}_fuzz"
) 9>"$build.lock"

work="$build/corpus-$target"
mkdir -p "$work" "$build/artifacts-$target"
# -timeout: one input taking this long is a hang; the editor is linear.
"$build/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict="$dict" -artifact_prefix="$build/artifacts-$target/" -print_final_stats=1 "$work" "$kept"
