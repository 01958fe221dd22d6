#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, and
# those of the extra lists given as arguments; then the browser tests' npm
# package (tests/browser, pinned by its package-lock.json).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t packages < <(cat "$here"/packages.txt "$here"/packages-*.txt "$@" 2>/dev/null | sed 's/#.*//' | awk 'NF' | sort -u)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  if ! "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${as_root[@]}" apt-get update
    "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# playwright-core drives Debian's chromium (/usr/bin/chromium); it never
# fetches a browser of its own. Installed again only when the lock changed.
browser=$here/../tests/browser
if ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.gw-installed-lock.json"; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$browser" --no-audit --no-fund >&2
  cp "$browser/package-lock.json" "$browser/node_modules/.gw-installed-lock.json"
fi
