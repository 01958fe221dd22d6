"""Receiving messages: the driver against the simulated modem in the sandbox
under compressed time, with the test standing in for the server. PDU-mode
messages are made by python3-gammu, an encoder nobody here wrote."""
import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "harness"))
from gwbench import Appliance, ServerStandIn, wait_until  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from wholesystem import WholeSystemCase  # noqa: E402

try:
    import gammu
except ImportError:  # the PDU cases need it; scripts/packages-test.txt installs it
    gammu = None

SCTS = "15/12/31,23:59:58+04"


def record(sender, text, encoding=0, date="15/12/31", time="23:59:58"):
    return "SMSG0^|^%s^|^%s^|^%s^|^%s^|^%d^|^" % (sender, date, time, text, encoding)


def commands(app, since=0):
    raw = app.modem.transcript_bytes("in", since).decode("latin-1")
    # The ESC that opens every initialisation ends no line of its own.
    return [c.strip("\n\x1b") for c in raw.split("\r") if c.strip("\n\x1b")]


class Receiving(WholeSystemCase):
    """One driver per mode; the cases share it."""
    config = {"general_conf": "log_level=4\n"}
    appliance = {}  # further Appliance arguments (the modem's personality)
    # Stored while no driver runs: only the sweep finds them.
    before = [("+4911", "left on the SIM", "SM"), ("+4912", "left in the phone", "ME")]

    @classmethod
    def new_appliance(cls):
        return Appliance(config=cls.config, **cls.appliance)

    @classmethod
    def start_system(cls):
        cls.server = ServerStandIn(cls.app)
        for sender, text, memory in cls.before:
            cls.app.modem.store(sender, text, scts=SCTS, memory=memory, announce=False)
        cls.driver = cls.app.spawn([cls.app.program("mdmlink"), "/dev/ttyS0"], name="mdmlink")
        cls.server.wait_message(lambda m: m == "P_JB", "the driver to become ready", 90)
        wait_until(lambda: "AT+CPMS?" in commands(cls.app), "the storage check", 60)

    def records(self):
        return [m for m in self.server.poll() if m.startswith("SMSG0")]

    def wait_records(self, expected, timeout=60):
        """Waits until every expected record has come; each exactly once."""
        wait_until(lambda: all(r in self.records() for r in expected), "records %r" % expected, timeout)
        got = self.records()
        for r in expected:
            self.assertEqual(got.count(r), 1, r)


