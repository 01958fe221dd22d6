#!/usr/bin/python3
"""GSM modem simulator on a pseudo-terminal, driven over a control socket.

    modemsim.py --link PATH --control SOCKPATH [--transcript FILE]
                [--submitted FILE] [--slave-file FILE] [--time-scale F] ...

Prints the slave pty path on stdout once the control socket accepts
connections, then serves until killed (SIGTERM/SIGINT end it cleanly).
"""

import argparse
import errno
import fcntl
import heapq
import json
import os
import select
import signal
import socket
import sys
import termios
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import modem as modemlib  # noqa: E402
import pdu as pducodec    # noqa: E402


class Host:
    """Output queue and timers of the modem, in real seconds = modem
    seconds / time_scale."""

    def __init__(self, time_scale, transcript_file=None, record_files=None):
        self.scale = time_scale
        self.out = []              # [(ready time, bytes)] in order
        self.last_ready = 0.0
        self.timers = []
        self.seq = 0
        self.cancelled = set()
        self.transcript = []
        self.t0 = time.monotonic()
        self.transcript_file = transcript_file
        self.record_files = record_files or {}

    def now(self):
        return time.monotonic()

    def write(self, data, delay=0.0):
        ready = max(self.now(), self.last_ready) + delay / self.scale
        self.last_ready = ready
        self.out.append([ready, bytes(data)])

    def write_urgent(self, data):
        """Output that does not wait behind a delayed answer (a report the
        modem sends while it is still busy with a slow command)."""
        now = self.now()
        pos = 0
        while pos < len(self.out) and self.out[pos][0] <= now:
            pos += 1
        self.out.insert(pos, [now, bytes(data)])
        if pos == len(self.out) - 1:
            self.last_ready = max(self.last_ready, now)

    def call_later(self, delay, fn):
        self.seq += 1
        heapq.heappush(self.timers, (self.now() + delay / self.scale, self.seq, fn))
        return self.seq

    def cancel(self, handle):
        if handle is not None:
            self.cancelled.add(handle)

    def on_record(self, kind, record):
        f = self.record_files.get(kind)
        if f:
            f.write(json.dumps(record) + "\n")
            f.flush()

    def log(self, direction, data):
        entry = {"n": len(self.transcript), "t": round(self.now() - self.t0, 6),
                 "wall": time.time(), "dir": direction, "data": data.decode("latin-1")}
        self.transcript.append(entry)
        if self.transcript_file:
            self.transcript_file.write(json.dumps(entry) + "\n")
            self.transcript_file.flush()

    def run_timers(self):
        while self.timers and self.timers[0][0] <= self.now():
            _, seq, fn = heapq.heappop(self.timers)
            if seq in self.cancelled:
                self.cancelled.discard(seq)
                continue
            fn()

    def next_deadline(self, include_out):
        times = [t for t, s, _ in self.timers if s not in self.cancelled]
        if include_out and self.out:
            times.append(self.out[0][0])
        return min(times) if times else None


def _message_pdu(p, modem):
    """SMS-DELIVER bytes from control parameters ('pdu' hex wins)."""
    if p.get("pdu"):
        return bytes.fromhex(p["pdu"])
    scts = p.get("scts") or time.strftime("%y/%m/%d,%H:%M:%S+00", time.gmtime())
    data = bytes.fromhex(p["data"]) if p.get("data") is not None else None
    udh = bytes.fromhex(p["udh"]) if p.get("udh") else None
    return pducodec.encode_deliver(
        p["sender"], scts, coding=p.get("coding", "7bit"), text=p.get("text"),
        data=data, toa=p.get("toa"), pid=p.get("pid", 0), dcs=p.get("dcs"),
        concat=p.get("concat"), udh=udh, smsc=p.get("smsc", modem.smsc))


