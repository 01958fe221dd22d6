#!/usr/bin/python3
"""What the HTTP front end costs per send request, in real time on the
simulated appliance; run by hand (root, like the sandbox):

    tools/harness/api_bench.py [--count 1000] [--rounds 10]

One gateway (simulated modem, mdmlink, msghub, inboxkeeper, apigate). The
same N send requests go three ways, side by side in rounds of N/rounds so
that the job store grows alike for all: straight to msghub as today's local
front end would (a status record appended, a request file written,
"send-sms api <path>" on UDP 20205, its reply awaited), as HTTPS POSTs over
one keep-alive connection, and as HTTPS POSTs on a fresh connection each
(TLS handshake included). All clients are Python in the sandbox, so the
client's own cost is alike. Reports requests per second, p50/p99 latency,
the ratio to the direct path, and apigate's resident memory idle and after
the load. Build first (scripts/build.sh plain); GW_BUILD_DIR selects the build.
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

CLIENT = r'''
import http.client, json, os, socket, ssl, struct, sys, time
count, rounds, cafile, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=cafile)
body = lambda i: json.dumps({"to": ["+49151%06d" % i], "text": "Bench message %d" % i}).encode()
headers = {"X-API-Key": key, "Content-Type": "application/json"}
STATUS = "/var/config/api_stat.st"

def direct_setup():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(10)
    return s

def direct(sock, i):
    # As a local front end: the next status record, the request file, the datagrams.
    with os.fdopen(os.open(STATUS, os.O_RDWR | os.O_CREAT, 0o644), "r+b") as f:
        data = f.read(8)
        first = struct.unpack("=i", data[4:8])[0] if len(data) >= 8 else 0
        size = f.seek(0, 2)
        if size < 4:
            f.write(b"\0\0\0\0")
            size = 4
            first = 1
        if first == 0:
            first = 1
        msgid = first + (size - 4) // 72
        f.write(struct.pack("=iHH", msgid, 1000 << 6, 0) + b"\0" * 64)
    text = "Bench message %d" % i
    listing = "+49151%06d^|^" % (500000 + i)
    req = "api)|(0)|(%d)|(%s)|(NUMBER:%d:%s)|(NAME::)|(GROUP::" % (len(text), text, len(listing), listing)
    path = "/var/tmp/bench%06d-%d-0-2" % (i, msgid)
    with open(path, "w") as f:
        f.write(req)
    payload = ("send-sms api " + path).encode()
    sock.sendto(str(len(payload)).encode(), ("127.0.0.1", 20205))
    sock.sendto(payload, ("127.0.0.1", 20205))
    sock.recv(65536)

def post(conn, i):
    conn.request("POST", "/api/v1/messages", body=body(i), headers=headers)
    r = conn.getresponse()
    r.read()
    if r.status != 202:
        raise SystemExit("HTTP %d" % r.status)

lat = {"direct": [], "keepalive": [], "fresh": []}
wall = {"direct": 0.0, "keepalive": 0.0, "fresh": 0.0}
sock = direct_setup()
conn = http.client.HTTPSConnection("localhost", 8443, context=ctx, timeout=30)
per = count // rounds
n = 0
for r in range(rounds):
    for way in ("direct", "keepalive", "fresh"):
        start = time.perf_counter()
        for k in range(per):
            i = n + k
            t = time.perf_counter()
            if way == "direct":
                direct(sock, i)
            elif way == "keepalive":
                post(conn, 100000 + i)
            else:
                c = http.client.HTTPSConnection("localhost", 8443, context=ctx, timeout=30)
                post(c, 200000 + i)
                c.close()
            lat[way].append(time.perf_counter() - t)
        wall[way] += time.perf_counter() - start
    n += per
print(json.dumps({"lat": lat, "wall": wall}))
'''


def rss(app, name):
    pids = app.pids(name)
    if not pids:
        return None
    rc, out, _ = app.run(["cat", f"/proc/{pids[0]}/status"])
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    return {k: fields[k].strip() for k in ("VmRSS", "VmHWM") if k in fields}


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=10)
    args = ap.parse_args()
    from apigate_support import CERT, Gateway
    from gwbench import PYTHON
    with Gateway(faketime=None, api_conf="") as gw:
        app = gw.app
        time.sleep(2)
        idle = rss(app, "apigate")
        rc, out, err = app.run([PYTHON, "-c", CLIENT, str(args.count), str(args.rounds), CERT, gw.key],
                               timeout=3600)
        if rc != 0:
            raise SystemExit(err)
        loaded = rss(app, "apigate")
        res = json.loads(out)
    print(f"{args.count} send requests each way, in {args.rounds} rounds side by side (real time)")
    print(f"{'way':<28}{'req/s':>10}{'p50 ms':>10}{'p99 ms':>10}{'x direct':>10}")
    base = None
    for way, label in (("direct", "UDP 20205 + request file"), ("keepalive", "HTTPS, one keep-alive conn"),
                       ("fresh", "HTTPS, fresh connections")):
        lat = res["lat"][way]
        per = res["wall"][way] / len(lat)
        base = base or per
        print(f"{label:<28}{len(lat) / res['wall'][way]:>10.0f}{pct(lat, 50) * 1000:>10.2f}"
              f"{pct(lat, 99) * 1000:>10.2f}{per / base:>10.2f}")
    print(f"apigate resident memory: idle {idle.get('VmRSS')}, after the load {loaded.get('VmRSS')} "
          f"(peak {loaded.get('VmHWM')})")


if __name__ == "__main__":
    main()