class TextMode(Receiving):
    def test_cmt_reports_are_reported_and_acknowledged(self):
        modem = self.app.modem
        cases = [("+4915112345", "hello", "7bit", None, record("+4915112345", "hello")),
                 ("+4915112346", "h\u00e9llo", "ucs2", None, record("+4915112346", "006800E9006C006C006F", 2)),
                 ("+4915112347", None, "8bit", b"ab", record("+4915112347", "ab", 1))]
        sent = [modem.deliver(s, t, coding=c, data=d, scts=SCTS) for s, t, c, d, _ in cases]
        self.wait_records([r for *_, r in cases])
        wait_until(lambda: all(d["acked"] for d in modem.delivered() if d["id"] in [s["id"] for s in sent]),
                   "the acknowledgements", 30)
        self.app.syslog_wait(text="recvlog: [RECV FROM] : +4915112345 : [MSG] : hello")

    def test_mms_and_empty_messages_are_acknowledged_not_reported(self):
        modem = self.app.modem
        mms = modem.deliver("+4917", None, coding="8bit", data=b"\x01\x02", dcs=0xF5, scts=SCTS,
                            udh=bytes.fromhex("0605040b8423f0"))
        empty = modem.deliver("+4918", "", scts=SCTS)
        wait_until(lambda: all(d["acked"] for d in modem.delivered() if d["id"] in (mms["id"], empty["id"])),
                   "both acknowledged", 60)
        self.assertFalse([r for r in self.records() if "^|^+4917^|^" in r or "^|^+4918^|^" in r])

    def test_stored_and_announced_messages_are_read_and_deleted(self):
        modem = self.app.modem
        first = modem.store("+4913", "stored one", scts=SCTS)
        second = modem.store("+4914", "stored two", scts=SCTS)
        self.wait_records([record("+4913", "stored one"), record("+4914", "stored two")])
        indexes = {first["stored"][1], second["stored"][1]}
        wait_until(lambda: not indexes & {s["index"] for s in modem.stored("SM")}, "the deletions", 30)
        sent = commands(self.app)
        for i in indexes:
            self.assertIn("AT+CMGD=%d" % i, sent)

    def test_cmt_right_behind_a_read_answer_is_reported_after_it_and_acknowledged(self):
        modem = self.app.modem
        behind = modem.deliver("+4919", "right behind", scts=SCTS, route="cmt", after="AT+CMGR")
        modem.store("+4920", "read first", scts=SCTS)
        stored, cmt = record("+4920", "read first"), record("+4919", "right behind")
        self.wait_records([stored, cmt])
        got = self.records()
        self.assertLess(got.index(stored), got.index(cmt))
        wait_until(lambda: [d for d in modem.delivered() if d["id"] == behind["id"]][0]["acked"],
                   "the acknowledgement", 30)

    def test_cmt_during_a_send_is_reported_after_it_once(self):
        modem = self.app.modem
        mark = len(modem.transcript())
        modem.fault("slow", count=1, prefix="AT+CMGS", delay=20)
        self.app.driver_command(b"message 0^|^+4930123^|^0^|^4^|^ping\0")
        # The text is in; the answer to it is still due.
        wait_until(lambda: b"\x1a" in modem.transcript_bytes("in", mark), "the message text", 60)
        modem.deliver("+4916", "meanwhile", scts=SCTS, route="cmt")
        self.wait_records([record("+4916", "meanwhile")])
        modem.wait_submitted(1, timeout=30)

        def inputs(what):
            return [i for i, e in enumerate(modem.transcript(mark)) if e["dir"] == "in" and what in e["data"]]
        # Acknowledged once the server has read the record.
        acks = wait_until(lambda: inputs("AT+CNMA"), "the acknowledgement", 30)
        self.assertGreater(acks[0], inputs("\x1a")[0])  # never inside the dialogue

    def test_lost_detailed_header_reinitialises_and_the_message_comes_stored(self):
        modem = self.app.modem
        mark = len(modem.transcript())
        modem.set_settings(csdh=0)
        modem.deliver("+4919", "short header", scts=SCTS)
        wait_until(lambda: "AT+CNMI=2,2,0,0,0" in commands(self.app, mark), "the re-initialisation", 60)
        self.assertIn("AT+CSDH=1", commands(self.app, mark))
        # Not acknowledged: the modem keeps it and announces it.
        self.wait_records([record("+4919", "short header")], timeout=90)
        self.app.syslog_wait(text="Lost AT+CSDH=1 setting.")

    def test_sweep_finds_what_was_stored_before_the_driver_ran(self):
        self.wait_records([record(s, t) for s, t, _ in self.before], timeout=150)
        sent = commands(self.app)
        listing = 'AT+CMGL=4' if 'AT+CMGL=4' in sent else 'AT+CMGL="ALL"'
        self.assertIn('AT+CPMS="ME"', sent)
        # Right after the start, not twenty minutes later: before the first
        # signal refresh that follows the start-up one.
        refreshes = [i for i, c in enumerate(sent) if c == "AT+CSQ"]
        self.assertTrue(len(refreshes) < 2 or sent.index(listing) < refreshes[1], sent)
        wait_until(lambda: not self.app.modem.stored("SM") and not self.app.modem.stored("ME"),
                   "both storages empty", 60)


class ServerAway(unittest.TestCase):
    """The server's socket is missing while messages arrive (the server
    restarts): nothing is acknowledged or deleted, and every message is
    reported once the socket is there again: the unacknowledged "+CMT:"
    after the modem stored and announced it, the stored one by the sweep."""

    def test_messages_come_back_once_the_server_is_there(self):
        with Appliance(config={"general_conf": "log_level=4\n"}) as app:
            server = ServerStandIn(app)
            server.close()
            os.unlink(app.path("/var/run/UNIXSOCKET"))
            app.modem.set_settings(ack_timeout=40)
            app.spawn([app.program("mdmlink"), "/dev/ttyS0"], name="mdmlink")
            wait_until(lambda: "AT+CPMS?" in commands(app), "the storage check", 90)
            cmt = app.modem.deliver("+4951", "while away", scts=SCTS, route="cmt")
            stored = app.modem.store("+4952", "stored while away", scts=SCTS)
            app.syslog_wait(text="Server did not take the message; not acknowledged.", timeout=60)
            app.syslog_wait(text="Server did not take message %d; left stored." % stored["stored"][1], timeout=60)
            self.assertNotIn("AT+CMGD=%d" % stored["stored"][1], commands(app))
            self.assertIn(stored["stored"][1], [s["index"] for s in app.modem.stored("SM")])
            self.assertFalse([d for d in app.modem.delivered() if d["id"] == cmt["id"]][0]["acked"])

            server.sock = app.unix_dgram("/var/run/UNIXSOCKET")
            server.sock.setblocking(False)
            expected = [record("+4951", "while away"), record("+4952", "stored while away")]
            # The next sweep comes 1200 driver seconds after the start-up one.
            wait_until(lambda: all(r in server.poll() for r in expected), "both records", 150)
            wait_until(lambda: not app.modem.stored("SM"), "the storage emptied", 60)
            got = [m for m in server.poll() if m.startswith("SMSG0")]
            self.assertEqual(sorted(got), sorted(expected))
            server.close()


class RoutingTurnedOff(unittest.TestCase):
    """A modem that turns its routing off after a report nobody
    acknowledged, as the standard allows: the driver sets routing again
    and reads the storage until the server takes the message."""

    def test_routing_comes_back_with_the_server(self):
        with Appliance(config={"general_conf": "log_level=4\n"}) as app:
            server = ServerStandIn(app)
            server.close()
            os.unlink(app.path("/var/run/UNIXSOCKET"))
            app.modem.set_settings(ack_timeout=40, ack_expiry="routing_off")
            app.spawn([app.program("mdmlink"), "/dev/ttyS0"], name="mdmlink")
            wait_until(lambda: "AT+CPMS?" in commands(app), "the storage check", 90)
            app.modem.deliver("+4961", "while away", scts=SCTS)
            wait_until(lambda: app.modem.settings()["cnmi"][1] == 0, "routing off", 60)
            app.syslog_wait(text="Retrying messages the server did not take.", timeout=60)

            server.sock = app.unix_dgram("/var/run/UNIXSOCKET")
            server.sock.setblocking(False)
            wait_until(lambda: record("+4961", "while away") in server.poll(), "the message kept", 60)
            wait_until(lambda: app.modem.settings()["cnmi"][1] == 2, "routing set again", 30)
            new = app.modem.deliver("+4962", "after", scts=SCTS)
            self.assertEqual(new["route"], "cmt")
            wait_until(lambda: record("+4962", "after") in server.poll(), "the new message", 60)
            got = [m for m in server.poll() if m.startswith("SMSG0")]
            self.assertEqual(sorted(got), sorted([record("+4961", "while away"), record("+4962", "after")]))
            server.close()


class RoutingOffBehindANewDriver(unittest.TestCase):
    """A report shown to a driver that died goes unacknowledged; the modem
    gives up on it after the new driver's start-up read of its storage and
    turns routing off, keeping what comes next. The new driver, which knows
    of no failed hand-off, finds routing off, sets it again and reads the
    storage long before its twenty-minute sweep."""

    def test_routing_is_set_again_and_the_storage_read(self):
        with Appliance(config={"general_conf": "log_level=4\n"}) as app:
            server = ServerStandIn(app)
            app.spawn([app.program("mdmlink"), "/dev/ttyS0"], name="mdmlink")
            wait_until(lambda: any(c.startswith("AT+CMGL") for c in commands(app)), "the start-up sweep", 90)
            mark = len(app.modem.transcript())
            # What the modem does once the acknowledgement time runs out.
            app.modem.set_settings(cnmi=[2, 0, 0, 0, 0])
            app.modem.store("+4971", "kept while routing was off", scts=SCTS, announce=False)
            # Within 800 driver seconds: well before the sweep at 1200.
            wait_until(lambda: record("+4971", "kept while routing was off") in server.poll(), "the kept message", 40)
            sent = commands(app, mark)
            self.assertLess(sent.index("AT+CNMI?"), sent.index("AT+CNMI=2,2,0,0,0"), sent)
            self.assertEqual(app.modem.settings()["cnmi"][1], 2)
            self.assertFalse(app.syslog(text="Retrying messages the server did not take."))
            new = app.modem.deliver("+4972", "after", scts=SCTS)
            self.assertEqual(new["route"], "cmt")
            wait_until(lambda: record("+4972", "after") in server.poll(), "the new message", 60)
            server.close()


