#!/usr/bin/env bash
# Builds the gateway. Usage: build.sh [plain|sanitize|ppc] ; prints the build directory.
# ppc is the appliance target (32-bit big-endian), cross-built; its tests run under qemu.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}
# Warnings are errors here; the target build is a Release build, so the
# optimised builds stay free of warnings too.
case "$flavour" in
  plain) dir="$root/build"; flags=(-DGW_WERROR=ON) ;;
  sanitize) dir="$root/build-asan"; flags=(-DGW_WERROR=ON -DGW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  ppc) dir="$root/build-ppc"; flags=(-DGW_WERROR=ON -DCMAKE_BUILD_TYPE=Release
         -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-ppc.cmake") ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" >&2
echo "$dir"
