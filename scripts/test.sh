#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the plain build, the
# sanitizer build, the appliance target under qemu and the Debian package.
# Fails when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The whole-program tests run in a sandbox that mounts its own /tmp and /var.
case "$(realpath "$root")/" in
  /tmp/*|/var/*)
    echo "test.sh: the checkout is under /tmp or /var ($root), which the test sandbox covers with its own;" \
         "clone it elsewhere (e.g. under /work, /srv or \$HOME) and run the tests from there" >&2
    exit 2 ;;
esac
"$root/scripts/setup.sh"

# The whole-program tests mostly wait on compressed time, so a small machine
# still runs four at once.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4

status=0
for flavour in plain sanitize ppc; do
  dir=$("$root/scripts/build.sh" "$flavour")
  echo "== tests: $flavour build"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  if ! ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600; then
    status=1
  fi
  # The appliance's flash: the installed size, in every run's output.
  if [ "$flavour" = ppc ] && ! "$root/scripts/footprint.sh" "$dir"; then
    status=1
  fi
done
# The Debian package on a throwaway Debian 12 root: lint, install, start,
# stop, upgrade and purge.
echo "== tests: package"
if ! "$root/scripts/package-test.sh"; then
  status=1
fi
exit $status