def deliver_pdu(number, text, coding="Default", cls=-1, udh=None, when=datetime.datetime(2024, 2, 29, 1, 2, 3)):
    message = {"Number": number, "Text": text, "Coding": coding, "DateTime": when, "SMSCDateTime": when,
               "SMSC": {"Location": 0, "Number": "+15555550000", "Validity": "NA"}, "Class": cls, "Folder": 1,
               "InboxFolder": 1, "Location": 0, "State": "UnRead", "Type": "Deliver", "MessageReference": 0,
               "ReplyViaSameSMSC": 0, "RejectDuplicates": 0, "DeliveryStatus": 0, "ReplaceMessage": 0,
               "Memory": "SM", "Name": ""}
    if udh is not None:
        message["UDH"] = {"Type": "UserUDH", "Text": udh, "ID8bit": -1, "ID16bit": -1, "PartNumber": -1,
                          "AllParts": -1}
    return gammu.EncodePDU(message, "Deliver")


CONCAT = bytes.fromhex("050003420201")
ABC = "".join(chr(ord("a") + i % 26) for i in range(153))


@unittest.skipIf(gammu is None, "python3-gammu is not installed")
class PduMode(Receiving):
    config = {"general_conf": "log_level=4\n", "api.conf": "pdu-status=enable\nsevenbit-charset=3gpp\n"}
    before = [("+4921", "left on the SIM", "SM")]

    def test_gammu_pdus_decode_to_what_went_in(self):
        # (number, text, coding, class, udh; expected sender, text, mark)
        cases = [
            ("+4915112345", "hello @ $", "Default", -1, None, "4915112345", "hello @ $", 0),
            ("12345", "odd sender", "Default", -1, None, "12345", "odd sender", 0),
            ("4930", "a[b]{c}~\u20ac|", "Default", -1, None, "4930", "a[b]{c}~e|", 0),
            ("4931", ABC, "Default", -1, CONCAT, "4931", ABC, 0),
            ("4932", b"\x01bytes\xff\x80", "8bit", -1, None, "4932", "\x01bytes\xff\x80", 1),
            ("4933", bytes(range(65, 65 + 120)), "8bit", -1, CONCAT, "4933", bytes(range(65, 185)).decode("latin-1"),
             1),
            ("4934", "h\u00e9\u20ac", "Unicode", -1, None, "4934", "h\u00e9\u20ac".encode("utf-16-be").hex().upper(),
             2),
            ("4935", "flash", "Default", 0, None, "4935", "flash", 0),
            ("Bank", "from letters", "Default", -1, None, "Bank", "from letters", 0),
            ("TestSender1", "eleven", "Default", -1, None, "TestSender1", "eleven", 0),
        ]
        expected = []
        for i, (number, text, coding, cls, udh, sender, shown, mark) in enumerate(cases):
            when = datetime.datetime(2024, 2, 29, 1, 2, i)
            pdu = deliver_pdu(number, text, coding, cls, udh, when)
            self.app.modem.deliver(pdu=pdu)
            expected.append(record(sender, shown, mark, "24/02/29", "01:02:%02d" % i))
        self.wait_records(expected)

    def test_stored_pdu_is_read_and_deleted(self):
        stored = self.app.modem.store(pdu=deliver_pdu("4940", "kept"))
        self.wait_records([record("4940", "kept", 0, "24/02/29", "01:02:03")])
        wait_until(lambda: stored["stored"][1] not in {s["index"] for s in self.app.modem.stored("SM")},
                   "the deletion", 30)

    def test_sweep_lists_everything(self):
        self.wait_records([record(s.lstrip("+"), t) for s, t, _ in self.before], timeout=150)
        self.assertIn("AT+CMGL=4", commands(self.app))


class StandardModemTextMode(Receiving):
    """The same with any 27.005/27.007 modem, no vendor commands."""
    config = {"general_conf": "log_level=4\n", "mdm0_initstrings": "modem-profile=standard\n"}
    appliance = {"personality": "standard"}

    def test_cmt_reports_are_reported_and_acknowledged(self):
        TextMode.test_cmt_reports_are_reported_and_acknowledged(self)

    def test_stored_and_announced_messages_are_read_and_deleted(self):
        TextMode.test_stored_and_announced_messages_are_read_and_deleted(self)
        self.assertFalse([c for c in commands(self.app) if c.startswith(("AT+WIND", "AT+WUSS"))])


if __name__ == "__main__":
    unittest.main()
