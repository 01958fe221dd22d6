"""Hostile input against the running programs, one channel per class: GUI
commands on UDP 20205, send requests (bodies and paths), the datagrams of
the driver's side (msghub's driver socket and the driver's command port),
and garbage and broken unsolicited lines from the modem. After each burst
the known-good requests of that channel get their normal answers, every
program still runs (msghub restarts the driver itself) and no sanitizer
has reported. See hostile_support for the seed and the burst length."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from hostile_support import HostileCase, mutate, request_text, seeds  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "modemsim"))
import pdu  # noqa: E402

GUI_WORDS = ["add-sms", "del-sms", "edit-sms", "get-sms", "phone_book", "groups", "group", "trigger", "sms",
             "preconf_sms", "auth-list", "ctrl_data", "total-entries", "sort-address-book", "sort",
             "save-address-book", "set-sms-http", "set-sms-status", "set-sms-timer", "enable", "disable",
             "sms-modem-reset", "sms-jobs-cancel", "international-dialing", "int-dialing", "max-digits",
             "dialing", "modem", "phone_number", "sendmessagetopostrelay", "CSVFILE", "CSVEXPORT", "enc=0",
             "enc=1", "enc=2", "YES", "NO", "__ALL__", "__GALL__", "[null]", "0", "1", "3", "-1", "2147483648",
             "Ann", "555", "+4915100001", "", "%s%n", "'; drop table x; --"]
GUI_SEPARATORS = [" ", "^|^", "]|[", ")|(", "", "\0", "  "]
GUI_VALID = seeds("fuzz_gui_command") + [
    b"get-sms total-entries phone_book^|^", b"get-sms total-entries groups^|^", b"get-sms phone_book Name^|^1^|^",
    b"set-sms-http set-sms-timer 5 ", b"set-sms-http set-sms-status enable ", b"set-sms-http set-sms-status disable ",
    b"sort-address-book sort 0^|^", b"save-address-book", b"sms-jobs-cancel 0", b"CSVEXPORT", b"CSVFILE", b"ping"]


class Sender:
    """The GUI/send-API framing from one socket: a length datagram, then the
    payload; replies are read with a short bound so a dropped request costs
    little."""

    def __init__(self, app):
        self.sock = app.udp()
        self.to = ("127.0.0.1", 20205)

    def drain(self):
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recv(65536)
        except (BlockingIOError, OSError):
            pass

    def raw(self, *datagrams):
        for d in datagrams:
            self.sock.sendto(d, self.to)

    def request(self, payload, wait=1.0):
        """The reply, or None when none came within wait."""
        self.drain()
        self.raw(str(len(payload)).encode(), payload)
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


def framing_fault(rng, payload):
    """Datagrams that break the length-then-payload framing."""
    return rng.choice([
        [b""],
        [b"abc", payload],
        [str(len(payload)).encode()],
        [b"999999", payload[:10]],
        [b"3", payload],
        [b"-7", payload],
        [payload],
        [b"12", b"", payload],
        [b"0", payload],
        [b"1234567890", payload],
        [str(len(payload)).encode() + b"\0junk", payload],
    ])


class HostileGui(HostileCase):
    def test_gui_commands(self):
        out = Sender(self.app)
        stopped_relay = False

        def step(rng):
            nonlocal stopped_relay
            kind = rng.random()
            if kind < 0.45:
                payload = mutate(rng, rng.choice(GUI_VALID), limit=60000)
                what = "mutated"
            elif kind < 0.8:
                payload = "".join(rng.choice(GUI_WORDS) + rng.choice(GUI_SEPARATORS)
                                  for _ in range(rng.randint(1, 12))).encode("latin-1")
                what = "generated"
            elif kind < 0.9:
                payload = rng.choice(GUI_VALID)
                what = "valid"
            else:
                out.raw(*framing_fault(rng, mutate(rng, rng.choice(GUI_VALID), limit=2000)))
                return {"framing faults": 1}
            # A dial-out request stops the driver until it is released, by
            # design; the burst leaves it out.
            if payload.lstrip(b"\0 ").startswith(b"Dialout"):
                return {}
            if b"set-sms-status" in payload:
                stopped_relay = True  # may stop postrelay, by design
            reply = out.request(payload)
            return {what: 1, "answered": int(reply is not None)}

        try:
            self.burst(step)
        finally:
            out.close()
        self.known_gui()
        self.check_programs(relay_may_stop=stopped_relay)


SEND_BASES = [
    request_text("hostile", ["+4916100001"]).encode(),
    request_text("hostile two", ["+4916100002", "+4916100003"], user="admin").encode(),
    b"user)|(2)|(8)|(00480065)|(NUMBER:12:+4916100004^|^)|(NAME:0:)|(GROUP:0:",
    b"user)|(1)|(3)|(\x01\x02\x03)|(NUMBER:12:+4916100005^|^)|(NAME:10:__ALL__^|^)|(GROUP:11:__GALL__^|^",
] + [s[1:] for s in seeds("fuzz_send_request")]
SEND_COMMANDS = [b"send-sms ", b"send-sms api ", b"send-sms api2 ", b"send-sms api3 ", b"send-sms  ",
                 b"send-smsapi ", b"send-sms api\0"]
# Files outside the request directories that a request must never read,
# change or remove.
GUARDED = "/var/config/general_conf"


class HostileSendRequests(HostileCase):
    def test_send_requests(self):
        app = self.app
        guarded = app.read(GUARDED)
        os.mkfifo(app.path("/tmp/fifo-0-0-2"))
        os.makedirs(app.path("/tmp/adir-0-0-2"))
        os.makedirs(app.path("/var/tmp/sub"), exist_ok=True)
        os.symlink(GUARDED, app.path("/tmp/link-0-0-2"))
        os.symlink("/var/config", app.path("/tmp/linkdir"))
        app.write("/tmp/empty-0-0-2", b"")
        hostile_paths = [
            "/tmp/../var/config/general_conf", GUARDED, "/tmp/fifo-0-0-2", "/tmp/adir-0-0-2", "/tmp/link-0-0-2",
            "/tmp/linkdir/general_conf", "/tmp/missing-0-0-2", "/tmp/empty-0-0-2", "/var/tmp/" + "A" * 5000,
            "/tmp/./req-0-0-2", "tmp/req-0-0-2", "", "/tmp/", "/var/run/UNIXSOCKET", "/tmp/a\0b-0-0-2",
            "/tmp/req-0-0-2\nsend-sms /var/config/general_conf", "/dev/zero", "/proc/self/mem"]
        out = Sender(app)
        seq = 0

        def step(rng):
            nonlocal seq
            seq += 1
            counts = {}
            if rng.random() < 0.75:
                folder = rng.choice(["/tmp", "/var/tmp", "/var/run", "/var/tmp/sub"])
                name = f"h{seq}-{rng.choice(['0', '7', '-1', '99999999999', 'x'])}-0-{rng.choice(['1', '2', '3', '9'])}"
                path = f"{folder}/{name}"
                body = rng.choice(SEND_BASES)
                app.write(path, mutate(rng, body, limit=20000) if rng.random() < 0.85 else body)
                counts["request files"] = 1
            else:
                path = rng.choice(hostile_paths)
                counts["hostile paths"] = 1
            command = rng.choice(SEND_COMMANDS) + path.encode("latin-1")
            if rng.random() < 0.1:
                command = mutate(rng, command, limit=8000)
            reply = out.request(command, wait=5.0)
            key = "no reply" if reply is None else "OK" if reply == b"OK" else "empty reply" if reply == b"" else "other reply"
            counts[key] = 1
            return counts

        try:
            self.burst(step)
        finally:
            out.close()
        # What the burst's requests stored would otherwise go out ahead of
        # the known-good ones.
        self.assertEqual(app.gui_request("sms-jobs-cancel 0", timeout=30), "SUCCESS")
        self.known_send()
        self.known_gui()
        self.assertEqual(app.read(GUARDED), guarded)
        self.check_programs()


class HostileDriverDatagrams(HostileCase):
    def test_driver_datagrams(self):
        app = self.app
        hub_valid = [p[1:] for p in seeds("fuzz_hub_datagrams") if p[:1] == b"d" and len(p) > 1] + [
            b"P_JB", b"SMSGapi 1 0", b"SMSGapi 3 4",
            b"SMSG0^|^+4917100001^|^26/12/21^|^04:00:00^|^hostile^|^0^|^",
            b"SMSG0^|^+4917100002^|^26/12/21^|^04:00:01^|^00480065^|^2^|^",
            b"SMSG0^|^Alice^|^26/12/21^|^04:00:02^|^\x80\xff^|^1^|^"]
        driver_valid = [p[1:] for p in seeds("fuzz_driver_jobs") if p[:1] == b"c" and b"reset" not in p
                        and b"sig_strength" not in p] + [b"cmd set_pdu_mode", b"cmd set_international_num_dial 12",
                                                         b"message 17^|^+4916200001^|^0^|^5^|^hello"]
        job_file = [p[1:] for p in seeds("fuzz_driver_jobs") if p[:1] == b"j"][0]
        # Jobs the driver takes go out over the modem; a few are plenty.
        queued = {"jobs": 0}
        sock = app.unix_dgram()

        def step(rng):
            kind = rng.random()
            if kind < 0.7:
                data = mutate(rng, rng.choice(hub_valid), limit=4000)
                if rng.random() < 0.05:
                    data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 600)))
                try:
                    sock.sendto(data, app.path("/var/run/UNIXSOCKET"))
                except OSError:
                    return {"refused by the socket": 1}
                time.sleep(0.005)
                return {"to msghub's driver socket": 1}
            if queued["jobs"] >= 8:
                return {}
            if kind < 0.85:
                data = mutate(rng, rng.choice(driver_valid), limit=6000)
                queued["jobs"] += data.startswith(b"message ")
                what = "to the driver's port"
            else:
                name = f"/tmp/hjob{rng.randrange(10 ** 6)}-0-2"
                app.write(name, mutate(rng, job_file, limit=4000))
                data = (b"api " if rng.random() < 0.5 else b"") + name.encode()
                queued["jobs"] += 1
                what = "job files"
            app.driver_command(data)
            time.sleep(0.05)
            return {what: 1}

        try:
            self.burst(step)
        finally:
            sock.close()
        self.known_delivery()
        self.known_gui()
        self.check_programs()


def deliver_pdu(rng, text="hostile pdu"):
    """An SMS-DELIVER (with its SCA octets) as hex."""
    scts = "26/12/21,04:%02d:%02d+04" % (rng.randrange(60), rng.randrange(60))
    coding = rng.choice(["7bit", "8bit", "ucs2"])
    data = text.encode() if coding == "8bit" else None
    raw = pdu.encode_deliver("+4917%06d" % rng.randrange(10 ** 6), scts, coding=coding,
                             text=None if data else text, data=data, smsc="+15555550000")
    return raw.hex().upper()


def modem_garbage(rng):
    """Bytes the modem writes at the driver uninvited."""
    good = deliver_pdu(rng)
    tpdu_len = len(good) // 2 - 8
    bad_hex = mutate(rng, good.encode(), limit=3000)
    kind = rng.randrange(14)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randint(1, 300)))
    if kind == 1:
        length = rng.choice([b"0", b"-1", b"999", b"x", b"", str(tpdu_len + rng.choice([-3, -1, 1, 5])).encode()])
        return b"\r\n+CMT: ," + length + b"\r\n" + good.encode() + b"\r\n"
    if kind == 2:
        return b"\r\n+CMT: ," + str(tpdu_len).encode() + b"\r\n" + bad_hex + b"\r\n"
    if kind == 3:
        return b"\r\n+CMT: ," + str(tpdu_len).encode() + b"\r\n"
    if kind == 4:
        line = b'+CMT: "+4917100001",,"26/12/21,04:00:00+04",145,4,0,0,"+15555550000",145,5\r\nhello'
        return b"\r\n" + mutate(rng, line, limit=3000) + b"\r\n"
    if kind == 5:
        return b"\r\n" + rng.choice([b'+CMTI: "SM"', b'+CMTI: "SM",', b'+CMTI: "SM",99999', b'+CMTI: "XX",-1',
                                     b"+CMTI: ,", b'+CMTI: "SM",2147483648', b"+CMTI:", b'+CMTI: "ME",1']) + b"\r\n"
    if kind == 6:
        return b"\r\n+CMGR: 0,," + str(tpdu_len).encode() + b"\r\n" + good[:rng.randrange(len(good))].encode()
    if kind == 7:
        return b"\r\n+CMGL: 1,0,," + str(tpdu_len).encode() + b"\r\n" + bad_hex + b"\r\n"
    if kind == 8:
        return rng.choice([b"+CMT: ,", b"A", b"9", b"\xff"]) * rng.choice([600, 3000, 8000]) + b"\r\n"
    if kind == 9:
        return b"\r\n" + rng.choice([b"+WIND: ", b"+WIND: 99", b"+WIND: 4,x", b"RING", b"NO CARRIER", b"> ",
                                     b"+CSQ: 99", b"+CMS ERROR: 500", b"+CME ERROR: x"]) + b"\r\n"
    if kind == 10:
        return b"\r\n+CMT: ," + str(tpdu_len).encode() + b"\r\n" + good.encode()[:20] + b"\0\0\0" + good.encode()[20:] + b"\r\n"
    if kind == 11:
        return b"\r\n" + mutate(rng, b"+CMT: ," + str(tpdu_len).encode() + b"\r\n" + good.encode(), limit=3000) + b"\r\n"
    if kind == 12:
        return b"\r\r\n\n\0\r\n"
    return None  # a broken PDU through the simulator's own delivery


# Bytes a real second of garbage from the modem; under compressed time
# (x20) about 750 bytes a program second, below the driver's reading pace.
LINE_RATE = 15000


class HostileModem(HostileCase):
    @classmethod
    def extra_config(cls, rng):
        # The driver reads reports in PDU or text mode; the seed picks one.
        pdu_mode = rng.random() < 0.5
        print(f"{cls.__name__}: {'PDU' if pdu_mode else 'text'} mode", file=sys.stderr)
        return {"api.conf": f"pdu-status={'enable' if pdu_mode else 'disable'}\nsevenbit-charset=3gpp\n"}

    def test_modem_output(self):
        app = self.app

        def step(rng):
            data = modem_garbage(rng)
            if data is None:
                route = rng.choice(["cmt", "cmti"])
                broken = mutate(rng, bytes.fromhex(deliver_pdu(rng)), limit=400) or b"\0"  # empty: built from fields
                try:
                    app.modem.deliver(pdu=broken.hex(), route=route)
                except Exception:  # noqa: BLE001 - the simulator refused it; nothing went out
                    return {"refused by the simulator": 1}
                time.sleep(0.05)
                return {f"broken PDUs ({route})": 1}
            app.modem.unsolicited(raw=data)
            # No faster than the driver reads by design (a block a second),
            # or the backlog in the line, not the driver, holds up the
            # known-good message.
            time.sleep(0.02 + len(data) / LINE_RATE)
            return {"unsolicited writes": 1, "bytes": len(data)}

        self.burst(step)
        # The line goes quiet before the known-good message: the driver
        # trusts the length in a stored message's header, so a cut-short
        # "+CMGR:" in the same read would cover the report behind it. A real
        # modem would offer that unacknowledged report again; here a fake
        # report's AT+CNMA has already acknowledged it in the simulator.
        time.sleep(2)
        self.known_delivery()
        self.known_send()
        self.check_programs()


if __name__ == "__main__":
    unittest.main()
