#!/usr/bin/python3
"""Send throughput of the modem driver against the simulated modem, beside
Debian's gammu-smsd, in real time; run by hand (root, like the sandbox):

    tools/harness/send_pace_bench.py [--count 20] [--delays 3,0] [--serial]

For each network delay of the "+CMGS:" answer (the simulator's prompt comes
at once), N single-part messages go through: the whole driver (mdmlink in
the sandbox, N inline jobs on its command port) with the stated waits and
with "send-pace=answers", and gammu-smsd (files backend, N messages in its
outbox) on the same simulator. The driver gets its jobs as from the server:
the next one when it asks for work ("P_JB"). Segments per minute are taken between the
first and the last message the network got: (N - 1) * 60 / seconds. For the
driver it also shows where the time of one message goes, from the
simulator's transcript. The runs go side by side (--serial: one by one).
Build first (scripts/build.sh plain); GW_BUILD_DIR selects the build.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "modemsim"))

TEXT = "Pace bench message %03d"
NUMBER = "4915100%05d"


def driver_run(count, delay, paced):
    import gwbench
    api = "pdu-status=enable\n" + ("send-pace=answers\n" if paced else "")
    with gwbench.Appliance(faketime=None, config={"general_conf": "log_level=3\n", "api.conf": api}) as app:
        server = gwbench.ServerStandIn(app)
        app.spawn([app.program("mdmlink"), "/dev/ttyS0"], name="mdmlink")
        server.wait_message(lambda m: m == "P_JB", "the driver's first job request", 300)
        gwbench.wait_until(lambda: b"AT+CNMI" in app.modem.transcript_bytes("in"), "the initialisation", 300)
        time.sleep(4)  # the initialisation's last reads and the user init strings
        if delay:
            app.modem.fault("slow", count=None, prefix="AT+CMGS", delay=delay, stage="submit")
        mark = len(app.modem.transcript())
        # As the server does: the next job when the driver asks for one ("P_JB").
        server.poll()
        server.received.clear()
        deadline = time.time() + count * (delay + 10) + 60
        for i in range(count):
            text = TEXT % i
            app.driver_command(f"message 0^|^{NUMBER % i}^|^0^|^{len(text)}^|^{text}")
            while not server.wait_received(lambda got: "P_JB" in got, 1.0):
                if time.time() > deadline:
                    raise gwbench.BenchError(f"no job request after job {i}")
            server.take("P_JB")
        sent = app.modem.wait_submitted(count, timeout=60)
        result = summary(sent, count)
        result["per_message"] = breakdown(app.modem.transcript(mark))
        server.close()
        return result


def gammu_settings(work, device, extra=""):
    """gammu-smsd's folders (files backend) and settings file in work, for
    the modem at device; returns the settings file's path."""
    for d in ("inbox", "outbox", "sent", "error"):
        os.makedirs(os.path.join(work, d))
    rc = os.path.join(work, "smsdrc")
    with open(rc, "w") as f:
        f.write(f"[gammu]\nconnection = at\ndevice = {device}\nuse_locking = no\n\n"
                f"[smsd]\nservice = files\ninboxpath = {work}/inbox/\noutboxpath = {work}/outbox/\n"
                f"sentsmspath = {work}/sent/\nerrorsmspath = {work}/error/\nlogfile = {work}/smsd.log\n"
                "debuglevel = 0\n" + extra)
    return rc


