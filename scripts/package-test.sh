#!/usr/bin/env bash
# Builds the smsgw Debian package and tries it on a throwaway Debian 12:
# lintian, its contents, then install, start (each unit's own ExecStart line,
# the simulated modem as the serial device), stop, upgrade and purge inside a
# minimal Debian 12 made once with debootstrap (kept in the cache), run in
# private mount, PID, network and IPC namespaces so nothing reaches the host.
# Root only; ./scripts/test.sh runs it after the builds' tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --inside ]; then
    work=$2
    R=$work/root
    say() { echo "== $*"; }
    fail() { echo "package-test: FAILED: $*" >&2; exit 1; }
    mount --make-rprivate /
    ip link set lo up
    mkdir -p "$work/up" "$work/wk" "$R"
    mount -t overlay overlay -o "lowerdir=$3,upperdir=$work/up,workdir=$work/wk" "$R"
    mount -t proc proc "$R/proc"
    mount -t tmpfs tmpfs "$R/run"
    mount -t tmpfs tmpfs "$R/tmp"
    mount -t tmpfs -o mode=755 tmpfs "$R/dev"
    for n in null zero full random urandom tty; do touch "$R/dev/$n"; mount --bind "/dev/$n" "$R/dev/$n"; done
    mkdir "$R/dev/pts"; mount --bind /dev/pts "$R/dev/pts"; ln -s pts/ptmx "$R/dev/ptmx"
    cp "$work"/v1/*.deb "$R/tmp/smsgw-1.deb"; cp "$work"/v2/*.deb "$R/tmp/smsgw-2.deb"

    python3 "$root/tools/modemsim/modemsim.py" --link "$work/tty" --control "$work/modem.ctl" \
        --transcript "$work/modem.transcript" >"$work/modemsim.out" 2>&1 &
    for _ in $(seq 100); do [ -L "$work/tty" ] && break; sleep 0.1; done
    [ -L "$work/tty" ] || fail "the modem simulator did not start: $(cat "$work/modemsim.out")"
    # The default host settings name /dev/ttyUSB0.
    touch "$R/dev/ttyUSB0"; mount --bind "$(readlink -f "$work/tty")" "$R/dev/ttyUSB0"

    in_root() { chroot "$R" "$@"; }
    exec_start() { sed -n 's/^ExecStart=//p' "$R/usr/lib/systemd/system/$1.service"; }
    running() { pgrep -x "$1" >/dev/null; }
    wait_for() {  # what, command...
        local what=$1; shift
        for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
        fail "timed out waiting for $what"
    }
    hub_answers() {
        python3 -c 'import socket,sys
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(1)
s.sendto(b"4",("127.0.0.1",20205)); s.sendto(b"ping",("127.0.0.1",20205))
try: s.recv(600)
except OSError: sys.exit(1)' 2>/dev/null
    }
    start_units() {
        # As systemd would: inboxkeeper first, each by its unit's command line
        # (chroot execs it, so $! is the program itself).
        # shellcheck disable=SC2046
        chroot "$R" $(exec_start inboxkeeper) >"$work/inboxkeeper.err" 2>&1 &
        inbox_pid=$!
        # shellcheck disable=SC2046
        chroot "$R" $(exec_start msghub) >"$work/msghub.err" 2>&1 &
        hub_pid=$!
        wait_for "msghub to answer on 20205" hub_answers
        wait_for "msghub to start the modem driver" running mdmlink
        wait_for "the driver to talk to the modem" grep -q "AT" "$work/modem.transcript"
        running inboxkeeper || fail "inboxkeeper is not running: $(cat "$work/inboxkeeper.err")"
    }
    stop_units() {
        # SIGTERM to the main process, then to what is left of the unit's
        # processes (KillMode=control-group); msghub's exit status 1 is a clean stop.
        local rc=0
        kill -TERM "$hub_pid"; wait "$hub_pid" || rc=$?
        [ "$rc" = 1 ] || [ "$rc" = 0 ] || fail "msghub ended with $rc on SIGTERM"
        pkill -TERM -x mdmlink || true
        wait_for "the driver to end" sh -c '! pgrep -x mdmlink >/dev/null'
        kill -TERM "$inbox_pid"; wait "$inbox_pid" || true
        ! running inboxkeeper || fail "inboxkeeper did not end on SIGTERM"
    }

    say "install"
    in_root dpkg -i /tmp/smsgw-1.deb
    for l in var/config:/etc/smsgw var/Jobs:/var/lib/smsgw/Jobs var/Inbox:/var/lib/smsgw/Inbox \
             var/AddressBook:/var/lib/smsgw/AddressBook var/Joining:/var/lib/smsgw/Joining; do
        [ "$(readlink "$R/${l%%:*}")" = "${l#*:}" ] || fail "/${l%%:*} is not a link to ${l#*:}"
    done
    grep -qx "device=/dev/ttyUSB0" "$R/etc/smsgw/mdm0_initstrings" || fail "default modem settings missing"
    ! grep -q "^driver-program=" "$R/etc/smsgw/general_conf" || fail "driver-program set on merged /usr"

    say "start and stop"
    start_units
    [ -f "$R/var/lib/smsgw/Jobs/PendingJobs.db" ] || fail "msghub made no job database under /var/lib/smsgw"
    stop_units

    say "upgrade"
    echo "pdu-status=disable" > "$R/etc/smsgw/api.conf"
    in_root dpkg -i /tmp/smsgw-2.deb
    [ "$(in_root dpkg-query -W -f='${Version}' smsgw)" = "$4" ] || fail "not upgraded to $4"
    [ "$(cat "$R/etc/smsgw/api.conf")" = "pdu-status=disable" ] || fail "the upgrade overwrote a setting"
    grep -q "Version : $4" "$R/etc/smsgw/version" || fail "the version file was not renewed"
    [ -f "$R/var/lib/smsgw/Jobs/PendingJobs.db" ] || fail "the upgrade lost the job database"
    start_units
    stop_units

    say "purge"
    in_root dpkg --purge smsgw
    for p in etc/smsgw var/lib/smsgw var/config var/Jobs var/Inbox var/AddressBook var/Joining usr/bin/msghub \
             usr/sbin/smsgw-host-setup usr/share/smsgw usr/lib/systemd/system/msghub.service; do
        [ ! -e "$R/$p" ] && [ ! -L "$R/$p" ] || fail "/$p is left after the purge"
    done
    # Everything the root gained since it was made (the overlay's upper
    # layer, less the directories it only copied up), less dpkg's records.
    left=$(cd "$work/up" && find . -mindepth 1 \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache \) -prune \
               -o -print | while read -r p; do [ -d "$p" ] && [ -d "$3/$p" ] || echo "$p"; done)
    [ -z "$left" ] || fail "left after the purge: $left"
    say "all passed"
    exit 0
fi

[ "$(id -u)" = 0 ] || { echo "package-test.sh: run it as root" >&2; exit 2; }
start=$(date +%s)
"$root/scripts/setup.sh" "$root/scripts/package-test.txt"
dir=$("$root/scripts/build.sh" plain)
cache=${GW_TARGET_CACHE:-$HOME/.cache/smsgw}/debootstrap/bookworm
work=$(mktemp -d "$dir/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The package twice, the second with a higher version for the upgrade.
base=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
v1=$base v2=$base+upgrade1
for n in 1 2; do
    eval "v=\$v$n"
    cmake -S "$root" -B "$dir" -DGW_PACKAGE_VERSION="$v" >/dev/null
    cpack -G DEB --config "$dir/CPackConfig.cmake" -B "$work/v$n" >/dev/null
done
cmake -S "$root" -B "$dir" -UGW_PACKAGE_VERSION >/dev/null
deb=$(ls "$work"/v1/*.deb)

echo "== lintian $(basename "$deb")"
lint=$(lintian "$deb" || true)
echo "${lint:-(nothing)}"
if echo "$lint" | grep -q '^E:'; then echo "package-test: FAILED: lintian reports errors" >&2; exit 1; fi
echo "== contents"
dpkg-deb -c "$deb"

if [ ! -e "$cache/.complete" ]; then
    echo "== debootstrap Debian 12 into $cache (once)"
    rm -rf "$cache.new"
    mkdir -p "$(dirname "$cache")"
    debootstrap --variant=minbase --include=psmisc,libsqlite3-0 bookworm "$cache.new" http://deb.debian.org/debian >/dev/null
    touch "$cache.new/.complete"
    rm -rf "$cache"
    mv "$cache.new" "$cache"
fi

unshare --mount --net --pid --ipc --fork --mount-proc "$0" --inside "$work" "$cache" "$v2"
echo "package-test: passed in $(( $(date +%s) - start )) s"
