#!/usr/bin/python3
"""Receive latency and throughput of the modem driver against the simulated
modem, in real time, with the stated waits and with "send-pace=answers",
beside Debian's gammu-smsd on the same simulator; run by hand (root, like
the sandbox):

    tools/harness/recv_pace_bench.py [--samples 3] [--count 20] [--mode pdu|text] [--serial] [--no-gammu]

The driver runs with a stand-in for msghub's socket. For each pace it
measures: one message routed as "+CMT:" and one stored and announced
("+CMTI:"), from the network's delivery to the record at the socket (median
of --samples); --count messages arriving at once, routed and stored, per
minute (from the first delivery to the last record); the storage sweep after
start-up that finds nothing (from the simulator's transcript: the first
"AT+CPMS" of the sweep to the answer of its last); its CPU while idle. In
PDU mode the whole gateway then runs (msghub, inboxkeeper, postrelay, push
delivery on) and the time from the network to the customer's web server is
taken. gammu-smsd (files backend) has no routed road: it is timed from the
delivery to the file in its inbox, as shipped, polling every second, and
without its loop sleep. All messages are 160 characters. The simulator has
no baud-rate limit; the "at 115200 baud" column adds the line time of the
bytes the modem and the driver exchanged meanwhile (a full PDU is about 30
ms). The runs go side by side (--serial: one by one). Build first
(scripts/build.sh plain); GW_BUILD_DIR selects the build.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "modemsim"))

SCTS = "26/12/20,12:00:00+04"


def text(n):
    """A full single-part message: 160 characters of the default alphabet."""
    return (f"bench {n:05d} " + "the quick brown fox jumps over the lazy dog " * 4)[:160]


LINE_BPS = 115200 / 10.0  # bytes per second of an 8N1 line


def line_bytes(transcript, t0, t1):
    """Bytes the line carried, both ways, between two moments."""
    return sum(len(e["data"]) for e in transcript if t0 - 0.0005 <= e["t"] <= t1 + 0.0005)


def idle_cpu(read_stat, seconds=5.0):
    """Share of one CPU a process uses while nothing arrives."""
    def ticks():
        fields = read_stat().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    a = ticks()
    time.sleep(seconds)
    return round((ticks() - a) / os.sysconf("SC_CLK_TCK") / seconds * 100, 1)


def records_until(server, count, timeout, seen):
    """Arrival times of `count` received records at the socket after the
    first `seen` messages (the stand-in may read on its own meanwhile)."""
    times = []
    deadline = time.time() + timeout
    while len(times) < count:
        left = deadline - time.time()
        if left <= 0:
            raise RuntimeError(f"{len(times)} of {count} records within {timeout} s")
        server.wait_received(lambda got: len(got) > seen, left)
        for m in server.received[seen:]:
            if m.startswith("SMSG"):
                times.append(time.time())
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
        pid = app.pids("mdmlink")[0]
        result["idle_cpu"] = idle_cpu(lambda: app.run(["cat", f"/proc/{pid}/stat"])[1])

        def on_line(mark, t0, t1):
            # The simulator's clock is its own: its first entry is the delivery at t0.
            tr = app.modem.transcript(mark)
            return line_bytes(tr, tr[0]["t"], tr[0]["t"] + (t1 - t0)) / LINE_BPS

        n = 0
        for route in ("cmt", "cmti"):
            lat, slow = [], []
            for _ in range(samples):
                seen = len(server.poll())
                mark = len(app.modem.transcript())
                t0 = time.time()
                app.modem.deliver("+49151%05d" % n, text(n), scts=SCTS, route=route)
                n += 1
                (t1,) = records_until(server, 1, 60, seen)
                lat.append(t1 - t0)
                slow.append(t1 - t0 + on_line(mark, t0, t1))
                time.sleep(1.5)  # apart from the next one
            result[route + "_latency"] = round(statistics.median(lat), 3)
            result[route + "_latency_115200"] = round(statistics.median(slow), 3)
        for route in ("cmti", "cmt"):
            seen = len(server.poll())
            mark = len(app.modem.transcript())
            t0 = time.time()
            for _ in range(count):
                app.modem.deliver("+49151%05d" % n, text(n), scts=SCTS, route=route)
                n += 1
            try:
                times = records_until(server, count, count * 10 + 60, seen)
            except RuntimeError as err:
                dump = os.environ.get("RECV_BENCH_DUMP") or tempfile.mktemp(prefix="recv_bench_dump.", dir="/tmp")
                with open(dump, "w") as f:
                    f.write("\n".join(m for m in server.received if m.startswith("SMSG")) + "\n----\n")
                    f.write("\n".join(e["dir"] + " %.3f " % e["t"] + repr(e["data"]) for e in app.modem.transcript()))
                result[route + "_per_minute"] = f"{err} (records and transcript: {dump})"
                time.sleep(1.5)
                continue
            result[route + "_per_minute"] = round(count * 60.0 / (times[-1] - t0), 1)
            result[route + "_per_minute_115200"] = round(
                count * 60.0 / (times[-1] - t0 + on_line(mark, t0, times[-1])), 1)
            time.sleep(1.5)
        server.close()
        return result


def road_run(samples, paced):
    """The whole road: network to the customer's web server (a Node server in
    the sandbox) through the driver, msghub, inboxkeeper and postrelay, with
    push delivery on."""
    import gwbench
    import inbox_peers
    import demo
    config = {"general_conf": "log_level=3\n",
              "api.conf": "pdu-status=enable\n" + ("send-pace=answers\n" if paced else ""),
              "http_server_conf": "status=disable\nprotocol=1\n",
              "http_server_conf_1": f"hostname=127.0.0.1\nport={demo.CUSTOMER_PORT}\ndefault-page=sms/incoming\n"}
    with gwbench.Appliance(faketime=None, config=config) as app:
        inbox_peers.start_inbox(app)
        app.spawn([app.program("msghub")], name="msghub")
        gwbench.wait_until(lambda: app.syslog(text="Send Message to SMS Server: [P_JB]"), "the driver's job request", 300)
        gwbench.wait_until(lambda: sweep_seconds(app.modem.transcript()) is not None, "the start-up sweep", 300)
        customer, record = demo.start_customer_server(app)
        try:
            app.gui_request("set-sms-http set-sms-status enable ")
            gwbench.wait_until(lambda: os.path.exists(app.path("/var/run/UNIXSOCKETHTTP")), "the delivery client", 60)
            time.sleep(3)

            def posts():
                try:
                    with open(record) as f:
                        return sum(1 for line in f if line.strip())
                except FileNotFoundError:
                    return 0
            result, n = {}, 0
            for route in ("cmt", "cmti"):
                lat = []
                for _ in range(samples):
                    before = posts()
                    t0 = time.time()
                    app.modem.deliver("+49152%05d" % n, text(n), scts=SCTS, route=route)
                    n += 1
                    deadline = t0 + 60
                    while posts() == before:
                        if time.time() > deadline:
                            raise RuntimeError("no post at the customer's server within 60 s")
                        time.sleep(0.001)
                    lat.append(time.time() - t0)
                    time.sleep(1.5)
                result["road_" + route] = round(statistics.median(lat), 3)
            return result
        finally:
            customer.kill()
            customer.wait(10)


# gammu-smsd as shipped, and tuned for latency: it looks for new messages
# after every idle outbox scan (CommTimeout) and sleeps LoopSleep between
# loop passes; the status checks only cost time here.
GAMMU_TUNING = {
    "defaults": "",
    "1 s": "CommTimeout = 1\nReceiveFrequency = 1\nLoopSleep = 1\nStatusFrequency = 0\n"
           "CheckSecurity = 0\nCheckBattery = 0\nCheckSignal = 0\nCheckNetwork = 0\n",
    "busy": "CommTimeout = 0\nReceiveFrequency = 0\nLoopSleep = 0\nStatusFrequency = 0\n"
            "CheckSecurity = 0\nCheckBattery = 0\nCheckSignal = 0\nCheckNetwork = 0\n",
}


def gammu_run(samples, count, tuning):
    """Stored-and-announced messages through gammu-smsd (files backend) on
    the same simulator: from the network's delivery to the file in its
    inbox. It has no routed ("+CMT:") road."""
    from client import Simulator
    work = tempfile.mkdtemp(prefix="smsdbench.", dir="/run")
    sim = Simulator(time_scale=1, args=["--plain-cfun"])
    proc = None
    try:
        from send_pace_bench import gammu_settings
        rc = gammu_settings(work, sim.slave_path, GAMMU_TUNING[tuning])
        inbox = os.path.join(work, "inbox")
        proc = subprocess.Popen(["gammu-smsd", "-c", rc], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 60
        while time.time() < end and b"AT+CMGL" not in sim.client.transcript_bytes("in") \
                and b"AT+CMGR" not in sim.client.transcript_bytes("in"):
            time.sleep(0.2)
        time.sleep(3)

        def files_until(total, timeout):
            deadline = time.time() + timeout
            while len(os.listdir(inbox)) < total:
                if time.time() > deadline:
                    raise RuntimeError(f"{len(os.listdir(inbox))} of {total} files within {timeout} s")
                time.sleep(0.002)
            return time.time()

        result, n = {}, 0
        lat = []
        for _ in range(samples):
            t0 = time.time()
            sim.client.deliver("+49151%05d" % n, text(n), scts=SCTS, route="cmti")
            n += 1
            lat.append(files_until(n, 60) - t0)
            time.sleep(1.5)
        result["cmti_latency"] = round(statistics.median(lat), 3)
        t0 = time.time()
        for _ in range(count):
            sim.client.deliver("+49151%05d" % n, text(n), scts=SCTS, route="cmti")
            n += 1
        result["cmti_per_minute"] = round(count * 60.0 / (files_until(n, count * 10 + 60) - t0), 1)
        time.sleep(1.5)
        with open(f"/proc/{proc.pid}/stat") as f:
            result["idle_cpu"] = idle_cpu(lambda: f.seek(0) or f.read())
        return result
    finally:
        if proc and proc.poll() is None:
            proc.terminate()
            proc.wait(10)
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


ROWS = [
    ("one SMS routed as \"+CMT:\" to msghub's socket", "cmt_latency", " s"),
    ("one SMS stored and announced (\"+CMTI:\") to msghub's socket / to gammu-smsd's inbox file",
     "cmti_latency", " s"),
    ("{count} SMS arriving at once, stored (\"+CMTI:\")", "cmti_per_minute", " per minute"),
    ("{count} SMS arriving at once, routed (\"+CMT:\")", "cmt_per_minute", " per minute"),
    ("the whole road to the customer's web server, push on, \"+CMT:\"", "road_cmt", " s"),
    ("the whole road to the customer's web server, push on, \"+CMTI:\"", "road_cmti", " s"),
    ("storage sweep after start-up that finds nothing", "sweep", " s"),
    ("CPU while idle (share of one CPU)", "idle_cpu", " %"),
]
COLUMNS = [("stated waits", "stated"), ("send-pace=answers", "paced"),
           ("send-pace=answers at 115200 baud (line time added)", "paced@115200"),
           ("gammu-smsd, defaults", "gammu:defaults"), ("gammu-smsd, polling every 1 s", "gammu:1 s"),
           ("gammu-smsd, no sleep (LoopSleep=0)", "gammu:busy")]


def one(args, who):
    if who.startswith("gammu:"):
        return gammu_run(args.samples, args.count, who.split(":", 1)[1])
    if args.mode == "text":
        result = driver_run(args.samples, args.count, args.mode, who == "paced")
    else:
        result = {**driver_run(args.samples, args.count, args.mode, who == "paced"), **road_run(args.samples, who == "paced")}
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--samples", type=int, default=3)
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--mode", choices=("pdu", "text"), default="pdu")
    ap.add_argument("--serial", action="store_true", help="one run at a time")
    ap.add_argument("--no-gammu", action="store_true", help="the driver only")
    ap.add_argument("--one", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        print(json.dumps(one(args, args.one)))
        return
    runs = ["stated", "paced"]
    if not args.no_gammu:
        if shutil.which("gammu-smsd") is None:
            sys.exit("gammu-smsd is not installed (scripts/packages-bench.txt)")
        runs += [w for _, w in COLUMNS if w.startswith("gammu:")]
    procs = []
    for who in runs:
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
    paced = results["paced"]
    results["paced@115200"] = {k: paced.get(k + "_115200") for k in ("cmt_latency", "cmti_latency",
                                                                    "cmt_per_minute", "cmti_per_minute")}
    columns = [(title, who) for title, who in COLUMNS if who in results]
    print(f"receiving, {args.mode.upper()} mode, real time, one simulated modem (no baud-rate limit), "
          f"{args.count} and single messages of 160 characters; machine: {os.cpu_count()} CPUs, "
          f"{os.uname().sysname} {os.uname().release}")
    print("| work | " + " | ".join(t for t, _ in columns) + " |")
    print("|---|" + "---|" * len(columns))
    for label, key, unit in ROWS:
        cells = [f"{results[w][key]}{unit}" if results[w].get(key) is not None else "–" for _, w in columns]
        print(f"| {label.format(count=args.count)} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
