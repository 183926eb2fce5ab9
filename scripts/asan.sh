#!/usr/bin/env bash
# `make asan`: builds the program and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in their own folder, runs every CTest test (unit
# and end-to-end) with the sanitizers writing their reports to files, and fails
# when a test fails or any report was written. The reports stay in
# $ASAN_BUILD/sanitizer-reports for reading.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${ASAN_BUILD:-build-asan}
jobs=${JOBS:-$(nproc)}

if [[ ! -f $build/build.ninja ]]; then
  # Warnings are not errors here: the sanitizers make GCC see other code paths.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDECK_SANITIZE=ON -DDECK_WERROR=OFF || exit 1
fi
cmake --build "$build" -j "$jobs" || exit 1

reports=$PWD/$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# Reports go to files (<name>.<pid>), so they survive tests that start the
# program on a clean environment (tests/e2e/lib.sh passes these through) and
# tests that read its stderr. Leak checking is off: the end-to-end tests stop
# the program with a signal, which reports every live allocation.
export ASAN_OPTIONS="log_path=$reports/asan:abort_on_error=1:detect_leaks=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]} > 0)); then
  echo "sanitizer reports (${#found[@]}) in $reports:"
  for f in "${found[@]}"; do
    echo "== $f"
    head -40 "$f"
  done
  status=1
fi
if ((status == 0)); then echo "make asan: every test passed, no sanitizer report"; fi
exit $status
