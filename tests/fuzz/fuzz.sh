#!/bin/bash
# Builds the fuzz targets (libFuzzer with ASan and UBSan, Debian's clang)
# and runs each for the given time, at most FUZZ_JOBS at once, each under
# nice in a private mount namespace with its own empty /tmp and /var (the
# parsers write files whose names come from their input). Not part of CI.
#   tests/fuzz/fuzz.sh [seconds] [target...]
#   tests/fuzz/fuzz.sh --build-only
# Environment: FUZZ_SRC (source tree, default this repository),
#              FUZZ_OUT (build, corpus, crashes and logs; default build-fuzz),
#              FUZZ_JOBS (targets at once, default 4).
# Prints per target its executions, coverage (cov/ft) and crash files.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=${FUZZ_SRC:-$(cd "$here/../.." && pwd)}
out=${FUZZ_OUT:-$src/build-fuzz}
jobs=${FUZZ_JOBS:-4}
build_only=0
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift; fi
seconds=${1:-600}
shift $(( $# > 0 ? 1 : 0 ))
only="$*"

case "$out/" in
/tmp/*|/var/*) echo "fuzz.sh: $out lies under /tmp or /var, which each run covers with its own; set FUZZ_OUT elsewhere" >&2; exit 2 ;;
esac

targets="fuzz_receive fuzz_driver_jobs fuzz_gui_command fuzz_send_request fuzz_csv_import fuzz_record_files
fuzz_hub_datagrams fuzz_postrelay_commands fuzz_postrelay_answers fuzz_inbox_requests fuzz_api_requests"
if [ -n "$only" ]; then
    for t in $only; do
        echo "$targets" | tr ' ' '\n' | grep -qx "$t" || { echo "fuzz.sh: no target $t; targets: $targets" >&2; exit 2; }
    done
    targets=$only
fi

# postrelay's TLS library: the cached build from its pinned source.
cmake -S "$here/mbedtls" -B "$out/mbedtls" >/dev/null
. "$out/mbedtls/mbedtls.sh"

flags="-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
includes="-I$src/common -I$src/mdmlink -I$src/msghub -I$src/msghub/addressbook -I$src/msghub/cm -I$src/postrelay
-I$src/inboxkeeper -I$src/apigate -I$src/tests/support -I$src/tests/unit/mdmlink -I$here -I$mbedtls_include"

# What the build gives program_args.cpp (quoted for the sh -c below).
version="-DGW_VERSION='\"fuzz\"'"

# Each program's sources once, instrumented for coverage.
program_sources() {
    case $1 in
    common) ls "$src"/common/*.cpp ;;
    mdmlink) ls "$src"/mdmlink/*.cpp | grep -v '/main.cpp$' ;;
    msghub) ls "$src"/msghub/*.cpp "$src"/msghub/addressbook/*.cpp "$src"/msghub/cm/*.cpp | grep -v '/main.cpp$' ;;
    postrelay) ls "$src"/postrelay/*.cpp | grep -v '/main.cpp$' ;;
    inboxkeeper) ls "$src"/inboxkeeper/*.cpp | grep -v '/main.cpp$' ;;
    # The front end's modules that need no HTTP server library.
    apigate) ls "$src"/apigate/api_requests.cpp "$src"/apigate/json_reader.cpp "$src"/apigate/json_writer.cpp ;;
    esac
}
mkdir -p "$out/obj"
for program in common mdmlink msghub postrelay inboxkeeper apigate; do
    mkdir -p "$out/obj/$program"
    program_sources $program | while read -r f; do
        o="$out/obj/$program/$(basename "$f" .cpp).o"
        # Rebuilt when its source, any header or the TLS library changed since.
        if [ "$o" -nt "$f" ] && [ "$o" -nt "$out/mbedtls/mbedtls.sh" ] &&
           [ -z "$(find "$src/common" "$src/$program" -name '*.h' -newer "$o" | head -n 1)" ]; then
            continue
        fi
        echo "$f $o"
    done
done | xargs -r -n 2 -P "$(nproc)" sh -c "clang++ $flags $version -fsanitize=fuzzer-no-link $(echo $includes) -c \"\$0\" -o \"\$1\""

for t in $targets; do
    case $t in
    fuzz_receive|fuzz_driver_jobs) programs="mdmlink" libs="-lsqlite3" ;;
    fuzz_postrelay_*) programs="postrelay" libs="-lpthread $mbedtls_libs -lsqlite3" ;;
    fuzz_inbox_*) programs="inboxkeeper" libs="-lsqlite3" ;;
    fuzz_api_*) programs="apigate msghub" libs="-lsqlite3" ;;
    *) programs="msghub" libs="-lsqlite3" ;;
    esac
    objects=$(for p in $programs common; do ls "$out/obj/$p"/*.o; done)
    # shellcheck disable=SC2086
    clang++ $flags -fsanitize=fuzzer $includes "$here/$t.cpp" $objects $libs -o "$out/$t"
done
[ $build_only = 1 ] && exit 0

run_one() {
    t=$1
    mkdir -p "$out/corpus/$t" "$out/crashes/$t" "$out/logs"
    cp -n "$here/seeds/$t"/* "$out/corpus/$t/" 2>/dev/null || true
    as_root=""
    [ "$(id -u)" = 0 ] || as_root="--map-root-user"
    nice -n 19 unshare --mount --propagation private $as_root -- sh -c '
        mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /var && cd "$1" &&
        exec "./$2" -max_total_time="$3" -max_len=4096 -timeout=20 -print_final_stats=1 \
            -artifact_prefix="crashes/$2/" "corpus/$2"' sh "$out" "$t" "$seconds" \
        >"$out/logs/$t.log" 2>&1 || true
    last=$(grep -E '^#[0-9]+' "$out/logs/$t.log" | tail -n 1)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log")
    crashes=$(ls "$out/crashes/$t" | wc -l)
    echo "$t: executions ${execs:-?}, $(echo "$last" | grep -oE 'cov: [0-9]+ ft: [0-9]+'), crash files $crashes"
}

running=0
for t in $targets; do
    run_one "$t" &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait
