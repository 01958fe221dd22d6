"""Trigger messages end to end: SMS delivered by the simulated modem reach
msghub through the real driver and change the address book, groups and
trigger files; broadcasts go out through the modem; the loop-back message
tries to set the clock (the sandbox cannot, so the attempt is asserted);
the driver's API reports update the status file. Compressed time."""
import os
import signal
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import start_hub, wait_until  # noqa: E402
from wholesystem import Appliance, WholeSystemCase  # noqa: E402

ADMIN = "+4915112345"
STRANGER = "+4915100000"
SIM = "+4915199999"
SCTS = "15/12/31,23:59:58+04"


def record(*fields):
    body = "^|^" + "".join(f + "^|^" for f in fields)
    return f"{len(body.encode('latin-1'))}{body}"


def records(text):
    """Fields of every record of a length-prefixed record file."""
    out, pos = [], 0
    data = (text or "").encode("latin-1")
    while pos < len(data):
        digits = pos
        while digits < len(data) and data[digits:digits + 1].isdigit():
            digits += 1
        if digits == pos:
            raise AssertionError(f"no record length at {pos}: {data[pos:pos + 20]!r}")
        n = int(data[pos:digits])
        body = data[digits:digits + n].decode("latin-1")
        if len(body) != n or not body.startswith("^|^") or not body.endswith("^|^"):
            raise AssertionError(f"broken record: {body!r}")
        out.append(body[3:-3].split("^|^"))
        pos = digits + n
    return out


CONFIG = {
    "general_conf": "log_level=3\n",
    "mdm0_initstrings": f"initstring1=AT+CREG=1\nstatus=enable\nsim_number={SIM}\n",
    "trigger_ctrl": "".join(record("enc=0", k, a, "YES") for k, a in [
        ("ADDME", "ADDENTRY"), ("GRP", "ADDGROUP"), ("DEL", "DELENTRY"), ("DELG", "DELGROUP"),
        ("PRE", "ADDPRECONFSMS")]) + record("enc=2", "PRE".encode("utf-16-be").hex(), "ADDPRECONFSMS", "YES"),
    "trigger_broadcast": record("enc=0", "2", "MEET", "Meeting at 5", "Team]|[Crew]|[", "NO", "[null]]|[")
    + record("enc=0", "3", "ALARM", "Fire drill", "Team]|[", "YES", "Boss]|[+4917099]|["),
    "preconf_sms": "",
    "authenticate_list": record("Admin", ADMIN),
}


