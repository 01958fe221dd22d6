"""The inbox end to end in the sandbox under compressed time: messages the
simulated modem delivers travel through mdmlink and msghub into the inbox
once and come out of the receive API byte for byte; the GUI's display and
clear requests; the non-polling switch; hostile datagrams; SIGKILL and
restart; the import of older inbox files and the upgrade of six-column
tables at start-up."""
import os
import sqlite3
import stat
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import start_hub, wait_until  # noqa: E402
from gwbench import Appliance  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402
from inbox_peers import (HubPeer, InboxDisplayClient, RecvApiClient, http_entry, http_head,  # noqa: E402
                         inbox_record, start_inbox, tcp_entry, tcp_head)

try:
    import gammu
except ImportError:
    gammu = None

SIM = "+4915199999"
VERSION = "3.2.1"
CONFIG = {
    "general_conf": "log_level=3\n",
    "mdm0_initstrings": f"initstring1=AT+CREG=1\nstatus=enable\nsim_number={SIM}\n",
    "version": f"Name : gateway\nVersion : {VERSION}\n",
    "http_server_conf": "status=disable\nprotocol=1\n",
}


class Delivered(WholeSystemCase):
    """The whole road: simulator, mdmlink, msghub, inboxkeeper. One
    appliance per modem mode; the subclasses run the case."""
    config = CONFIG
    plus = "+"  # the PDU-mode driver reports international senders without it

    @classmethod
    def new_appliance(cls):
        return Appliance(config=cls.config)

    @classmethod
    def start_system(cls):
        cls.inbox = start_inbox(cls.app)
        cls.hub = start_hub(cls.app)
        wait_until(lambda: cls.app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)

    def round_trip(self, extra=()):
        app = self.app
        api, gui = RecvApiClient(app), InboxDisplayClient(app)
        self.addCleanup(api.close)
        self.addCleanup(gui.close)
        scts = "26/12/20,12:00:0%d+04"
        sent = [  # (deliver arguments, stored text, encoding)
            (dict(sender="+4915112345", text="Hi 'you' & <them>? 100%", scts=scts % 1), b"Hi 'you' & <them>? 100%", 0),
            (dict(sender="+4915112346", text="h\u00e9llo", coding="ucs2", scts=scts % 2), b"006800E9006C006C006F", 2),
            (dict(sender="+4915112347", data=b"ab", coding="8bit", scts=scts % 3), b"ab", 1),
        ]
        for args, _, _ in sent:
            app.modem.deliver(**args)
        app.modem.deliver(**sent[0][0])  # the network repeats itself
        expected = [(self.plus + a["sender"][1:], "26/12/20", a["scts"][9:17], text, enc) for a, text, enc in sent]
        for args, row in extra:
            app.modem.deliver(**args)
            expected.append(row)
        wait_until(lambda: api.querycount() == len(expected), "the messages in the inbox", 90)
        wait_until(lambda: app.syslog(text="Duplicate incoming message. Already exists in inbox."),
                   "the repeated message to be dropped", 60)
        self.assertEqual(gui.display(1, 1)[0], len(expected))

        words = {0: "ASCII", 1: "Extended ASCII", 2: "Unicode"}
        first = expected[:2]
        self.maxDiff = None
        tcp = api.recvmsg(2, form="tcp")
        body = tcp_head(VERSION, 1, 1, 2) + b"".join(
            tcp_entry(i + 1, n, d, t, words[e], x) for i, (n, d, t, x, e) in enumerate(first))
        self.assertEqual(tcp, [(3, len(body), body)])
        rest = expected[2:]
        http = api.recvmsg(form="http")
        body = http_head(1, 1, len(rest)) + b"".join(
            http_entry(i + 1, 1, SIM, n, d, t, words[e], x) for i, (n, d, t, x, e) in enumerate(rest))
        self.assertEqual(http, [(3, len(body), body)])
        self.assertEqual(api.querycount(), 0)
        self.assertEqual(gui.display(1, 1)[0], len(expected))


class TextMode(Delivered):
    def test_delivered_messages_are_stored_once_and_fetched(self):
        self.round_trip()


class PduMode(Delivered):
    config = dict(CONFIG, **{"api.conf": "pdu-status=enable\n"})
    plus = ""

    def test_delivered_messages_are_stored_once_and_fetched(self):
        extra = []
        if gammu is not None:
            # A PDU from an encoder nobody here wrote.
            import datetime
            when = datetime.datetime(2024, 2, 29, 1, 2, 3)
            pdu = gammu.EncodePDU({
                "Number": "+4917011111", "Text": "gammu made me", "Coding": "Default", "DateTime": when,
                "SMSCDateTime": when, "SMSC": {"Location": 0, "Number": "+15555550000", "Validity": "NA"},
                "Class": -1, "Folder": 1, "InboxFolder": 1, "Location": 0, "State": "UnRead", "Type": "Deliver",
                "MessageReference": 0, "ReplyViaSameSMSC": 0, "RejectDuplicates": 0, "DeliveryStatus": 0,
                "ReplaceMessage": 0, "Memory": "SM", "Name": ""}, "Deliver")
            extra.append((dict(pdu=pdu), ("4917011111", "24/02/29", "01:02:03", b"gammu made me", 0)))
        self.round_trip(extra)


class InboxAlone(WholeSystemCase):
    """inboxkeeper with the test playing msghub, the GUI and the front end."""

    @classmethod
    def new_appliance(cls):
        return Appliance(config=CONFIG, modem=False)

    @classmethod
    def start_system(cls):
        cls.boa = cls.app.spawn(["/usr/sbin/boa"], name="boa")
        cls.app.wait_for(lambda: cls.app.standin_calls("boa"), "boa to start")
        cls.inbox = start_inbox(cls.app)

    def setUp(self):
        self.hub, self.gui, self.api = HubPeer(self.app), InboxDisplayClient(self.app), RecvApiClient(self.app)
        for peer in (self.hub, self.gui, self.api):
            self.addCleanup(peer.close)
        self.gui.clear(1)
        self.gui.clear(2)
        wait_until(lambda: self.gui.display(1, 1)[0] == 0 and self.gui.display(2, 1)[0] == 0, "an empty inbox", 30)

    def store(self, records):
        for r in records:
            self.hub.record(r)
            # The loop serves the msghub socket first: one display answer
            # later, the record is in. It also keeps the socket's queue short.
            self.gui.display(1, 1)

    def count_file(self):
        return struct.unpack("=8i", self.app.read("/var/run/inbox_count").encode("latin-1"))

    def test_display_pages_newest_first_and_clear(self):
        self.store([inbox_record("+49%d" % i, "26/12/20", "10:%02d:00" % i, "text %d" % i) for i in range(25)])
        self.store([inbox_record("+48", "26/12/20", "10:00:00", "modem two", modem=1)])
        count, path, data, records = self.gui.display(1, 11)
        self.assertEqual(count, 25)
        self.assertTrue(path.startswith("/var/tmp/"), path)
        self.assertEqual(len(records), 10)
        body = b"1^|^+4914^|^26/12/20^|^10:14:00^|^text 14^|^0^|^0"
        self.assertEqual(data[:4 + len(body)], struct.pack("=i", len(body)) + body)
        self.assertEqual([r[4] for r in records], ["text %d" % i for i in range(14, 4, -1)])
        self.assertEqual(len(self.gui.display(1, 21)[3]), 5)
        self.assertEqual(self.count_file()[:2], (25, 1))
        self.gui.clear(1)
        self.assertEqual(self.gui.display(1, 1)[:1] + (self.gui.display(2, 1)[0],), (0, 1))
        self.assertEqual(self.count_file()[:2], (0, 1))

    def test_recvmsg_in_fives_and_long_answers_in_chunks(self):
        self.store([inbox_record("+49", "26/12/20", "11:00:%02d" % i, "m%d" % i) for i in range(12)])
        for expected in (range(0, 5), range(5, 10), range(10, 12)):
            (status, _, body), = self.api.recvmsg(5, form="tcp")
            self.assertEqual(status, 3)
            self.assertEqual([line for line in body.split(b"\r\n") if line.startswith(b"m")],
                             [b"m%d" % i for i in expected])
        long_text = "&" * 400
        self.store([inbox_record("+49", "26/12/21", "11:00:%02d" % i, long_text + str(i)) for i in range(12)])
        answers = self.api.recvmsg(form="http")
        self.assertGreater(len(answers), 2)
        for k, (status, length, body) in enumerate(answers):
            last = k == len(answers) - 1
            self.assertEqual(status, 3 if last else 2)
            self.assertEqual(length, len(body))
            self.assertTrue(body.startswith(b"<Response_End>%d</Response_End>" % (1 if last else 0)))
            indexes = [int(p.split(b"<")[0]) for p in body.split(b"<Message_Index>")[1:]]
            self.assertEqual(indexes, list(range(1, len(indexes) + 1)))
            self.assertIn(b"<Msg_Count>%02d</Msg_Count>" % len(indexes), body)
        self.assertEqual(sum(b.count(b"<MessageNotification>") for _, _, b in answers), 12)
        self.assertEqual(self.api.querycount(), 0)

    def test_nonpolling_switch(self):
        sock = self.app.path("/var/run/TEMP_UNIXSOCKETHTTP")
        signals = lambda: [c for c in self.app.standin_calls("boa") if c.get("event") == "signal"]  # noqa: E731
        before = len(signals())
        self.hub.nonpolling(False)  # already off: nothing happens
        self.gui.display(1, 1)
        self.assertFalse(os.path.exists(sock))
        self.hub.nonpolling(True)
        self.gui.display(1, 1)
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)
        wait_until(lambda: len(signals()) == before + 1, "SIGUSR2 to boa", 30)
        self.assertEqual(signals()[-1]["signal"], "SIGUSR2")
        self.hub.nonpolling(True)
        self.store([inbox_record("+49", "26/12/22", "09:00:00", "pushed")])
        self.assertEqual(self.gui.display(1, 1)[3][0][5], "1")  # stored read
        self.assertEqual(self.api.querycount(), 0)
        self.assertEqual(self.api.recvmsg(form="tcp")[0][2], tcp_head(VERSION, 1, 0, 0))
        self.hub.nonpolling(False)
        self.gui.display(1, 1)
        self.assertFalse(os.path.exists(sock))
        wait_until(lambda: len(signals()) == before + 2, "the second SIGUSR2", 30)
        time.sleep(0.5)
        self.assertEqual(len(signals()), before + 2)

    def test_hostile_input_on_every_socket(self):
        self.store([inbox_record("+49", "26/12/20", "08:00:00", "x'); DROP TABLE inbox;--")])
        junk = [os.urandom(600), b"\xff" * 5000, b"", b"recvmsg^|^", b"display 1", b"clear 1' OR '1'='1",
                b"http^|^recvmsg^|^1' OR '1'='1^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", b"np_delivery_success"]
        for sock in ("/var/run/INBOXSQL_SMS", "/var/run/INBOXSQL_HTML_CM", "/var/run/SQL_RECVAPI"):
            for j in junk:
                if sock.endswith("INBOXSQL_SMS") and j[:4] in (struct.pack("=i", 1), struct.pack("=i", 4)):
                    continue  # random bytes that happen to form a real header
                self.app.send_unix(sock, j)
                self.gui.display(1, 1)
        self.hub.typed(1, 4000)
        self.hub.raw(b"SMSG0^|^+49^|^1^|^2^|^dropped^|^0^|^\0")
        self.store([inbox_record("+49", "26/12/20", "08:00:01", "after the junk")])
        self.assertTrue(self.inbox.running())
        self.assertEqual([r[4] for r in self.gui.display(1, 1)[3]],
                         ["after the junk", "x'); DROP TABLE inbox;--"])
        # What the junk front end got was answered to our client; drain it.
        self.api.sock.settimeout(0.2)
        try:
            while self.api.sock.recv(70000):
                pass
        except OSError:
            pass
        self.assertEqual(self.api.querycount(), 2)

    def test_sigkill_and_restart_keep_every_row_and_import_older_files(self):
        self.store([inbox_record("+49", "26/12/20", "07:00:0%d" % i, "kept %d" % i) for i in range(3)])
        self.inbox.signal(9)
        self.assertEqual(self.inbox.wait(30), -9)
        dat = b""
        for body in (b"+4901^|^25/01/01^|^01:00:00^|^old one^|^", b"+4902^|^25/01/02^|^02:00:00^|^old two^|^"):
            dat += struct.pack("=i", len(body)) + body
        self.app.write("/var/Inbox/smsinbox.dat", dat)
        flashes = len(self.app.standin_calls("flash"))
        type(self).inbox = start_inbox(self.app, name="inboxkeeper-again")
        count, _, _, records = self.gui.display(1, 1)
        self.assertEqual(count, 5)
        self.assertEqual(sorted(r[4] for r in records), ["kept 0", "kept 1", "kept 2", "old one", "old two"])
        self.assertEqual(self.api.querycount(), 5)
        self.assertIsNone(self.app.read("/var/Inbox/smsinbox.dat"))
        calls = self.app.standin_calls("flash")[flashes:]
        self.assertEqual([c["argv"] for c in calls], [["-w", "-c", "-f", "/var/Inbox.tar.gz", "-d", "/dev/mtd5"]])


