#!/usr/bin/env bash
# Fails when a folder under src/ that holds sources is missing from src/README.md.
# Each folder must appear in the map as `path/` (in backquotes).
set -euo pipefail
cd "$(dirname "$0")/../src"
missing=0
while read -r dir; do
  dir=${dir#./}
  [[ "$dir" == "." ]] && continue
  if ! grep -qF "\`$dir/\`" README.md; then
    echo "src/README.md does not list src/$dir/" >&2
    missing=1
  fi
done < <(find . -type f \( -name '*.cpp' -o -name '*.h' -o -name 'CMakeLists.txt' \) -printf '%h\n' | sort -u)
if ((missing)); then
  echo "check_src_map: add a line for each folder above to src/README.md" >&2
  exit 1
fi
echo "check_src_map: every source folder is in src/README.md"
