#!/usr/bin/python3
"""Runs programs by hand on the simulated appliance.

    tools/harness/appliance.py [--real-time] [--speed N] [--keep] [--config NAME=TEXT ...]
                             [--server] -- PROGRAM [ARGS...]

Starts the sandbox with the modem simulator on /dev/ttyS0 and the syslog
capture, runs PROGRAM inside it (e.g. /bin/mdmlink /dev/ttyS0, or a
program of the build by its name, e.g. msghub), and prints what it logs
until it ends or Ctrl-C. --server stands in for msghub towards a lone
driver (shared memory, pid file, /var/run/UNIXSOCKET) and prints what the
driver reports. The simulator's control socket is printed, so another
shell can deliver messages with tools/modemsim/client.py.
"""
import argparse
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwbench  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--real-time", action="store_true", help="no compressed time")
    ap.add_argument("--speed", type=int, default=20, help="time compression factor (default 20)")
    ap.add_argument("--keep", action="store_true", help="keep the sandbox's logs under ./appliance-logs")
    ap.add_argument("--config", action="append", default=[], metavar="NAME=TEXT",
                    help="a /var/config file to create (\\n for line breaks)")
    ap.add_argument("--server", action="store_true", help="stand in for the server towards a lone driver")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = [c for c in args.command if c != "--"]
    if not command:
        ap.error("name a program to run")
    config = {}
    for item in args.config:
        name, _, text = item.partition("=")
        config[name] = text.replace("\\n", "\n")
    if args.keep:
        os.environ["GW_TEST_LOGS"] = os.path.abspath("appliance-logs")

    app = gwbench.Appliance(faketime=None if args.real_time else f"+0 x{args.speed}", config=config)
    app.start()
    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    try:
        server = gwbench.ServerStandIn(app) if args.server else None
        prog = command[0]
        if "/" not in prog:
            prog = app.program(prog)
        proc = app.spawn([prog] + command[1:], name=os.path.basename(prog))
        print(f"sandbox state: {app.state}")
        print(f"modem control: {os.path.join(app.state, 'modem.ctl')}  (tools/modemsim/client.py)")
        seen = 0
        while not stop:
            entries = app.read_log("syslog.jsonl").splitlines()
            for line in entries[seen:]:
                e = json.loads(line)
                print(f"[{e['ident']}] {e['text']}")
            seen = len(entries)
            if server:
                for m in server.poll():
                    print(f"to server: {m!r}")
                server.received.clear()
            if not proc.running():
                print(f"{os.path.basename(prog)} ended with {proc.status()['code']}")
                break
            time.sleep(0.2)
    finally:
        app.close(failed=args.keep)


if __name__ == "__main__":
    main()
