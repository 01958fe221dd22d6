#!/usr/bin/python3
"""Receive latency and throughput of the modem driver against the simulated
modem, in real time, with the stated waits and with "send-pace=answers";
run by hand (root, like the sandbox):

    tools/bench/recv_pace_bench.py [--samples 3] [--count 20] [--mode pdu|text] [--serial]

The test stands in for msghub's socket. For each pace it measures: one
message routed as "+CMT:" and one stored and announced ("+CMTI:"), from the
network's delivery to the record at the socket (median of --samples);
--count messages arriving at once, routed and stored, per minute (from the
first delivery to the last record); and the storage sweep after start-up
that finds nothing (from the simulator's transcript: the first "AT+CPMS"
of the sweep to the answer of its last). The simulator has no baud-rate
limit; a 115200-baud line adds about 30 ms for a full 160-character PDU.
The two paces run side by side (--serial: one by one). Build first
(scripts/build.sh plain); GW_BUILD_DIR selects the build.
"""
import argparse
import json
import os
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "modemsim"))

SCTS = "26/12/20,12:00:00+04"


def records_until(server, count, timeout, seen):
    """Arrival times of `count` received records at the socket after the
    first `seen` messages (the stand-in may read on its own meanwhile)."""
    times = []
    deadline = time.time() + timeout
    while len(times) < count:
        left = deadline - time.time()
        if left <= 0:
            raise RuntimeError(f"{len(times)} of {count} records within {timeout} s")
        select.select([server.sock], [], [], min(left, 0.002))
        server.poll()
        for m in server.received[seen:]:
            if m.startswith("SMSG"):
                times.append(time.time())  # within 2 ms of its arrival
        seen = len(server.received)
    return times


def sweep_seconds(transcript):
    """The start-up sweep: its first "AT+CPMS=" to the answer of the last."""
    lists = [i for i, e in enumerate(transcript) if e["dir"] == "in" and "AT+CMGL" in e["data"]]
    if len(lists) < 2:
        return None
    first = max((i for i in range(lists[0]) if transcript[i]["dir"] == "in"
                 and 'AT+CPMS="SM"' in transcript[i]["data"]), default=None)
    last = next((i for i in range(lists[1], len(transcript)) if transcript[i]["dir"] == "in"
                 and 'AT+CPMS="SM"' in transcript[i]["data"]), None)
    if first is None or last is None:
        return None
    answer = next((e for e in transcript[last + 1:] if e["dir"] == "out" and "OK" in e["data"]), None)
    return round((answer or transcript[last])["t"] - transcript[first]["t"], 3)


def driver_run(samples, count, mode, paced):
    import gwbench
    api = ("pdu-status=enable\n" if mode == "pdu" else "") + ("send-pace=answers\n" if paced else "")
    with gwbench.Appliance(faketime=None, config={"general_conf": "log_level=3\n", "api.conf": api}) as app:
        server = gwbench.ServerStandIn(app)
        app.spawn([app.program("mdmlink"), "/dev/ttyS0"], name="mdmlink")
        server.wait_message(lambda m: m == "P_JB", "the driver's first job request", 300)
        # The start-up sweep has run once both storages were listed and SM chosen again.
        gwbench.wait_until(lambda: sweep_seconds(app.modem.transcript()) is not None, "the start-up sweep", 300)
        time.sleep(3)
        result = {"sweep": sweep_seconds(app.modem.transcript())}
        n = 0
        for route in ("cmt", "cmti"):
            lat = []
            for _ in range(samples):
                seen = len(server.poll())
                t0 = time.time()
                app.modem.deliver("+49151%05d" % n, "bench %d" % n, scts=SCTS, route=route)
                n += 1
                (t1,) = records_until(server, 1, 60, seen)
                lat.append(t1 - t0)
                time.sleep(1.5)  # apart from the next one
            result[route + "_latency"] = round(statistics.median(lat), 3)
        for route in ("cmti", "cmt"):
            seen = len(server.poll())
            t0 = time.time()
            for _ in range(count):
                app.modem.deliver("+49151%05d" % n, "bench %d" % n, scts=SCTS, route=route)
                n += 1
            try:
                times = records_until(server, count, count * 10 + 60, seen)
            except RuntimeError:
                if os.environ.get("RECV_BENCH_DUMP"):
                    with open(os.environ["RECV_BENCH_DUMP"], "w") as f:
                        f.write("\n".join(m for m in server.received if m.startswith("SMSG")) + "\n----\n")
                        f.write("\n".join(e["dir"] + " %.3f " % e["t"] + repr(e["data"]) for e in app.modem.transcript()))
                raise
            result[route + "_per_minute"] = round(count * 60.0 / (times[-1] - t0), 1)
            time.sleep(1.5)
        server.close()
        return result


ROWS = [
    ("one SMS routed as \"+CMT:\" to msghub's socket", "cmt_latency", "s"),
    ("one SMS stored and announced (\"+CMTI:\") to msghub's socket", "cmti_latency", "s"),
    ("{count} SMS arriving at once, stored (\"+CMTI:\")", "cmti_per_minute", " per minute"),
    ("{count} SMS arriving at once, routed (\"+CMT:\")", "cmt_per_minute", " per minute"),
    ("storage sweep after start-up that finds nothing", "sweep", "s"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--samples", type=int, default=3)
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--mode", choices=("pdu", "text"), default="pdu")
    ap.add_argument("--serial", action="store_true", help="one run at a time")
    ap.add_argument("--one", choices=("stated", "paced"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        print(json.dumps(driver_run(args.samples, args.count, args.mode, args.one == "paced")))
        return
    procs = []
    for who in ("stated", "paced"):
        p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--samples", str(args.samples),
                              "--count", str(args.count), "--mode", args.mode, "--one", who],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        procs.append((who, p))
        if args.serial:
            p.wait()
    results = {}
    for who, p in procs:
        out, err = p.communicate()
        if p.returncode != 0:
            sys.exit(f"{who}: failed: {err.decode(errors='replace')[-800:]}")
        results[who] = json.loads(out.decode().strip().splitlines()[-1])
    print(f"mdmlink receiving, {args.mode.upper()} mode, real time, simulated modem (no baud-rate limit); "
          f"machine: {os.cpu_count()} CPUs, {os.uname().sysname} {os.uname().release}")
    print(f"| work | stated waits | send-pace=answers |\n|---|---|---|")
    for label, key, unit in ROWS:
        cells = [f"{results[w][key]}{unit}" if results[w].get(key) is not None else "–" for w in ("stated", "paced")]
        print(f"| {label.format(count=args.count)} | {cells[0]} | {cells[1]} |")


if __name__ == "__main__":
    main()
