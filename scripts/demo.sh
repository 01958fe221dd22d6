#!/usr/bin/env bash
# Installs what is needed, builds, and runs the gateway's main job on the
# simulated appliance (sandbox, simulated modem, compressed time).
# --gui keeps it running at the end with the web GUI reachable from this
# machine (--gui-port PORT, default 8443) until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir=$("$root/scripts/build.sh" plain)
GW_BUILD_DIR="$dir" /usr/bin/python3 "$root/tools/harness/demo.py" "$@"
