#!/usr/bin/env bash
# Writes cmake/ctest-costs.txt again from a build folder's CTest record, after
# a full `make test` on two cores (scripts/ci-budget.sh keeps its clones with
# KEEP=1):   scripts/test-costs.sh [<build folder>]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
data="${1:-build}/Testing/Temporary/CTestCostData.txt"
[[ -f "$data" ]] || { echo "test-costs: no $data (run the tests first)" >&2; exit 1; }
out=cmake/ctest-costs.txt
{
  sed -n '1,/^[^#]/{/^#/p}' "$out"
  awk '$0 == "---" {exit} NF == 3 {printf "%s %.2f\n", $1, $3}' "$data" | sort
} >"$out.new"
mv "$out.new" "$out"
echo "test-costs: $(grep -vc '^#' "$out") tests in $out"
