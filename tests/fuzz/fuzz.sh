#!/bin/sh
# Builds and runs the receive-parser fuzz target with libFuzzer, ASan and
# UBSan (Debian's clang). Not part of CI.
#   tests/fuzz/fuzz.sh [seconds] [extra libFuzzer options]
# Environment: FUZZ_SRC (source tree, default this repository),
#              FUZZ_OUT (build and corpus directory, default build-fuzz).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=${FUZZ_SRC:-$(cd "$here/../.." && pwd)}
out=${FUZZ_OUT:-$src/build-fuzz}
seconds=${1:-600}
[ $# -gt 0 ] && shift
mkdir -p "$out/corpus"
cp -n "$here"/seeds/* "$out/corpus/" 2>/dev/null || true

sources=$(ls "$src"/common/*.cpp "$src"/mdmlink/*.cpp | grep -v '/mdmlink/main.cpp$')
clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$src/common" -I"$src/mdmlink" -I"$src/tests/support" \
    "$here/fuzz_receive.cpp" $sources -o "$out/fuzz_receive"

cd "$out"
exec ./fuzz_receive -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$@" corpus
