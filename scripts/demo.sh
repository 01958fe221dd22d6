#!/usr/bin/env bash
# Installs what is needed, builds, and runs the gateway's programs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir=$("$root/scripts/build.sh" plain)

echo "== start-up of the four programs"
for p in msghub inboxkeeper postrelay; do
  "$dir/$p/$p"
done
"$dir/mdmlink/mdmlink" /dev/ttyS0
