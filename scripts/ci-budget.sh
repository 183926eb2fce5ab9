#!/usr/bin/env bash
# Times `make test` as CI runs it, on two cores (not part of `make test`):
#   1. cold: a fresh clone of HEAD in a temporary folder, an empty compile cache
#      of its own, `taskset -c <cores> make test`;
#   2. warm: a second clone of the same commit in another folder, with the cache
#      the first run filled, timed the same way.
# For each it prints the wall time of the build and of the tests apart, and the
# compile cache's hits. The figures go in bench/README.md.
#
#   scripts/ci-budget.sh                 both runs on cores 0,1
#   CORES=0-7 scripts/ci-budget.sh       the same on eight cores
#   RUNS=warm CCACHE_DIR=~/.cache/ccache scripts/ci-budget.sh
#                                        only the warm run, over an existing cache
#   KEEP=1 ...                           leave the clones for a look afterwards
#
# The clones go under /var/tmp, not under the temporary folder: the program
# treats an executable below $TMPDIR (or /tmp) as a development build and
# refuses a few writes there, which some tests check.
set -euo pipefail
cd "$(dirname "$0")/.."

cores="${CORES:-0,1}"
runs="${RUNS:-cold warm}"
repo="$PWD"
commit="$(git rev-parse HEAD)"
root="$(mktemp -d /var/tmp/kavra-ci-budget.XXXXXX)"
if [[ -z "${CCACHE_DIR:-}" ]]; then
  export CCACHE_DIR="$root/ccache"
fi
# The build's own cache (npm packages, passed type checks) goes with the compile cache.
if [[ -z "${KAVRA_BUILD_CACHE:-}" ]]; then
  if [[ "$CCACHE_DIR" == "$root/ccache" ]]; then
    export KAVRA_BUILD_CACHE="$root/build-cache"
  else
    export KAVRA_BUILD_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/kavra-deck-build"
  fi
fi
mkdir -p "$CCACHE_DIR" "$KAVRA_BUILD_CACHE"
# A failed run keeps its clone and log.
trap '[[ "${KEEP:-}" == 1 ]] || rm -rf "$root"' EXIT

ncores="$(taskset -c "$cores" nproc)"
echo "ci-budget: commit $commit on cores $cores ($ncores), caches $CCACHE_DIR and $KAVRA_BUILD_CACHE, clones in $root"

seconds() { date +%s.%N; }
span() { awk -v a="$1" -v b="$2" 'BEGIN { s = b - a; printf "%dm%04.1fs", s / 60, s - 60 * int(s / 60) }'; }
stat_of() { ccache --print-stats | awk -F'\t' -v k="$1" '$1 == k { print $2 }'; }

summary=()
n=0
for run in $runs; do
  n=$((n + 1))
  clone="$root/clone-$n"
  git clone --quiet --no-hardlinks "$repo" "$clone"
  git -C "$clone" checkout --quiet --detach "$commit"
  if [[ "$run" == cold && "$CCACHE_DIR" == "$root/ccache" ]]; then
    ccache --clear >/dev/null
  fi
  if [[ "$run" == cold && "$KAVRA_BUILD_CACHE" == "$root/build-cache" ]]; then
    rm -rf "${KAVRA_BUILD_CACHE:?}"/*
  fi
  ccache --zero-stats >/dev/null
  log="$root/$run.log"

  t0="$(seconds)"
  (cd "$clone" && taskset -c "$cores" make build) >"$log" 2>&1 || { echo "ci-budget: $run build failed, see $log"; KEEP=1; exit 1; }
  t1="$(seconds)"
  hits="$(( $(stat_of direct_cache_hit) + $(stat_of preprocessed_cache_hit) ))"
  misses="$(stat_of cache_miss)"
  status=passed
  (cd "$clone" && taskset -c "$cores" make test) >>"$log" 2>&1 || status=FAILED
  t2="$(seconds)"

  rate="$(awk -v h="$hits" -v m="$misses" 'BEGIN { if (h + m == 0) print "n/a"; else printf "%.1f %%", 100 * h / (h + m) }')"
  line="$run: build $(span "$t0" "$t1"), tests $(span "$t1" "$t2"), total $(span "$t0" "$t2"); compiles: $hits hits, $misses misses ($rate); make test $status"
  echo "ci-budget: $line"
  summary+=("$line")
  [[ "$status" == passed ]] || { echo "ci-budget: see $log"; KEEP=1; }
done

echo
echo "ci-budget: commit $commit, cores $cores ($ncores)"
printf '  %s\n' "${summary[@]}"
