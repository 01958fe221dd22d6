#!/usr/bin/env bash
# Installs the appliance's programs from a target build into BUILD/appliance-install
# (stripped, one binary and a link per program) and prints their size beside
# that of the separate static binaries they replace.
# Usage: footprint.sh [BUILD]   (default: build-ppc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-ppc}
stage=$build/appliance-install
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" --strip >/dev/null

# Before: the separate binaries of the target build (Release, -O3, stripped)
# as they were when the programs became one binary.
declare -A before=([msghub]=4077904 [inboxkeeper]=3750216 [postrelay]=2103708 [mdmlink]=1382644
                   [apigate]=5585548 [gwctl]=3684656)
programs=(msghub inboxkeeper postrelay mdmlink apigate gwctl)
# The budget: 3.7 MB, a third of the 11.2 MB the four programs took before.
budget=3700000

size_of() { stat -c %s "$1"; }
printf '== appliance install (%s, stripped), bytes\n' "$stage/bin"
printf '%-14s %12s %12s\n' program before after
total_before=0
for p in "${programs[@]}"; do
  target=$(readlink "$stage/bin/$p")
  printf '%-14s %12d %12s\n' "$p" "${before[$p]}" "-> $target"
  total_before=$(( total_before + before[$p] ))
done
total_after=0
for f in "$stage"/bin/*; do
  [ -L "$f" ] && continue
  printf '%-14s %12s %12d\n' "$(basename "$f")" - "$(size_of "$f")"
  total_after=$(( total_after + $(size_of "$f") ))
done
printf '%-14s %12d %12d\n' total "$total_before" "$total_after"
printf 'budget %d (a third of the four programs before): %s\n' "$budget" \
  "$([ "$total_after" -le "$budget" ] && echo within || echo OVER)"
