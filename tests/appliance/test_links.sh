#!/usr/bin/env bash
# Installs the appliance's programs into a scratch directory and runs each
# through its link: the right program answers, with its own texts and exit
# status, and a name that is none of them gets the usage and status 2.
# Usage: test_links.sh BUILD VERSION [EMULATOR...]
set -uo pipefail
build=$1 version=$2
shift 2
run=("$@")
tmp=$(mktemp -d "$build/appliance-links.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/root" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
bin=$tmp/root/bin
# Links elsewhere, as another install might place them.
mkdir -p "$tmp/other/sbin"
ln -s "$bin/smsgw" "$tmp/other/sbin/postrelay"
ln -s "$bin/smsgw" "$tmp/other/msghub.old"
ln -s "$bin/smsgw" "$tmp/other/mdmlinkx"

failures=0
# path (under the scratch directory); arguments; exit status; first line of stdout; first line of stderr
while IFS=';' read -r path args want_rc want_out want_err; do
  [ -z "$path" ] && continue
  read -r -a argv <<<"$args"
  out=$("${run[@]}" "$tmp/$path" "${argv[@]}" 2>"$tmp/err")
  rc=$?
  err=$(head -n 1 "$tmp/err")
  out=$(head -n 1 <<<"$out")
  want_err=${want_err//@TMP@/$tmp}
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
    echo "FAIL: $path $args: status $rc (want $want_rc), stdout '$out' (want '$want_out'), stderr '$err' (want '$want_err')"
    failures=$((failures + 1))
  fi
done <<EOF_CASES
root/bin/mdmlink;--version;0;mdmlink $version;
root/bin/msghub;--version;0;msghub $version;
root/bin/inboxkeeper;--version;0;inboxkeeper $version;
root/bin/postrelay;--version;0;postrelay $version;
root/bin/apigate;--version;0;apigate $version;
root/bin/gwctl;--version;0;gwctl $version;
root/bin/mdmlink;--help;0;Usage: mdmlink DEVICE;
root/bin/apigate;--help;0;Usage: apigate                    run the HTTP API server;
root/bin/msghub;--bogus;2;;msghub: unknown option '--bogus' (see 'msghub --help')
root/bin/inboxkeeper;extra;2;;inboxkeeper: unexpected argument 'extra' (see 'inboxkeeper --help')
root/bin/gwctl;;2;;gwctl: missing command (see 'gwctl --help')
root/bin/apigate;key;2;;apigate: usage: apigate key create NAME | key list | key revoke ID
other/sbin/postrelay;--version;0;postrelay $version;
root/bin/smsgw;--version;2;;smsgw: '@TMP@/root/bin/smsgw' is not one of its programs
other/msghub.old;--version;2;;smsgw: '@TMP@/other/msghub.old' is not one of its programs
other/mdmlinkx;;2;;smsgw: '@TMP@/other/mdmlinkx' is not one of its programs
EOF_CASES

for p in mdmlink msghub inboxkeeper postrelay apigate gwctl; do
  [ "$(readlink "$bin/$p")" = smsgw ] || { echo "FAIL: $bin/$p is not a link to smsgw"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
