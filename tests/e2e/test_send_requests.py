"""Send requests end to end: the test plays the GUI/send API and the
sent-items program; msghub runs the real mdmlink against the simulated
modem, in the sandbox under compressed time. Recipients come from numbers,
the address book (keyed by name and by number), groups, "__ALL__" and
"__GALL__"; requests that arrive while a job is out wait in the job store,
also across a restart of msghub."""
import os
import signal
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import start_hub, wait_until  # noqa: E402
from gwbench import Appliance, SentItems  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402

INIT = 'initstring1=AT+CSCS="PCCP437"\ninitstring2=AT+CREG=1\nstatus=enable\n'
PDU_CONF = "pdu-status=enable\npdu-combinesend=enable\nsevenbit-charset=3gpp\n"

# name, number, groups (1-based positions in GROUPS)
CONTACTS = [("Alice", "+4915100001", "1,"), ("alice", "+4915100002", ""), ("Bob", "+4915100003", "1,2,"),
            ("Carol", "+4915100004", "2,"), ("Dave", "+4915100005", "")]
GROUPS = ["friends", "work"]


def book_files(by_number):
    lines = []
    for name, number, groups in CONTACTS:
        first, second = (number, name) if by_number else (name, number)
        lines.append(f"{first}^|^{second}^|^^|^{groups}^|^\n")
    return {"/var/AddressBook/Address_Book": "".join(sorted(lines, key=str.lower)),
            "/var/AddressBook/groups": "".join(g + "\n" for g in GROUPS),
            "/var/AddressBook/sort_bootup": "1\n" if by_number else "0\n"}


def listing(items):
    text = "".join(i + "^|^" for i in items)
    return f"{len(text.encode('latin-1'))}:{text}" if text else ":"


