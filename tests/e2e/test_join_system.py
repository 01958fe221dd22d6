"""Long received messages through the whole system with "recv-join=enable":
msghub with the real driver in PDU mode, inboxkeeper, postrelay and the
customer's HTTP server, in the sandbox under compressed time. Each joined
message must be one inbox row and one pushed entry, byte for byte; a
program killed between two parts loses nothing; a trigger whose
parameters run past one part works."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from faults_support import Gateway, db_copy, wait_until  # noqa: E402
from test_delivery import form_encoded  # noqa: E402
from test_mdmlink_join import JOIN, gammu, gammu_joined, gammu_parts, octet_part  # noqa: E402
from test_triggers import ADMIN, CONFIG as TRIGGERS, record, records  # noqa: E402


@unittest.skipIf(gammu is None, "python3-gammu is not installed")
class LongMessages(Gateway):
    # PDU mode gives the sender without its "+".
    extra_config = {"api.conf": JOIN, "trigger_ctrl": TRIGGERS["trigger_ctrl"], "preconf_sms": "",
                    "authenticate_list": record("Admin", ADMIN.lstrip("+"))}

    def deliver(self, pdus):
        for p in pdus:
            d = self.app.modem.deliver(pdu=p)
            wait_until(lambda: [e for e in self.app.modem.delivered() if e["id"] == d["id"]][0]["acked"],
                       "the part acknowledged", 60)

    def inbox_rows(self):
        db = db_copy(self.app, "/var/Inbox/Inbox.db", "inbox-join.db")
        try:
            return [] if db is None else db.execute("select number, sms_txt, enc_type from inbox").fetchall()
        finally:
            if db is not None:
                db.close()

    def pushed(self):
        return "".join(e.get("body", "") for e in self.web.entries())

    def assert_whole(self, sender, text, mark):
        row = (sender, text, mark)
        wait_until(lambda: row in self.inbox_rows(), f"{text[:30]!r}... in the inbox", 90)
        entry = form_encoded(f"<SenderNumber>{sender}</SenderNumber>")
        message = form_encoded(f"<Message>{text}</Message>")
        wait_until(lambda: message in self.pushed(), f"{text[:30]!r}... pushed", 90)
        self.assertEqual(self.inbox_rows().count(row), 1)
        self.assertEqual(self.pushed().count(message), 1)
        self.assertIn(entry, self.pushed())

    def test_long_messages_are_stored_and_pushed_whole(self):
        seven = gammu_parts("+4917001", "Three parts of plain text, joined. " * 13)
        ucs2 = gammu_parts("+4917002", "\u041f\u0440\u0438\u0432\u0435\u0442 long text " * 6, unicode=True)
        # 4 x 116 bytes from a 7-digit sender: a record of exactly 511 bytes.
        texts = [(b"Eight-bit part %d; " % i * 6).ljust(116, b"+") for i in (1, 2, 3, 4)]
        eight = [octet_part("4917003", 0x04, t, 0x0304, 4, i + 1, 16) for i, t in enumerate(texts)]
        # One byte more than that: the parts go on, marked.
        over = [octet_part("4917004", 0x04, t + b"!" * (i == 3), 0x0305, 4, i + 1, 16) for i, t in enumerate(texts)]
        self.deliver(seven)
        self.deliver(ucs2[::-1])
        self.deliver([eight[2], eight[0], eight[3], eight[0], eight[1]])
        self.deliver(over)
        self.assert_whole("4917001", gammu_joined(seven), 0)
        self.assert_whole("4917002", gammu_joined(ucs2).encode("utf-16-be").hex().upper(), 2)
        self.assert_whole("4917003", b"".join(texts).decode(), 1)
        for i, t in enumerate(texts):
            self.assert_whole("4917004", "[part %d/4] %s" % (i + 1, t.decode() + "!" * (i == 3)), 1)
        self.assertFalse([r for r in self.inbox_rows() if r[0] in ("4917001", "4917002", "4917003") and "[part " in r[1]])

    def test_nothing_lost_when_a_program_is_killed_between_parts(self):
        for n, (name, fault) in enumerate([("driver", self.kill_driver), ("msghub", self.kill_hub),
                                            ("inboxkeeper", self.kill_inbox)]):
            with self.subTest(name):
                sender = "49172%02d" % n
                self.deliver([octet_part(sender, 0x04, b"before the %s kill, " % name.encode(), 20 + n, 2, 1)])
                mark = len(self.app.modem.transcript())
                fault()
                if name != "inboxkeeper":
                    wait_until(lambda: b"AT+CNMI=2" in self.app.modem.transcript_bytes("in", mark),
                               "the new driver to route messages", 120)
                self.deliver([octet_part(sender, 0x04, b"after it", 20 + n, 2, 2)])
                self.assert_whole(sender, "before the %s kill, after it" % name, 1)

    def test_trigger_with_long_parameters_works(self):
        text = "Long preconfigured message: " + "".join(chr(ord("a") + i % 26) for i in range(172))
        self.deliver(gammu_parts(ADMIN, "PRE;" + text))
        wait_until(lambda: ["enc=0", text, "[null]]|["] in records(self.app.read("/var/config/preconf_sms")),
                   "the 200 characters as a preconfigured message", 90)


if __name__ == "__main__":
    unittest.main()
