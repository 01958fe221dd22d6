"""Client of the modem simulator's control channel, and a launcher.

    from client import Simulator
    with Simulator(time_scale=1000) as sim:
        sim.client.deliver("+4915112345", "hello")
        ... open sim.slave_path, talk AT ...
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "modemsim.py")


class ControlError(RuntimeError):
    """The simulator refused a control request."""


class ModemSimClient:
    def __init__(self, control_path, timeout=10.0):
        self.path = control_path
        self.timeout = timeout
        self.sock = None
        self.buf = b""

    def _connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self.path)
        self.sock = s

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None

    def call(self, op, **params):
        if self.sock is None:
            self._connect()
        req = dict(params, op=op)
        self.sock.sendall((json.dumps(req) + "\n").encode())
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                self.close()
                raise ControlError("control channel closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        reply = json.loads(line)
        if not reply.get("ok"):
            raise ControlError(reply.get("error"))
        return reply.get("result")

    # ------------------------------------------------------------ messages

    @staticmethod
    def _msg(sender, text, coding, data, scts, toa, pid, dcs, concat, udh, smsc, pdu):
        p = {"sender": sender, "text": text, "coding": coding}
        if data is not None:
            p["data"] = bytes(data).hex()
        for key, value in (("scts", scts), ("toa", toa), ("dcs", dcs), ("concat", concat),
                           ("smsc", smsc)):
            if value is not None:
                p[key] = value
        if pid:
            p["pid"] = pid
        if udh is not None:
            p["udh"] = bytes(udh).hex()
        if pdu is not None:
            p["pdu"] = pdu if isinstance(pdu, str) else bytes(pdu).hex()
        return p

    def deliver(self, sender=None, text=None, coding="7bit", data=None, scts=None,
                toa=None, pid=0, dcs=None, concat=None, udh=None, smsc=None,
                pdu=None, route="auto", after=None):
        """A message arrives from the network. route 'auto' follows AT+CNMI
        (+CMT for mt=2, stored with +CMTI for mt=1, stored silently for 0);
        'cmt', 'cmti' or 'silent' force one. coding: '7bit', '8bit' (data
        bytes) or 'ucs2'. scts: 'yy/MM/dd,hh:mm:ss+zz' (zz quarter hours).
        concat: {'ref', 'total', 'seq', 'bits': 8|16}. pdu: a complete
        SMS-DELIVER with its SCA octets (bytes or hex) instead of the fields.
        after: a command prefix ('AT+CMGR'): the report comes right behind
        the answer to the next such command. Returns the delivery record."""
        p = self._msg(sender, text, coding, data, scts, toa, pid, dcs, concat, udh, smsc, pdu)
        if after:
            p["after"] = after
        return self.call("deliver", route=route, **p)

    def deliver_long(self, sender, text=None, coding="7bit", data=None, ref=1, bits=8,
                     scts=None, route="auto"):
        """Splits text (or data) into concatenated parts and delivers each."""
        p = {"sender": sender, "coding": coding, "ref": ref, "bits": bits, "route": route}
        if data is not None:
            p["data"] = bytes(data).hex()
        else:
            p["text"] = text
        if scts:
            p["scts"] = scts
        return self.call("deliver_long", **p)

    def store(self, sender=None, text=None, coding="7bit", data=None, scts=None,
              toa=None, pid=0, dcs=None, concat=None, udh=None, smsc=None, pdu=None,
              memory=None, status=0, announce=True):
        """Stores a message (memory: 'SM', 'ME', default the AT+CPMS receive
        memory; status 0 unread .. 3) and announces it with +CMTI unless
        announce is False. Returns the record; record['stored'] = [mem, index]."""
        p = self._msg(sender, text, coding, data, scts, toa, pid, dcs, concat, udh, smsc, pdu)
        return self.call("store", memory=memory, status=status, announce=announce, **p)

    def stored(self, memory="SM"):
        return self.call("stored", memory=memory)

    def delivered(self, since=0):
        return self.call("delivered", since=since)

    def submitted(self, since=0, include_refused=False):
        """Messages the terminal submitted with AT+CMGS, decoded: number,
        toa, text, coding, dcs, concat, udh, pdu, entered, result, reference."""
        recs = self.call("submitted", since=since)
        return recs if include_refused else [r for r in recs if r["result"] == "ok"]

    def clear_submitted(self):
        return self.call("clear_submitted")

    # ------------------------------------------------------ status reports

    def status_report(self, submitted=None, status=0, reference=None, number=None,
                      route="auto", delay=0.0, scts=None, dt=None):
        """The network reports on submitted message `submitted` (its id), or
        on reference/number (one the terminal never had). status is TP-ST;
        route 'auto' follows AT+CNMI ds, 'cds' or 'cdsi'; delay in seconds."""
        p = {"status": status, "route": route, "delay": delay}
        for key, value in (("submitted", submitted), ("reference", reference), ("number", number),
                           ("scts", scts), ("dt", dt)):
            if value is not None:
                p[key] = value
        return self.call("status_report", **p)

    def set_report_rule(self, number, statuses=(0,), delay=1.0, gap=1.0):
        """Every message to number that asks for a report gets these
        statuses in turn (delay after it, then gap apart); () none."""
        return self.call("set_report_rule", number=number, statuses=list(statuses), delay=delay, gap=gap)

    def reports(self, since=0):
        """Status reports the network sent: pdu, reference, number, status,
        route ('cds', 'cdsi', 'dropped'), acked, stored."""
        return self.call("reports", since=since)

    def wait_submitted(self, count=1, timeout=10.0, include_refused=False):
        """Polls until count submissions are recorded or timeout real
        seconds pass; returns what is there."""
        end = time.monotonic() + timeout
        while True:
            recs = self.submitted(include_refused=include_refused)
            if len(recs) >= count or time.monotonic() > end:
                return recs
            time.sleep(0.02)

    # --------------------------------------------------------- modem state

    def unsolicited(self, line=None, raw=None):
        """Writes '\\r\\n' line '\\r\\n' at once (or raw bytes as they are)."""
        if raw is not None:
            return self.call("unsolicited", raw=bytes(raw).hex())
        return self.call("unsolicited", line=line)

    def refuse_numbers(self, numbers, code=21):
        """The network refuses every message to these numbers (as the
        simulator decodes them) with "+CMS ERROR: <code>"; [] ends it."""
        return self.call("refuse_numbers", numbers=list(numbers), code=code)

    def set_signal(self, rssi, ber=99):
        return self.call("set_signal", rssi=rssi, ber=ber)

    def set_sim(self, state):
        """'ready' (+WIND: 4), 'inserted' (+WIND: 1, not ready) or 'absent' (+WIND: 0)."""
        return self.call("set_sim", state=state)

    def set_sim_ready(self, ready=True):
        return self.set_sim("ready" if ready else "inserted")

    def restart(self):
        """Power cycle: no answers for the boot delay, then +WIND reports."""
        return self.call("restart")

    def set_personality(self, name):
        """'appliance' (+WIND reports, vendor commands) or 'standard' (a plain
        27.005/27.007 modem: no +WIND, ERROR to AT+WIND/AT+WUSS, AT+CFUN only
        switches the radio)."""
        return self.call("set_personality", name=name)

    def set_pin(self, pin, tries=3):
        """Locks the SIM with pin (None: unlocked, no PIN): "+CPIN: SIM PIN"
        until AT+CPIN=<pin>; a wrong one is +CME ERROR: 16, the last try
        locks it ("+CPIN: SIM PUK"). Asked again at every power-up."""
        return self.call("set_pin", pin=pin, tries=tries)

    def unplug(self):
        """A USB modem pulled out: the pty is closed (hang-up and EIO on the
        terminal side) and the link removed; the modem is off."""
        return self.call("unplug")

    def replug(self):
        """Plugged in again: a new pty; returns its slave path."""
        return self.call("replug")

    def settings(self):
        return self.call("settings")

    def set_settings(self, **values):
        """Changes modem settings silently, e.g. csdh=0 (lost detailed header)."""
        return self.call("set_settings", values=values)

    # -------------------------------------------------------------- faults

    def fault(self, kind, count=1, prefix=None, **params):
        """Arms a fault for the next count matching command lines (None:
        until cleared). prefix limits it to lines starting so (e.g.
        'AT+CMGS'). kinds and params: silence; error; cme (code=515);
        cms (code=42); no_prompt; lose_csdh; slow (delay=modem seconds);
        split (chunk=bytes, gap=modem seconds). For AT+CMGS, error/cme/cms
        come after the message (stage='submit', default) or instead of the
        prompt (stage='command'); silence is stage 'command' by default."""
        return self.call("fault", kind=kind, count=count, prefix=prefix, params=params)

    def clear_faults(self, fault_id=None):
        return self.call("clear_faults", id=fault_id)

    def faults(self):
        return self.call("faults")

    # ---------------------------------------------------------- transcript

    def transcript(self, since=0):
        """[{'n', 't', 'wall', 'dir': 'in'|'out', 'data': latin-1 text}]"""
        return self.call("transcript", since=since)

    def transcript_bytes(self, direction, since=0):
        return b"".join(e["data"].encode("latin-1") for e in self.transcript(since)
                        if e["dir"] == direction)

    def clear_transcript(self):
        return self.call("clear_transcript")


class Simulator:
    """Starts modemsim.py in a private temporary directory; stop() kills it
    and removes the directory."""

    def __init__(self, time_scale=1000.0, args=(), python="/usr/bin/python3",
                 transcript=False):
        self.dir = tempfile.mkdtemp(prefix="modemsim-")
        self.control_path = os.path.join(self.dir, "control.sock")
        self.link = os.path.join(self.dir, "tty")
        cmd = [python, SIMULATOR, "--link", self.link, "--control", self.control_path,
               "--time-scale", str(time_scale)]
        if transcript:
            self.transcript_path = os.path.join(self.dir, "transcript.jsonl")
            cmd += ["--transcript", self.transcript_path]
        self.proc = subprocess.Popen(cmd + list(args), stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode().strip()
        if not line:
            self.stop()
            raise RuntimeError("modem simulator did not start")
        self.slave_path = line
        self.client = ModemSimClient(self.control_path)

    def stop(self):
        if getattr(self, "client", None):
            self.client.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    # Tiny command line: client.py SOCK OP [JSON-PARAMS]
    c = ModemSimClient(sys.argv[1])
    params = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    print(json.dumps(c.call(sys.argv[2], **params), indent=1))
