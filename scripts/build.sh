#!/usr/bin/env bash
# Builds the gateway. Usage: build.sh [plain|sanitize] ; prints the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}
case "$flavour" in
  plain) dir="$root/build"; flags=() ;;
  sanitize) dir="$root/build-asan"; flags=(-DGW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" >&2
echo "$dir"