def split_long(text, coding, bits=8):
    """Parts of a long text that each fit one SMS after a concatenation header."""
    hdr = 6 if bits == 8 else 7
    if coding == "7bit":
        limit = (140 - hdr) * 8 // 7
        parts, cur, n = [], "", 0
        for ch in text:
            w = len(pducodec.gsm_encode(ch))
            if n + w > limit:
                parts.append(cur)
                cur, n = "", 0
            cur += ch
            n += w
        parts.append(cur)
        return parts
    if coding == "ucs2":
        limit = (140 - hdr) // 2
    else:
        limit = 140 - hdr
    return [text[i:i + limit] for i in range(0, len(text), limit)] or [""]


class Control:
    """JSON lines over a Unix stream socket: {"op": NAME, ...} ->
    {"ok": true, "result": ...} or {"ok": false, "error": TEXT}."""

    def __init__(self, modem, host, port=None):
        self.modem = modem
        self.host = host
        self.port = port

    def handle(self, req):
        op = req.get("op", "")
        fn = getattr(self, "op_" + op, None)
        if fn is None:
            return {"ok": False, "error": "unknown op %r" % op}
        try:
            return {"ok": True, "result": fn(req)}
        except (ValueError, KeyError, TypeError, pducodec.PduError) as exc:
            return {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}

    def op_ping(self, r):
        return "pong"

    def op_settings(self, r):
        return self.modem.settings()

    def op_set_settings(self, r):
        self.modem.set_settings(**r.get("values", {}))
        return self.modem.settings()

    def op_deliver(self, r):
        raw = _message_pdu(r, self.modem)
        return self.modem.deliver(raw, route=r.get("route", "auto"),
                                  memory=r.get("memory"), status=r.get("status", 0),
                                  after=r.get("after"))

    def op_deliver_long(self, r):
        coding = r.get("coding", "7bit")
        bits = r.get("bits", 8)
        if coding == "8bit":
            body = bytes.fromhex(r["data"])
            parts = [body[i:i + (134 if bits == 8 else 133)]
                     for i in range(0, len(body), 134 if bits == 8 else 133)]
        else:
            parts = split_long(r["text"], coding, bits)
        out = []
        for seq, part in enumerate(parts, 1):
            p = dict(r)
            p["concat"] = {"ref": r.get("ref", 1), "total": len(parts), "seq": seq, "bits": bits}
            if coding == "8bit":
                p["data"] = part.hex()
            else:
                p["text"] = part
            out.append(self.modem.deliver(_message_pdu(p, self.modem), route=r.get("route", "auto"),
                                          memory=r.get("memory")))
        return out

    def op_store(self, r):
        raw = _message_pdu(r, self.modem)
        route = "cmti" if r.get("announce", True) else "silent"
        return self.modem.deliver(raw, route=route, memory=r.get("memory"),
                                  status=r.get("status", 0))

    def op_unsolicited(self, r):
        if "raw" in r:
            self.host.write_urgent(bytes.fromhex(r["raw"]))
        else:
            self.host.write_urgent(("\r\n%s\r\n" % r["line"]).encode("latin-1"))
        return None

    def op_refuse_numbers(self, r):
        self.modem.refused_numbers = {n: int(r.get("code", 21)) for n in r.get("numbers", [])}
        return None

    def op_set_signal(self, r):
        self.modem.set_signal(r["rssi"], r.get("ber", 99))
        return None

    def op_set_sim(self, r):
        self.modem.set_sim(r["state"])
        return None

    def op_restart(self, r):
        self.modem.restart()
        return None

    def op_set_personality(self, r):
        self.modem.set_personality(r["name"])
        return self.modem.personality

    def op_set_pin(self, r):
        self.modem.set_pin(r.get("pin"), r.get("tries", 3))
        return None

    def op_unplug(self, r):
        """A USB modem pulled out: the pty goes (the terminal side sees a
        hang-up, then EIO on writes), the link goes, and the modem is off."""
        if self.port.master is None:
            raise ValueError("already unplugged")
        self.port.close()
        self.host.out.clear()
        self.modem.restart()
        return None

    def op_replug(self, r):
        """Plugged in again: a new pty (a new slave path) and a power-up."""
        if self.port.master is not None:
            raise ValueError("not unplugged")
        self.port.open()
        self.host.out.clear()
        self.modem.restart()
        return self.port.path

    def op_fault(self, r):
        return self.modem.add_fault(r["kind"], r.get("prefix"), r.get("count", 1),
                                    **r.get("params", {}))

    def op_clear_faults(self, r):
        self.modem.clear_faults(r.get("id"))
        return None

    def op_faults(self, r):
        return [f.describe() for f in self.modem.faults]

    def op_submitted(self, r):
        return self.modem.submitted[r.get("since", 0):]

    def op_clear_submitted(self, r):
        self.modem.submitted = []
        return None

    def op_delivered(self, r):
        return self.modem.delivered[r.get("since", 0):]

    def op_status_report(self, r):
        return self.modem.status_report(submitted=r.get("submitted"), reference=r.get("reference"),
                                        number=r.get("number"), status=r.get("status", 0),
                                        route=r.get("route", "auto"), delay=r.get("delay", 0.0),
                                        scts=r.get("scts"), dt=r.get("dt"))

    def op_set_report_rule(self, r):
        self.modem.set_report_rule(r["number"], r.get("statuses", [0]), r.get("delay", 1.0), r.get("gap", 1.0))
        return None

    def op_reports(self, r):
        return self.modem.reports[r.get("since", 0):]

    def op_stored(self, r):
        return self.modem.stored(r.get("memory", "SM"))

    def op_transcript(self, r):
        return self.host.transcript[r.get("since", 0):]

    def op_clear_transcript(self, r):
        self.host.transcript = []
        return None