def request(text, numbers=(), names=(), groups=(), enctype=0, user="webuser"):
    """A text request file; names are (number or "0", name) pairs."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    pairs = [x for pair in names for x in pair]
    return (f"{user})|({enctype})|({len(data)})|(".encode() + data +
            f")|(NUMBER:{listing(numbers)})|(NAME:{listing(pairs)})|(GROUP:{listing(groups)}".encode("latin-1"))


def outbox(app, path):
    data = app.read(path).encode("latin-1")
    (n,) = struct.unpack("=i", data[:4])
    status, enctype, msgid, length = struct.unpack("=iiii", data[4 + n:20 + n])
    text = data[20 + n:20 + n + length]
    (ulen,) = struct.unpack("=i", data[20 + n + length:24 + n + length])
    user = data[24 + n + length:24 + n + length + ulen]
    return {"list": data[4:4 + n].decode("latin-1"), "status": status, "enctype": enctype, "id": msgid,
            "text": text.decode("latin-1"), "user": user.decode("latin-1")}


def status_file(first, count):
    return struct.pack("=i", 0) + b"".join(struct.pack("=i", first + i) + b"\0" * 68 for i in range(count))


class SendCase(WholeSystemCase):
    by_number = False
    sim_ready = True
    config = {}

    @classmethod
    def new_appliance(cls):
        return Appliance(config={"general_conf": "log_level=3\n", "mdm0_initstrings": INIT, "api.conf": PDU_CONF,
                                 **cls.config})

    @classmethod
    def start_system(cls):
        for path, content in book_files(cls.by_number).items():
            cls.app.write(path, content)
        cls.app.write("/var/config/api_stat.st", status_file(1, 50))
        if not cls.sim_ready:
            cls.app.modem.set_sim("inserted")
        cls.sent_items = SentItems(cls.app)
        cls.hub = start_hub(cls.app)
        cls.seq = 0

    @classmethod
    def stop_system(cls):
        cls.sent_items.close()

    def setUp(self):
        self.mark = len(self.app.modem.submitted())
        self.sent_items.sock.setblocking(False)
        try:
            while self.sent_items.sock.recv(65536):
                pass
        except BlockingIOError:
            pass

    def submit(self, content, msgid=0, priority=2, api=False, expect=None):
        """Writes a request file and sends "send-sms" for it; returns the reply."""
        cls = self.__class__
        cls.seq += 1
        path = f"/tmp/req{cls.seq}-{msgid}-0-{priority}"  # message id, modem index, priority
        self.app.write(path, content)
        reply = self.app.gui_request(("send-sms api " if api else "send-sms ") + path)
        if expect is not None:
            self.assertEqual(reply, expect)
        return reply

    def sent(self, count, timeout=120):
        """The next count messages the simulated modem took (every part counts)."""
        got = wait_until(lambda: (lambda s: s if len(s) >= count else None)(self.app.modem.submitted()[self.mark:]),
                         f"{count} submitted messages", timeout)
        self.mark += len(got)
        return got

    def next_outbox(self):
        add = self.sent_items.wait_add(60)
        self.assertTrue(add.startswith("add /var/tmp/"), add)
        return outbox(self.app, add[len("add "):])

    def api_status(self, msgid):
        data = self.app.read("/var/config/api_stat.st").encode("latin-1")
        record = data[4 + 72 * (msgid - 1):4 + 72 * msgid]
        self.assertEqual(struct.unpack("=i", record[:4])[0], msgid)
        return struct.unpack("=H", record[4:6])[0] >> 6

    def wait_idle(self):
        """Until the driver has asked for work after its last job."""
        wait_until(lambda: self.app.read("/var/run/unfinished_jobs", "") == "", "the driver to finish its job", 60)


class NameKeyed(SendCase):
    def test_numbers_names_groups_become_one_message_per_number(self):
        self.submit(request("Meeting at noon", numbers=["+4915100009", "+4915100001", "+4915100009"],
                            names=[("0", "ALICE"), ("+4915100007", "Guest"), ("0", "nobody")],
                            groups=["work", "nosuchgroup"]))
        numbers = ["+4915100001", "+4915100002", "+4915100003", "+4915100004", "+4915100007", "+4915100009"]
        got = self.sent(len(numbers))
        self.assertEqual(sorted(m["number"] for m in got), numbers)
        self.assertEqual({(m["text"], m["coding"]) for m in got}, {("Meeting at noon", "7bit")})
        self.assertEqual(self.next_outbox(), {
            "list": ",+4915100009,+4915100001,+4915100009,ALICE,Guest,nobody,work,nosuchgroup", "status": 0,
            "enctype": 0, "id": 0, "text": "Meeting at noon", "user": "webuser"})
        self.wait_idle()

        for lists, expected, listed in [
            ({"numbers": ["__ALL__"], "groups": ["work"]}, [c[1] for c in CONTACTS], ",__ALL__"),
            ({"numbers": ["+4915100008"], "groups": ["__GALL__"]},
             ["+4915100001", "+4915100003", "+4915100004", "+4915100008"], ",+4915100008,__GALL__"),
        ]:
            self.submit(request("Everybody", **lists))
            got = self.sent(len(expected))
            self.assertEqual(sorted(m["number"] for m in got), expected)
            self.assertEqual(self.next_outbox()["list"], listed)
            self.wait_idle()
        self.assertEqual(len(self.app.modem.submitted()), self.mark)  # nothing more than that

    def test_encodings_and_long_texts(self):
        long_text = "Long text: " + "x" * 170
        for enctype, text, coding, decoded in [(1, b"\x01\x02\xffbin", "8bit", "\x01\x02\xffbin"),
                                               (2, "004800E900200441", "ucs2", "H\xe9 \u0441"),
                                               (0, long_text, "7bit", long_text)]:
            self.submit(request(text, numbers=["+4915100009"], enctype=enctype))
            parts = self.sent(2 if enctype == 0 else 1)
            self.assertEqual({m["coding"] for m in parts}, {coding})
            self.assertEqual("".join(m["text"] for m in parts), decoded)
            if len(parts) > 1:
                self.assertEqual([m["concat"]["seq"] for m in parts], [1, 2])
            box = self.next_outbox()
            self.assertEqual((box["enctype"], box["text"].encode("latin-1")),
                             (enctype, text if isinstance(text, bytes) else text.encode("latin-1")))
            self.wait_idle()

    def test_api_statuses(self):
        self.submit(request("api one", numbers=["+4915100009"], names=[("0", "Bob")]), msgid=11, api=True)
        self.assertEqual(sorted(m["number"] for m in self.sent(2)), ["+4915100003", "+4915100009"])
        self.assertIn(self.api_status(11), (2, 0))  # 0 once the driver's report is processed
        self.assertEqual(self.next_outbox()["id"], 11)
        self.wait_idle()
        self.submit(request("api two", numbers=["+4915100009"], names=[("0", "Nobody")]), msgid=12, api=True)
        self.submit(request("api three", groups=["friends", "nosuchgroup"]), msgid=13, api=True)
        wait_until(lambda: self.api_status(13) == 606, "status 606 for message 13", 60)
        self.assertEqual(self.api_status(12), 606)
        # Neither was sent: the next request is the next message.
        self.submit(request("after", numbers=["+4915100008"]))
        self.assertEqual([(m["number"], m["text"]) for m in self.sent(1)], [("+4915100008", "after")])
        self.assertEqual(self.next_outbox()["text"], "after")
        self.wait_idle()

    def test_malformed_requests_and_refused_paths(self):
        app = self.app
        app.write("/var/config/precious-0-0-2", request("secret", numbers=["+4915100009"]))
        app.run(["ln", "-s", "/var/config/precious-0-0-2", "/tmp/link-0-0-2"])
        for path in ["/var/config/precious-0-0-2", "/tmp/../var/config/precious-0-0-2", "/tmp/link-0-0-2",
                     "/tmp/nonexistent-0-2", "/tmp"]:
            app.gui_request("send-sms " + path)
        for content in [b"", b"\0\0\0", bytes(range(1, 256)) * 4, b"user)|(0)|(5", b"u)|(0)|(-3)|(abc)|(NUMBER::",
                        b"u)|(0)|(99999999999)|(abc)|(NUMBER::", b"u)|(0)|(40)|(abc)|(NUMBER:12:+4915100009^|^",
                        b"u)|(0)|(3)|(abc)|(NUMBER:99:+4915100009^|^)|(NAME::)|(GROUP::",
                        b"u)|(0)|(3)|(abc)|(NUMBER:-5:+4915100009^|^"]:
            self.submit(content)
        self.submit(request("still working", numbers=["+4915100009"]))
        self.assertEqual([(m["number"], m["text"]) for m in self.sent(1)], [("+4915100009", "still working")])
        self.assertEqual(app.read("/var/config/precious-0-0-2"), request("secret", numbers=["+4915100009"]).decode())
        self.assertEqual(app.run(["test", "-L", "/tmp/link-0-0-2"])[0], 0)
        app.syslog_wait(text="request file refused")
        app.syslog_wait(text="malformed request")
        self.assertTrue(self.hub.running())
        leftovers = app.run(["sh", "-c", "ls /tmp | grep '^req' || true"])[1].split()
        self.assertEqual(leftovers, [])
        self.wait_idle()


class NumberKeyed(SendCase):
    by_number = True

    def test_names_are_found_in_a_book_keyed_by_number(self):
        self.submit(request("By number", names=[("0", "Carol"), ("0", "Dave")], groups=["friends"]))
        got = self.sent(4)
        self.assertEqual(sorted(m["number"] for m in got), ["+4915100001", "+4915100003", "+4915100004",
                                                            "+4915100005"])
        self.assertEqual(self.next_outbox()["list"], ",Carol,Dave,friends")


class StoredWhileOut(SendCase):
    sim_ready = False  # no "P_JB" yet: the first job counts as out

    def test_stored_requests_survive_a_restart_and_go_out_by_priority(self):
        app = self.app
        for text, priority in [("low", 1), ("mid one", 2), ("high", 3), ("mid two", 2)]:
            self.submit(request(text, numbers=["+4915100009"]), priority=priority, expect="OK")
        self.submit(request("api stored", numbers=["+4915100008"]), msgid=21, priority=1, api=True, expect="OK")
        wait_until(lambda: app.read("/var/run/job_stats_file", "").startswith("5\n"), "five stored jobs", 30)

        self.hub.signal(signal.SIGKILL)
        self.hub.wait()
        self.__class__.hub = start_hub(app, name="msghub2")
        self.submit(request("after restart", numbers=["+4915100009"]), priority=3, expect="OK")
        app.modem.set_sim("ready")
        got = self.sent(6, timeout=180)
        self.assertEqual([m["text"] for m in got], ["high", "after restart", "mid one", "mid two", "low",
                                                    "api stored"])
        self.assertEqual(self.api_status(21) in (2, 0), True)



def trigger_record(*fields):
    body = "^|^" + "".join(f + "^|^" for f in fields)
    return f"{len(body.encode('latin-1'))}{body}"


class BroadcastWhileOut(SendCase):
    config = {"trigger_ctrl": "", "trigger_broadcast": trigger_record("enc=0", "2", "MEET", "Meeting\r\nat 5", "work]|[", "NO",
                                                  "[null]]|[")}

    def test_broadcast_trigger_is_parked_and_sent_with_its_sender(self):
        app = self.app
        wait_until(lambda: app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)
        self.wait_idle()
        # A job of many recipients keeps the driver busy while the trigger arrives.
        numbers = [f"+49151200{i:02d}" for i in range(12)]
        self.submit(request("busy", numbers=numbers))
        wait_until(lambda: app.modem.submitted()[self.mark:], "the first message of the long job", 60)
        app.modem.deliver("+4915100006", "meet", scts="15/12/31,23:59:58+04")
        wait_until(lambda: app.syslog(text="broadcast parked"), "the broadcast to be parked", 60)
        got = self.sent(len(numbers) + 3, timeout=180)
        self.assertEqual([m["text"] for m in got[:len(numbers)]], ["busy"] * len(numbers))
        broadcast = got[len(numbers):]
        self.assertEqual({m["text"] for m in broadcast}, {"Meeting\nat 5"})  # carriage returns dropped
        # The sender as the driver reports it (PDU mode: digits without "+"), first.
        self.assertEqual([m["number"] for m in broadcast][:1], ["4915100006"])
        self.assertEqual(sorted(m["number"] for m in broadcast), ["+4915100003", "+4915100004", "4915100006"])
        app.syslog_wait(text="Broadcast job line: [/tmp/")
        self.next_outbox()  # the busy job's
        self.assertEqual(self.next_outbox()["list"], ",4915100006,work")


if __name__ == "__main__":
    unittest.main()