class Triggers(WholeSystemCase):
    @classmethod
    def new_appliance(cls):
        return Appliance(config=CONFIG)

    @classmethod
    def start_system(cls):
        cls.hub = start_hub(cls.app)
        wait_until(lambda: cls.app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)

    # -- helpers ----------------------------------------------------------
    def traces(self, text):
        return len(self.app.syslog(text=text))

    def sms(self, sender, text, outcome, coding="7bit", data=None):
        """Delivers a message and waits until its action's trace line came."""
        before = self.traces(outcome)
        self.app.modem.deliver(sender, text, coding=coding, data=data, scts=SCTS)
        wait_until(lambda: self.traces(outcome) > before, f"{outcome!r} after {text!r}", 60)
        self.assertTrue(self.hub.running())

    def book(self):
        """(contacts, groups) from the files msghub saves on SIGUSR1."""
        app = self.app
        for name in ("Address_Book", "groups"):
            if app.read("/var/AddressBook/" + name) is not None:
                os.unlink(app.path("/var/AddressBook/" + name))
        self.hub.signal(signal.SIGUSR1)
        result = []

        def saved():
            # The groups file is written after the contacts: wait until every
            # group a contact names is there.
            book = app.read("/var/AddressBook/Address_Book")
            if book is None:
                return False
            groups = [g for g in (app.read("/var/AddressBook/groups") or "").split("\n") if g]
            contacts = {}
            for line in book.split("\n"):
                if line:
                    name, number, _desc, positions, _ = line.split("^|^")
                    indexes = [int(p) - 1 for p in positions.split(",") if p]
                    if any(i >= len(groups) for i in indexes):
                        return False
                    contacts[(name, number)] = sorted(groups[i] for i in indexes)
            result[:] = [contacts, groups]
            return True

        wait_until(saved, "the saved address book", 30)
        return tuple(result)

    def preconf(self):
        return records(self.app.read("/var/config/preconf_sms"))

    # -- cases ------------------------------------------------------------
    def test_control_triggers_from_an_authorised_sender(self):
        self.sms(ADMIN, "ADDME;John;+49 (170) 111-1", "Action = Add Entry.")
        self.sms(ADMIN, "addme:Jane:0170222", "Action = Add Entry.")
        self.sms(ADMIN, "GRP;Friends;John", "Action = Add Group.")
        self.sms(ADMIN, "GRP;Friends;Jim;0170333", "Action = Add Group.")
        self.sms(ADMIN, "GRP;Empty", "Action = Add Group.")
        contacts, groups = self.book()
        self.assertEqual(contacts[("John", "+49 (170) 111-1")], ["Friends"])
        self.assertEqual(contacts[("Jim", "0170333")], ["Friends"])
        self.assertEqual(contacts[("Jane", "0170222")], [])
        self.assertIn("Empty", groups)

        self.sms(ADMIN, "DEL;John;+49 (170) 111-1", "Action = Delete Entry.")  # name and number
        self.sms(ADMIN, "DEL;;0170333", "Action = Delete Number.")              # number only
        self.sms(ADMIN, "DEL;jane", "Action = Delete Name.")                    # name only
        self.sms(ADMIN, "DELG;Empty", "Action = Delete Group.")
        contacts, groups = self.book()
        self.assertFalse([c for c in contacts if c[0] in ("John", "Jim", "Jane")])
        self.assertNotIn("Empty", groups)
        self.assertIn("Friends", groups)

        # The action's trace line comes before the file is rewritten.
        self.sms(ADMIN, "PRE;See you at 10:30", "Action = Add preconfigured sms.")
        wait_until(lambda: ["enc=0", "See you at 10:30", "[null]]|["] in self.preconf(), "the first message", 30)
        # UCS2: the "003b" group separates the trigger word from its text.
        self.sms(ADMIN, "PRE;Gr\u00fc\u00dfe", "Action = Add preconfigured sms.", coding="ucs2")
        wait_until(lambda: ["enc=2", "Gr\u00fc\u00dfe".encode("utf-16-be").hex(), "[null]]|["]
                   in [[f[0], f[1].lower(), f[2]] for f in self.preconf()], "the UCS2 message", 30)

    def test_unauthorised_sender_changes_nothing(self):
        self.sms(ADMIN, "GRP;Keep;Kim;0170444", "Action = Add Group.")
        before = self.book()
        preconf = self.app.read("/var/config/preconf_sms")
        for text in ["DELG;Keep", "DEL;Kim", "ADDME;Mallory;0170666", "GRP;Evil", "PRE;spam",
                     "A;x;1", ":Keep", "ADDENTRY;Mallory;0170666", "DELGROUP;Keep"]:
            self.sms(STRANGER if text[0] != ":" else "1", text, "No action required.")
        self.assertEqual(self.book(), before)
        self.assertEqual(self.app.read("/var/config/preconf_sms"), preconf)
        # Senders whose digits only begin an authorised number do not pass.
        self.sms("4915", "DELG;Keep", "No action required.")
        self.assertEqual(self.book(), before)
        refused = self.app.syslog(text="faillog: [FAILED TO] : TRIGGER : [MSG] : Received Trigger from "
                                       f"Unauthentic Number {STRANGER}")
        self.assertGreaterEqual(len(refused), 5)
        self.assertEqual({e["ident"] for e in refused}, {"modem"})

    def test_broadcast_goes_to_every_member(self):
        for name, number in [("Ann", "+4917011"), ("Ben", "+4917022")]:
            self.sms(ADMIN, f"GRP;Team;{name};{number}", "Action = Add Group.")
        self.sms(ADMIN, "GRP;Crew;Cid;+4917033", "Action = Add Group.")
        self.sms(ADMIN, "GRP;Crew;Ann", "Action = Add Group.")
        modem = self.app.modem
        modem.clear_submitted()
        self.app.modem.deliver(STRANGER, "meet", scts=SCTS)
        # The driver's own loop-back message to the SIM may go out meanwhile.
        sent = lambda: [m["number"] for m in modem.submitted() if m["text"] == "Meeting at 5"]  # noqa: E731
        wait_until(lambda: len(sent()) >= 4, "the broadcast through the modem", 90)
        self.assertEqual(sorted(sent()), sorted([STRANGER, "+4917011", "+4917022", "+4917033"]))
        # Restricted to its listed sender.
        self.sms(ADMIN, "ALARM", "No action required.")
        self.app.syslog_wait(text=f"Received Trigger from Unauthentic Number {ADMIN}")

    def test_loop_back_sets_the_clock_once(self):
        self.sms(STRANGER, "TIMESETTINGS_LOOP_BACK_MSG", "is not from the modem's own number")
        self.assertFalse(self.app.syslog(text="Setting the clock to"))
        self.sms(SIM, "TIMESETTINGS_LOOP_BACK_MSG", "Setting the clock to")
        attempt = self.app.syslog_wait(text="Setting the clock to")
        self.assertEqual(len(attempt), 1)
        self.assertTrue(attempt[0]["text"].endswith("Setting the clock to 2015-12-31 23:59:58"), attempt[0]["text"])
        # The sandbox holds no right to set the clock: the attempt fails.
        self.app.syslog_wait(text="Setting the clock failed: errno:1,")
        self.sms(SIM, "TIMESETTINGS_LOOP_BACK_MSG", "No action required.")
        self.assertEqual(len(self.app.syslog(text="Setting the clock to")), 1)

    def test_api_reports_update_status_and_last_done(self):
        app = self.app
        app.write("/var/config/api_stat.st",
                  struct.pack("=i", 0) + b"".join(struct.pack("=i", i) + b"\xff" * 68 for i in range(40, 45)))

        def status(mid):
            data = app.read("/var/config/api_stat.st").encode("latin-1")
            return struct.unpack("=H", data[4 + 72 * (mid - 40) + 4:][:2])[0] >> 6

        app.send_unix("/var/run/UNIXSOCKET", "SMSGapi 43 5")
        wait_until(lambda: status(43) == 5, "status 5 for message 43", 30)
        app.send_unix("/var/run/UNIXSOCKET", "SMSGapi 42 0")
        wait_until(lambda: status(42) == 0, "status 0 for message 42", 30)
        wait_until(lambda: "last-done=42\n" in (app.read("/var/config/api.conf") or ""), "last-done", 30)
        app.send_unix("/var/run/UNIXSOCKET", "SMSGapi 44 -1")
        app.send_unix("/var/run/UNIXSOCKET", "SMSGapi 43 0")
        wait_until(lambda: status(43) == 0, "status 0 for message 43", 30)
        self.assertEqual(status(44), 1023)  # -1 is not recorded
        self.assertIn("last-done=43\n", app.read("/var/config/api.conf"))

    def test_hostile_texts_keep_the_files_whole(self):
        for text in ["PRE;a]|[b", "PRE;a^|^b^|^c", "PRE;it's \"quoted\"", "ADDME;O'Brien \"Jr\";+4917055",
                     "GRP;G]|[x;Eve;1", "GRP;G^|^x", "ADDME;" + "z" * 120, "PRE;" + "p" * 150,
                     "DEL;'; drop table x; --"]:
            self.app.modem.deliver(ADMIN, text, scts=SCTS)
        self.app.modem.deliver(ADMIN, None, coding="8bit", data=b"PRE;\x00\x01\xff\x7f", scts=SCTS)
        self.app.modem.deliver(ADMIN, "PRE;after the hostile ones", scts=SCTS)
        wait_until(lambda: ["enc=0", "after the hostile ones", "[null]]|["] in self.preconf(),
                   "the last message's action", 90)
        self.assertTrue(self.hub.running())
        texts = [r[1] for r in self.preconf()]
        self.assertEqual({len(r) for r in self.preconf()}, {3})
        self.assertIn("a]|[b", texts)
        self.assertIn("it's \"quoted\"", texts)
        self.assertIn("after the hostile ones", texts)
        self.assertFalse([t for t in texts if "^|^" in t])
        for name in ("trigger_ctrl", "trigger_broadcast", "authenticate_list"):
            self.assertEqual(self.app.read("/var/config/" + name), CONFIG[name], name)
        contacts, groups = self.book()
        self.assertIn(("O'Brien \"Jr\"", "+4917055"), contacts)
        self.assertFalse([g for g in groups if "]|[" in g or "^|^" in g])


if __name__ == "__main__":
    unittest.main()