class Upgrade(unittest.TestCase):
    def test_six_column_inbox_is_upgraded_and_saved_to_flash(self):
        with Appliance(config=CONFIG, modem=False) as app:
            db = sqlite3.connect(app.path("/var/Inbox/Inbox.db"))
            db.execute("create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, "
                       "iTime datetime, sms_txt varchar(281), status varchar(4))")
            db.executemany("insert into inbox values (?,?,?,?,?,?)",
                           [(1, "+491", "20/01/01", "08:00:00", "it's old", "1"),
                            (1, "+492", "20/01/02", "09:00:00", "older, still", "0")])
            db.commit()
            db.close()
            start_inbox(app)
            gui, api = InboxDisplayClient(app), RecvApiClient(app)
            count, _, _, records = gui.display(1, 1)
            self.assertEqual(count, 2)
            self.assertEqual(records, [["1", "+492", "20/01/02", "09:00:00", "older, still", "0", "0"],
                                       ["1", "+491", "20/01/01", "08:00:00", "it's old", "1", "0"]])
            self.assertEqual(api.querycount(), 1)
            self.assertEqual([c["argv"] for c in app.standin_calls("flash")],
                             [["-w", "-c", "-f", "/var/Inbox.tar.gz", "-d", "/dev/mtd5"]])
            self.assertIsNone(app.read("/var/Inbox/Inbox_temp.db"))
            self.assertIsNone(app.read("/var/Inbox.tar.gz"))
            gui.close()
            api.close()


if __name__ == "__main__":
    unittest.main()