class Port:
    """The pty pair and the link to its slave; closed while unplugged."""

    def __init__(self, link, slave_file=None):
        self.link = link
        self.slave_file = slave_file
        self.master = self.slave = self.path = None

    def open(self):
        self.master, self.slave, self.path = make_pty(self.link)
        if self.slave_file:
            tmp = self.slave_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(self.path + "\n")
            os.rename(tmp, self.slave_file)

    def close(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None
        if self.link:
            try:
                os.unlink(self.link)
            except FileNotFoundError:
                pass


def make_pty(link):
    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    attrs = termios.tcgetattr(slave)
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    fl = fcntl.fcntl(master, fcntl.F_GETFL)
    fcntl.fcntl(master, fcntl.F_SETFL, fl | os.O_NONBLOCK)
    path = os.ttyname(slave)
    if link:
        try:
            os.unlink(link)
        except FileNotFoundError:
            pass
        os.symlink(path, link)
    # The slave stays open here: the terminal side may close and reopen it
    # (a driver restart) without the master seeing a hang-up.
    return master, slave, path


def serve(args):
    stop = []
    # The wake-up pipe ends the select at once when a signal arrives.
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_r, False)
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    signal.signal(signal.SIGINT, lambda *a: stop.append(1))

    files = {}
    if args.submitted:
        files["submitted"] = open(args.submitted, "a")
    if args.delivered:
        files["delivered"] = open(args.delivered, "a")
    transcript = open(args.transcript, "a") if args.transcript else None
    host = Host(args.time_scale, transcript, files)
    modem = modemlib.Modem(host, sm_size=args.sm_size, me_size=args.me_size,
                           smsc=args.smsc, wind_mask=args.wind_mask,
                           boot_delay=args.boot_delay, ack_timeout=args.ack_timeout,
                           network_retry=args.network_retry,
                           cfun_resets=not args.plain_cfun,
                           personality=args.personality, sim_pin=args.sim_pin)
    port = Port(args.link)
    port.open()
    slave_path = port.path
    control = Control(modem, host, port)
    try:
        os.unlink(args.control)
    except FileNotFoundError:
        pass
    # Bound and listening under a temporary name first, so the socket path
    # appears only when connections are accepted.
    lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    tmp_control = args.control + ".%d.tmp" % os.getpid()
    lsock.bind(tmp_control)
    lsock.listen(8)
    os.rename(tmp_control, args.control)
    clients = {}                     # socket -> input buffer

    if args.slave_file:
        tmp = args.slave_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(slave_path + "\n")
        os.rename(tmp, args.slave_file)
    print(slave_path, flush=True)
    port.slave_file = args.slave_file

    while not stop:
        master = port.master
        if master is None:
            host.out.clear()            # unplugged: what the modem says goes nowhere
        host.run_timers()
        now = host.now()
        # Output that is due waits on writability, not on a deadline, so a
        # full pty buffer does not spin the loop.
        want_write = master is not None and bool(host.out) and host.out[0][0] <= now
        deadline = host.next_deadline(include_out=not want_write)
        timeout = 1.0 if deadline is None else min(1.0, max(0.0, deadline - now))
        rlist = [fd for fd in (master, lsock, wake_r) if fd is not None] + list(clients)
        wlist = [master] if want_write else []
        try:
            readable, writable, _ = select.select(rlist, wlist, [], timeout)
        except InterruptedError:
            continue
        host.run_timers()
        if master is not None and master in readable:
            try:
                data = os.read(master, 4096)
            except OSError as exc:
                if exc.errno not in (errno.EAGAIN, errno.EIO):
                    raise
                data = b""
            if data:
                host.log("in", data)
                modem.feed(data)
        if master is not None and master in writable:
            while host.out and host.out[0][0] <= host.now():
                chunk = host.out[0][1]
                try:
                    n = os.write(master, chunk)
                except BlockingIOError:
                    break
                host.log("out", chunk[:n])
                if n < len(chunk):
                    host.out[0][1] = chunk[n:]
                    break
                host.out.pop(0)
                if host.out and host.out[0][0] > host.now():
                    break
        if lsock in readable:
            conn, _ = lsock.accept()
            clients[conn] = b""
        for conn in [c for c in readable if c in clients]:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                del clients[conn]
                conn.close()
                continue
            buf = clients[conn] + data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if not line.strip():
                    continue
                try:
                    reply = control.handle(json.loads(line))
                except json.JSONDecodeError as exc:
                    reply = {"ok": False, "error": "bad JSON: %s" % exc}
                conn.sendall((json.dumps(reply) + "\n").encode())
            clients[conn] = buf

    lsock.close()
    for c in clients:
        c.close()
    try:
        os.unlink(args.control)
    except OSError:
        pass
    port.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--link", help="symlink to create for the slave pty")
    ap.add_argument("--control", required=True, help="Unix socket path of the control channel")
    ap.add_argument("--transcript", help="append the dialogue as JSON lines to FILE")
    ap.add_argument("--submitted", help="append submitted messages as JSON lines to FILE")
    ap.add_argument("--delivered", help="append delivered messages as JSON lines to FILE")
    ap.add_argument("--slave-file", help="write the slave pty path to FILE when ready")
    ap.add_argument("--time-scale", type=float, default=1.0,
                    help="modem seconds per real second for the simulator's own delays")
    ap.add_argument("--sm-size", type=int, default=30)
    ap.add_argument("--me-size", type=int, default=99)
    ap.add_argument("--smsc", default="+15555550000")
    ap.add_argument("--wind-mask", type=int, default=9,
                    help="stored AT+WIND mask at start (9: SIM and ready reports)")
    ap.add_argument("--boot-delay", type=float, default=1.0,
                    help="modem seconds from a restart to the +WIND reports")
    ap.add_argument("--ack-timeout", type=float, default=120.0,
                    help="modem seconds to wait for AT+CNMA before storing (0: forever)")
    ap.add_argument("--network-retry", type=float, default=30.0,
                    help="modem seconds after a boot before the network offers again the "
                         "messages it held while the modem was off")
    ap.add_argument("--plain-cfun", action="store_true",
                    help="AT+CFUN=0/1 only switch the radio off/on (no restart as after "
                         "the box's reset pulse)")
    ap.add_argument("--personality", choices=modemlib.PERSONALITIES, default="appliance",
                    help="'standard': no +WIND reports, ERROR to the vendor's commands, "
                         "AT+CFUN only switches the radio")
    ap.add_argument("--sim-pin", help="lock the SIM with this PIN (asked again at every power-up)")
    args = ap.parse_args(argv)
    if args.time_scale <= 0:
        ap.error("--time-scale must be positive")
    serve(args)


if __name__ == "__main__":
    main()
