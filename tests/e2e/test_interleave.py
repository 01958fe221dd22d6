"""Sending and receiving at full speed at once, in both modes and both paces:
a send request to 50 numbers goes out while 50 messages of 160 characters
arrive in waves of ten, half routed ("+CMT:") and half stored and announced
("+CMTI:"). The whole system
(msghub with the real driver and inboxkeeper) in the sandbox under
compressed time: every message sent once, every received one in the inbox
once, nothing left in the modem's storage."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import request_text, start_hub  # noqa: E402
from faults_support import db_copy  # noqa: E402
from inbox_peers import start_inbox  # noqa: E402
from gwbench import Appliance, wait_until  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402

COUNT = 50
WAVE = 10  # messages arriving at once, each time this many more went out
# Full-length texts: a wave of routed reports is longer than one read.
FILLER = " the quick brown fox jumps over the lazy dog" * 4
SCTS = "26/12/20,12:00:00+04"


class Interleave(WholeSystemCase):
    api_conf = ""

    @classmethod
    def new_appliance(cls):
        if cls is Interleave:
            raise unittest.SkipTest("the rows below run it")
        return Appliance(config={"general_conf": "log_level=3\n", "api.conf": cls.api_conf,
                                 "mdm0_initstrings": "initstring1=AT+CREG=1\nstatus=enable\n"})

    @classmethod
    def start_system(cls):
        cls.inbox = start_inbox(cls.app)
        cls.hub = start_hub(cls.app)
        wait_until(lambda: cls.app.syslog(text="Send Message to SMS Server: [P_JB]"), "the driver's job request", 120)

    def inbox_texts(self):
        db = db_copy(self.app, "/var/Inbox/Inbox.db", "inbox-copy.db")
        if db is None:
            return []
        try:
            return [r[0] for r in db.execute("select sms_txt from inbox")]
        finally:
            db.close()

    def test_every_message_sent_once_and_every_received_one_stored_once(self):
        app = self.app
        numbers = ["+49170%04d" % i for i in range(COUNT)]
        # Each submission takes a second of the network's time: the burst
        # lasts, whatever the pace.
        app.modem.fault("slow", count=None, prefix="AT+CMGS", delay=1, stage="submit")
        app.write("/tmp/burst-0-0-2", request_text("interleaved burst", numbers))
        app.gui_request("send-sms /tmp/burst-0-0-2")

        def sent():
            return [m for m in app.modem.submitted() if m["number"] in numbers]
        texts = []
        while len(texts) < COUNT:
            wait_until(lambda: len(sent()) >= 2 + len(texts) // 2, "the burst to go on", 300)
            for _ in range(WAVE):
                i = len(texts)
                texts.append(("arrived %02d" % i + FILLER)[:160])
                app.modem.deliver("+49151%04d" % i, texts[-1], scts=SCTS, route="cmt" if i % 2 else "cmti")
        during = len(sent())
        wait_until(lambda: len(sent()) >= COUNT, "every message sent", 600)
        wait_until(lambda: len(self.inbox_texts()) >= COUNT, "every received message in the inbox", 300)
        self.assertLess(during, COUNT, "the messages arrived while the burst went out")
        self.assertEqual(sorted(m["number"] for m in sent()), numbers)
        self.assertEqual(sorted(self.inbox_texts()), texts)
        wait_until(lambda: not app.modem.stored("SM"), "the stored messages deleted", 60)
        routed = [d for d in app.modem.delivered() if d["route"] == "cmt"]
        self.assertEqual(len(routed), COUNT // 2)
        self.assertTrue(all(d["acked"] for d in routed))


class PduStated(Interleave):
    api_conf = "pdu-status=enable\n"


class PduPaced(Interleave):
    api_conf = "pdu-status=enable\nsend-pace=answers\n"


class TextStated(Interleave):
    api_conf = "pdu-status=disable\n"


class TextPaced(Interleave):
    api_conf = "pdu-status=disable\nsend-pace=answers\n"


if __name__ == "__main__":
    unittest.main()
