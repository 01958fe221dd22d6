#!/usr/bin/python3
"""Resident memory of each program of a whole gateway, idle and under the
send and receive load, with a full address book; run by hand (root, like
the sandbox), in real time:

    tools/harness/memory_bench.py [--count 20] [--no-book]

One gateway in the sandbox: the simulated modem, msghub (with the driver
mdmlink it starts), inboxkeeper, postrelay delivering to the customer's
HTTP server stand-in, and apigate. The address book is the benchmarks' one,
20,000 contacts in 50 groups, written by addressbook_probe of a benchmarks
build (see README) before msghub starts (--no-book: an empty one, to see
what the book costs). VmRSS and VmHWM come from /proc/PID/status: idle,
after N send requests through the HTTP API have been sent by the driver (as
in send_pace_bench.py), and after N messages from the network have been
received, stored and delivered (as in recv_pace_bench.py).
GW_BUILD_DIR selects the build (default build/), GW_BENCH_BUILD the
benchmarks build (default build-bench/).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

PROGRAMS = ("msghub", "mdmlink", "inboxkeeper", "postrelay", "apigate")
HTTP_PORT = 8080
SCTS = "24/03/01,10:00:%02d+04"


def memory(app, name):
    pids = app.pids(name)
    if not pids:
        return {}
    rc, out, _ = app.run(["cat", f"/proc/{pids[0]}/status"])
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line) if rc == 0 else {}
    return {k: int(fields[k].split()[0]) for k in ("VmRSS", "VmHWM") if k in fields}


def write_book(app):
    probe = os.path.join(os.environ.get("GW_BENCH_BUILD", os.path.join(ROOT, "build-bench")),
                         "tests", "benchmarks", "addressbook_probe")
    if not os.access(probe, os.X_OK):
        raise SystemExit(f"{probe} is missing: cmake -S . -B build-bench -DGW_BENCHMARKS=ON && "
                         "cmake --build build-bench --target addressbook_probe")
    work = tempfile.mkdtemp(prefix="membook.", dir=app.state)
    subprocess.run([probe, "write", work], check=True)
    book = app.path("/var/AddressBook")
    os.makedirs(book, exist_ok=True)
    for name in os.listdir(work):
        shutil.copy(os.path.join(work, name), os.path.join(book, name))
    shutil.rmtree(work)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--no-book", action="store_true")
    args = ap.parse_args()
    from apigate_support import Gateway
    from gwbench import wait_until
    from inbox_peers import start_inbox
    from msghub_support import start_hub
    from postrelay_support import http_customer

    gw = Gateway(faketime=None, config={
        "http_server_conf": "status=disable\nprotocol=1\n",
        "http_server_conf_1": f"hostname=127.0.0.1\nport={HTTP_PORT}\ndefault-page=in/post.php\n"})
    app = gw.app
    with app:
        if not args.no_book:
            write_book(app)
        web = http_customer(app)
        try:
            gw.inbox = start_inbox(app)
            gw.hub = start_hub(app)
            wait_until(lambda: app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 300)
            gw.start_api()
            gw.key = gw.make_key("bench")
            if app.gui_request("set-sms-http set-sms-status enable ") != "SUCCESS":
                raise SystemExit("delivery could not be switched on")
            wait_until(lambda: app.pids("postrelay"), "postrelay to run", 60)
            time.sleep(5)
            figures = {"idle": {p: memory(app, p) for p in PROGRAMS}}

            answers = gw.call(*({"method": "POST", "path": "/api/v1/messages", "fresh": False,
                                 "body": {"to": ["+49151%05d" % i], "text": "Memory bench message %d" % i}}
                                for i in range(args.count)))
            ids = [body["id"] for status, _, body in answers if status == 202]
            if len(ids) != args.count:
                raise SystemExit(f"only {len(ids)} of {args.count} send requests were taken")
            for msgid in ids:
                gw.wait_state(msgid, ("sent",), timeout=args.count * 30 + 120)
            figures["send"] = {p: memory(app, p) for p in PROGRAMS}

            for i in range(args.count):
                app.modem.deliver(sender="+4915112345", text="Memory bench reply %d" % i, scts=SCTS % (i % 60))
            # Each delivered message names its sender twice (the opening and closing tag).
            wait_until(lambda: sum(e.get("body", "").count("SenderNumber") for e in web.entries()) >= 2 * args.count,
                       "the received messages at the customer's server", args.count * 30 + 120, interval=0.5)
            figures["receive"] = {p: memory(app, p) for p in PROGRAMS}
        finally:
            web.close()

    book = "no address book" if args.no_book else "20,000 contacts in 50 groups"
    print(f"resident memory, KiB ({book}; {args.count} messages sent, then {args.count} received; "
          f"build {app.build})")
    print(f"{'program':<14}{'idle RSS':>10}{'send RSS':>10}{'recv RSS':>10}{'peak (HWM)':>12}")
    for p in PROGRAMS:
        row = [figures[stage].get(p, {}).get("VmRSS", 0) for stage in ("idle", "send", "receive")]
        peak = figures["receive"].get(p, {}).get("VmHWM", 0)
        print(f"{p:<14}{row[0]:>10}{row[1]:>10}{row[2]:>10}{peak:>12}")


if __name__ == "__main__":
    main()
