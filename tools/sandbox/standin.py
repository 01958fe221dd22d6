#!/usr/bin/python3
"""Stand-in for an outside program of the appliance (time client, archive
script, web server, flash tool). It records how it was called and, for the
web server, the signals it receives; the name it was installed under says
which one it is."""
import json
import os
import signal
import sys
import time

NAME = os.path.basename(sys.argv[0])
LOG = "/var/log/standins.jsonl"


def record(**what):
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps({"name": NAME, "pid": os.getpid(), **what}) + "\n")


def main():
    record(event="called", argv=sys.argv[1:], cwd=os.getcwd())
    if NAME == "boa":
        # The web server keeps running and takes the inbox's signals.
        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP):
            signal.signal(sig, lambda s, _f: record(event="signal", signal=signal.Signals(s).name))
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        while True:
            time.sleep(3600)
    code = os.environ.get("GW_STANDIN_EXIT_" + NAME.upper().replace("-", "_"), "0")
    sys.exit(int(code))


if __name__ == "__main__":
    main()