def gammu_run(count, delay):
    from client import Simulator
    work = tempfile.mkdtemp(prefix="smsdbench.", dir="/run")
    sim = Simulator(time_scale=1, args=["--plain-cfun"])
    proc = None
    try:
        rc = gammu_settings(work, sim.slave_path)
        if delay:
            sim.client.fault("slow", count=None, prefix="AT+CMGS", delay=delay, stage="submit")
        proc = subprocess.Popen(["gammu-smsd", "-c", rc], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 60
        while time.time() < end and b"AT+CNMI" not in sim.client.transcript_bytes("in") \
                and b"AT+CPMS" not in sim.client.transcript_bytes("in"):
            time.sleep(0.2)
        time.sleep(3)
        for i in range(count):
            subprocess.run(["gammu-smsd-inject", "-c", rc, "TEXT", NUMBER % i, "-text", TEXT % i],
                           check=True, capture_output=True)
        sent = sim.client.wait_submitted(count, timeout=count * (delay + 10) + 60)
        return summary(sent, count)
    finally:
        if proc and proc.poll() is None:
            proc.terminate()
            proc.wait(10)
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


def summary(sent, count):
    ok = [s for s in sent if s.get("result") == "ok"][:count]
    times = [s["time"] for s in ok]
    span = times[-1] - times[0] if len(times) > 1 else 0.0
    return {"messages": len(ok), "seconds": round(span, 2),
            "per_minute": round((len(ok) - 1) * 60.0 / span, 1) if span > 0 else None}


def breakdown(transcript):
    """Mean seconds per message: command to prompt, prompt to the message,
    message to the result (the network), result to the next command (the
    driver between messages)."""
    marks = []  # (t, what)
    for e in transcript:
        data = e["data"]
        if e["dir"] == "in" and "AT+CMGS=" in data:
            marks.append((e["t"], "command"))
        if e["dir"] == "out" and "> " in data:
            marks.append((e["t"], "prompt"))
        if e["dir"] == "in" and "\x1a" in data:
            marks.append((e["t"], "message"))
        if e["dir"] == "out" and "+CMGS:" in data:
            marks.append((e["t"], "result"))
    steps = {"command->prompt": [], "prompt->message": [], "message->result": [], "result->next command": []}
    names = {("command", "prompt"): "command->prompt", ("prompt", "message"): "prompt->message",
             ("message", "result"): "message->result", ("result", "command"): "result->next command"}
    for (t0, a), (t1, b) in zip(marks, marks[1:]):
        if (a, b) in names:
            steps[names[(a, b)]].append(t1 - t0)
    return {k: round(sum(v) / len(v), 3) if v else None for k, v in steps.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--delays", default="3,0", help="network delays of the +CMGS: answer, seconds")
    ap.add_argument("--serial", action="store_true", help="one run at a time")
    ap.add_argument("--one", nargs=2, metavar=("WHO", "DELAY"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        who, delay = args.one[0], float(args.one[1])
        result = gammu_run(args.count, delay) if who == "gammu-smsd" else \
            driver_run(args.count, delay, who == "mdmlink-paced")
        print(json.dumps(result))
        return
    if shutil.which("gammu-smsd") is None:
        sys.exit("gammu-smsd is not installed (scripts/packages-bench.txt)")
    runs = [(who, float(d)) for d in args.delays.split(",") for who in ("mdmlink", "mdmlink-paced", "gammu-smsd")]
    procs = []
    for who, delay in runs:
        p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--count", str(args.count),
                              "--one", who, str(delay)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        procs.append((who, delay, p))
        if args.serial:
            p.wait()
    print(f"{args.count} single-part messages, real time; machine: {os.cpu_count()} CPUs, "
          f"{os.uname().sysname} {os.uname().release}")
    print(f"{'sender':<15} {'+CMGS: delay':>12} {'messages':>9} {'seconds':>9} {'segments/min':>13}  per message")
    for who, delay, p in procs:
        out, err = p.communicate()
        if p.returncode != 0:
            print(f"{who:<15} {delay:>11.0f}s  failed: {err.decode(errors='replace')[-800:]}")
            continue
        r = json.loads(out.decode().strip().splitlines()[-1])
        steps = r.get("per_message")
        shown = ", ".join(f"{k} {v}s" for k, v in steps.items()) if steps else ""
        print(f"{who:<15} {delay:>11.0f}s {r['messages']:>9} {r['seconds']:>9} {str(r['per_minute']):>13}  {shown}")


if __name__ == "__main__":
    main()
