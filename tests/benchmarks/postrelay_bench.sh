#!/usr/bin/env bash
# A 56000-byte body posted to a loopback HTTP server (Node's http module):
# postrelay's posting as a whole process, side by side with curl posting
# the same encoded bytes to the same server in the same run.
#   tests/modemsimmarks/postrelay_bench.sh BENCH_BUILD_DIR [RUNS] [TIMER]
# TIMER is a command that takes "-n RUNS --vs 'B' -- A" (default: a shell loop).
# GW_BENCH_TLS=1: both post over HTTPS (Node's https module, a CA and a
# certificate for 127.0.0.1 made with openssl), each checking the server.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?bench build dir}
runs=${2:-30}
timer=${3:-}
work=$(mktemp -d /tmp/relaybench.XXXXXX)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/root/var/run"
port=18089
: > "$work/mode"
scheme=http
ca_arg=""
curl_ca=""
if [ "${GW_BENCH_TLS:-0}" = 1 ]; then
  (cd "$work"
   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
     -subj "/CN=bench CA" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
   openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr \
     -subj "/CN=127.0.0.1" 2>/dev/null
   printf 'subjectAltName=IP:127.0.0.1\n' > srv.ext
   openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile srv.ext -out srv.pem 2>/dev/null)
  export GW_TLS_CERT="$work/srv.pem" GW_TLS_KEY="$work/srv.key"
  scheme=https
  ca_arg="$work/ca.pem"
  curl_ca="--cacert $work/ca.pem"
fi
/usr/bin/node "$here/../../tools/harness/customer_server.js" $port "$work/record" "$work/mode" &
server=$!
for _ in $(seq 200); do [ -e "$work/record.ready" ] && break; sleep 0.05; done
/usr/bin/python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
entry = ("<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+4915112345</SenderNumber>\r\n"
         "<Date>26/12/21</Date>\r\n<Time>01:02:03</Time>\r\n<Message>%s</Message>\r\n</MessageNotification>\r\n")
head = 'XMLDATA=<?xml version="1.0" encoding="ISO-8859-1"?>\r\n<Response>\r\n'
tail = "</Response>"
body = head
i = 0
while True:
    more = entry % ("message %d with a few words &amp; marks &lt;ok&gt;" % i)
    if len(body) + len(more) + len(tail) > 56000:
        break
    body += more
    i += 1
body = body + " " * (56000 - len(body) - len(tail)) + tail
assert len(body) == 56000
open(work + "/body", "wb").write(body.encode("latin-1") + b"\0")
reserved = set(b'"$&+,/:;=?@ <>#%{}|[]\\^~`')
out = bytearray(b"XMLDATA=")
for b in body.encode("latin-1")[8:]:
    out += (b"%%%02X" % b) if b < 0x80 and (b in reserved or chr(b).isspace()) else bytes([b])
open(work + "/encoded", "wb").write(bytes(out) + b"\r\n")
print(f"body {len(body)} bytes, {len(out)} encoded")
PY
a="$build/tests/modemsimmarks/postrelay_post_once $work/root 127.0.0.1 $port $work/body $ca_arg"
b="curl -s -o /dev/null $curl_ca -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @$work/encoded $scheme://127.0.0.1:$port/in/post.php"
$a || { echo "postrelay posting failed" >&2; exit 1; }
if [ -n "$timer" ]; then
  $timer -n "$runs" --vs "$b" -- $a
else
  for cmd in "$a" "$b"; do
    start=$(date +%s.%N)
    for _ in $(seq "$runs"); do eval "$cmd" >/dev/null 2>&1; done
    end=$(date +%s.%N)
    echo "$(echo "($end - $start) * 1000 / $runs" | bc -l | cut -c1-6) ms per run: ${cmd%% *}"
  done
fi
