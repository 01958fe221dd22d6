"""Received messages while the inbox is not running: msghub keeps each
record the inbox socket refused in its spool under /var/Jobs, keeps them
across its own restart, and hands them over in arrival order once the
inbox socket is there: a bound test socket, then the real inboxkeeper,
killed and started again; and a record the inbox took but never stored
goes again to the inbox started after it. The real driver and the simulated modem deliver
the messages; compressed time."""
import os
import signal
import sqlite3
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import start_hub, wait_until  # noqa: E402
from gwbench import Appliance  # noqa: E402
from inbox_peers import start_inbox  # noqa: E402

SCTS = "15/12/31,23:59:58+04"
SPOOL = "/var/Jobs/inbox_spool"
CONFIG = {"general_conf": "log_level=3\n", "mdm0_initstrings": "initstring1=AT+CREG=1\nstatus=enable\n"}


def record(sender, text):
    return "SMSG0^|^%s^|^15/12/31^|^23:59:58^|^%s^|^0^|^" % (sender, text)


def inbox_rows(app):
    """(sender, text) of every inbox row, in the order stored."""
    try:
        with sqlite3.connect("file:%s?mode=ro" % app.path("/var/Inbox/Inbox.db"), uri=True) as db:
            return [(r[0], r[1]) for r in db.execute("select number, sms_txt from inbox order by rowid")]
    except sqlite3.Error:
        return []


class InboxAway(unittest.TestCase):
    def test_refused_records_wait_in_the_spool_and_arrive_in_order(self):
        with Appliance(config=CONFIG) as app:
            spool = app.path(SPOOL)

            def kept():
                """Whole records (a temporary file is one still being written)."""
                return sorted(n for n in os.listdir(spool) if n.isdigit()) if os.path.isdir(spool) else []

            def routing():
                return app.modem.settings()["cnmi"][1] == 2

            hub = start_hub(app)
            wait_until(routing, "the driver to route new messages", 120)
            sent = [("+4961", "first"), ("+4962", "second"), ("+4963", "third")]
            for sender, text in sent[:2]:
                app.modem.deliver(sender, text, scts=SCTS, route="cmt")
            wait_until(lambda: len(kept()) == 2, "two records kept", 60)
            app.syslog_wait(text="inbox refused the record; kept as")

            # The server restarts; what it kept is still there, and the
            # next record queues behind it.
            hub.signal(signal.SIGKILL)
            hub.wait()
            app.killall("mdmlink", signal.SIGKILL)
            wait_until(lambda: not app.pids("mdmlink"), "the old driver gone", 30)
            mark = len(app.modem.transcript())
            start_hub(app, name="msghub-2")
            wait_until(lambda: b"AT+CNMI=2,2,0,0,0" in app.modem.transcript_bytes("in", mark),
                       "the new driver to route new messages", 120)
            self.assertEqual(len(kept()), 2)
            app.modem.deliver(*sent[2], scts=SCTS, route="cmt")
            wait_until(lambda: len(kept()) == 3, "the third record kept", 60)

            inbox = app.unix_dgram("/var/run/INBOXSQL_SMS")
            inbox.settimeout(60)
            got = []
            for _ in sent:
                kind, length = struct.unpack("=ii", inbox.recv(64))
                body = inbox.recv(4096)
                self.assertEqual((kind, length), (1, len(body)))
                got.append(body.rstrip(b"\0").decode("latin-1"))
            self.assertEqual(got, [record(s, t) for s, t in sent])
            wait_until(lambda: not kept(), "the spool emptied", 30)
            inbox.close()

    def test_the_real_inbox_gets_each_record_once_across_its_restart(self):
        with Appliance(config=CONFIG) as app:
            spool = app.path(SPOOL)

            def kept():
                """Whole records (a temporary file is one still being written)."""
                return sorted(n for n in os.listdir(spool) if n.isdigit()) if os.path.isdir(spool) else []

            def rows():
                return inbox_rows(app)

            start_hub(app)
            wait_until(lambda: app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)
            sent = [("+4971", "one"), ("+4972", "two"), ("+4973", "three")]
            for sender, text in sent[:2]:
                app.modem.deliver(sender, text, scts=SCTS, route="cmt")
            wait_until(lambda: len(kept()) == 2, "two records kept", 60)

            inbox = start_inbox(app)
            wait_until(lambda: rows() == sent[:2], "the kept records in the inbox, in order", 60)
            self.assertEqual(kept(), [])

            # Killed, it leaves its socket file behind: that refuses too.
            inbox.signal(signal.SIGKILL)
            inbox.wait()
            app.modem.deliver(*sent[2], scts=SCTS, route="cmt")
            wait_until(lambda: len(kept()) == 1, "the third record kept", 60)
            start_inbox(app, name="inboxkeeper-2")
            wait_until(lambda: rows() == sent, "all three in the inbox once each", 60)
            self.assertEqual(kept(), [])

    def test_a_record_the_killed_inbox_never_stored_goes_to_the_next_one(self):
        with Appliance(config=CONFIG) as app:
            def rows():
                return inbox_rows(app)

            inbox = start_inbox(app)
            start_hub(app)
            wait_until(lambda: app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)
            sent = [("+4981", "stored"), ("+4982", "queued"), ("+4983", "after")]
            app.modem.deliver(*sent[0], scts=SCTS, route="cmt")
            wait_until(lambda: rows() == sent[:1], "the first message in the inbox", 60)
            # Hung, then killed: what waits in its socket dies with it.
            inbox.signal(signal.SIGSTOP)
            app.modem.deliver(*sent[1], scts=SCTS, route="cmt")
            app.syslog_wait(text="received record handed to the inbox: [SMSG0^|^+4982")
            inbox.signal(signal.SIGKILL)
            inbox.wait()
            start_inbox(app, name="inboxkeeper-2")
            app.syslog_wait(text="may not have stored go again")
            app.modem.deliver(*sent[2], scts=SCTS, route="cmt")
            wait_until(lambda: rows() == sent, "each message in the inbox once, in order", 60)


class ServerAway(unittest.TestCase):
    def test_a_record_queued_when_msghub_is_killed_stays_with_the_modem(self):
        # Slower time: the driver waits 20 of its seconds for msghub to
        # read a record, and the kill must come inside that wait.
        with Appliance(faketime="+0 x5", config=CONFIG) as app:
            start_inbox(app)
            hub = start_hub(app)
            wait_until(lambda: app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)
            hub.signal(signal.SIGSTOP)
            mark = len(app.modem.transcript())
            app.modem.deliver("+4991", "queued", scts=SCTS, route="cmt")
            app.syslog_wait(text="Send Message to SMS Server: [SMSG0^|^+4991")
            hub.signal(signal.SIGKILL)
            hub.wait()
            app.syslog_wait(text="The server ended before it read the message.")
            self.assertNotIn(b"AT+CNMA", app.modem.transcript_bytes("in", mark))
            app.killall("mdmlink", signal.SIGKILL)  # the platform ends the whole group
            wait_until(lambda: not app.pids("mdmlink"), "the old driver gone", 30)
            start_hub(app, name="msghub-2")
            wait_until(lambda: inbox_rows(app) == [("+4991", "queued")], "the message in the inbox", 120)


if __name__ == "__main__":
    unittest.main()
