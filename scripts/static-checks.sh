#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the program sources
# of a build (its compile_commands.json). Usage: static-checks.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: static-checks.sh BUILD_DIR}
tidy=${CLANG_TIDY:-clang-tidy-14}
# The programs' own files: not the tests, not the fetched libraries.
mapfile -t files < <(python3 - "$root" "$build/compile_commands.json" <<'PY'
import json, os, sys
root, db = sys.argv[1], sys.argv[2]
for entry in json.load(open(db)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if not rel.startswith("..") and rel.split(os.sep)[0] not in ("tests", "tools") and "build" not in rel.split(os.sep)[0]:
        print(path)
PY
)
if [ "${#files[@]}" -eq 0 ]; then
  echo "no program sources in $build/compile_commands.json" >&2
  exit 1
fi
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# The build's flags are GCC's: clang need not know each warning option.
printf '%s\n' "${files[@]}" | xargs -P"$jobs" -n4 "$tidy" -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option
