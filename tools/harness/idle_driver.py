#!/usr/bin/python3
"""Stands in for the modem driver where a test plays the driver itself:
bound as /bin/mdmlink, it records how it was started and waits to be
ended, holding neither the serial line nor the command port."""
import json
import os
import signal
import sys
import time

with open("/var/log/idle_driver.jsonl", "a", encoding="utf-8") as f:
    f.write(json.dumps({"pid": os.getpid(), "argv": sys.argv[1:]}) + "\n")
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    time.sleep(3600)
