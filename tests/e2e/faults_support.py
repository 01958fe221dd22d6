"""The whole system under a mixed load and one fault at a time: send requests
to many numbers through the send API while the network delivers messages;
msghub with the real mdmlink, inboxkeeper, postrelay and the customer's
strict HTTP server, in the sandbox under compressed time. Each row of a
suite is one fault; after it the system must have lost nothing."""
import os
import shutil
import signal
import socket
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import request_text, start_hub  # noqa: E402
from postrelay_support import HTTP_PORT, Appliance, http_customer, wait_until  # noqa: E402
from inbox_peers import start_inbox  # noqa: E402
from gwbench import SentItems  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402

SIM = "+4915199999"
NP_SOCKET = "/var/run/TEMP_UNIXSOCKETHTTP"
TARGET = f"hostname=127.0.0.1\nport={HTTP_PORT}\ndefault-page=in/post.php\n"
# A bigger load and more kill points when asked for.
LONG = os.environ.get("GW_FAULTS_LONG") == "1"
SENDS = 12 if LONG else 4          # requests per row
NUMBERS = 3 if LONG else 2         # numbers per request
DELIVERIES = 12 if LONG else 4     # received messages per row
# Steps of the load a fault comes before: early (a message arrives while
# the program is away) and mid-load; more of them when asked for.
EARLY, LATE = 1, 5
MORE = (3, 7) if LONG else ()


def db_copy(app, inside, name):
    """A consistent copy of a live database (the test never holds its lock)."""
    path = app.path(inside)
    copy = os.path.join(app.state, name)
    for _ in range(50):
        try:
            shutil.copyfile(path, copy)
        except FileNotFoundError:
            return None
        for extra in ("-wal", "-journal"):
            try:
                shutil.copyfile(path + extra, copy + extra)
            except FileNotFoundError:  # none, or gone with the commit it belonged to
                if os.path.exists(copy + extra):
                    os.unlink(copy + extra)
        db = sqlite3.connect(copy)
        db.text_factory = lambda b: b.decode("latin-1")  # texts from the network are any bytes
        try:
            db.execute("select count(*) from sqlite_master").fetchall()
            return db
        except sqlite3.DatabaseError:
            db.close()
            time.sleep(0.1)  # copied half-way through a commit
    raise AssertionError(f"no consistent copy of {inside}")


class WholeSystem(WholeSystemCase):
    """One whole system per class: the sent-items reader, the customer's
    HTTP server, inboxkeeper, msghub (and its driver) and postrelay,
    switched on through the GUI."""
    log_level = 3
    small_var = None  # a small file system for the data directories of /var

    @classmethod
    def settings(cls):
        """Further settings files of a class."""
        return {}

    @classmethod
    def new_appliance(cls):
        return Appliance(small_var=cls.small_var, config={
            "general_conf": f"log_level={cls.log_level}\n",
            "mdm0_initstrings": f"initstring1=AT+CREG=1\nstatus=enable\nsim_number={SIM}\n",
            "http_server_conf": "status=disable\nprotocol=1\n",
            "http_server_conf_1": TARGET, **cls.settings()})

    @classmethod
    def start_program(cls, start):
        """start(app), for a class to start inboxkeeper and msghub its way."""
        return start(cls.app)

    @classmethod
    def start_system(cls):
        app = cls.app
        cls.sent_items = cls.close_later(SentItems(app))
        # As the sent-items program does: takes every record, so the
        # socket never fills.
        cls.sent_items.sock.settimeout(0.5)
        threading.Thread(target=cls.drain, daemon=True).start()
        cls.web = cls.close_later(http_customer(app))
        cls.inbox = cls.start_program(start_inbox)
        cls.hub = cls.start_program(start_hub)
        wait_until(lambda: app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)
        # Non-polling on: msghub starts postrelay, which posts every
        # received message to the customer's server.
        assert app.gui_request("set-sms-http set-sms-status enable ") == "SUCCESS"
        wait_until(lambda: app.pids("postrelay"), "postrelay to run", 30)
        wait_until(lambda: os.path.exists(app.path("/var/run/UNIXSOCKETHTTP")), "postrelay's socket", 30)

    @classmethod
    def drain(cls):
        while True:
            try:
                cls.sent_items.sock.recv(65536)
            except socket.timeout:
                pass
            except OSError:
                return


class Gateway(WholeSystem):
    """One appliance per class; each test is a row run on the same system."""
    extra_config = {}  # further settings files of a class

    @classmethod
    def settings(cls):
        return cls.extra_config

    @classmethod
    def start_system(cls):
        # The network offers an unacknowledged message again after a few
        # real seconds (the modem stores and announces it), not two minutes.
        cls.app.modem.set_settings(ack_timeout=6.0)
        super().start_system()
        # Failed batches are tried again every real second.
        assert cls.app.gui_request("set-sms-http set-sms-timer 1 ") == "SUCCESS"

    # faults -----------------------------------------------------------------
    def kill_driver(self):
        old = self.app.pids("mdmlink")
        self.app.killall("mdmlink", signal.SIGKILL)
        wait_until(lambda: self.app.pids("mdmlink") and self.app.pids("mdmlink") != old,
                   "msghub to start the driver again", 60)

    def kill_hub(self):
        self.hub.signal(signal.SIGKILL)
        self.hub.wait()
        self.app.killall("mdmlink", signal.SIGKILL)  # the platform ends the whole group
        wait_until(lambda: not self.app.pids("mdmlink"), "the old driver gone", 30)
        type(self).hub = start_hub(self.app, name="msghub-again")

    def kill_inbox(self):
        self.inbox.signal(signal.SIGKILL)
        self.inbox.wait()
        time.sleep(0.5)  # a message or two arrive while it is away
        type(self).inbox = start_inbox(self.app, name="inboxkeeper-again")

    def kill_relay(self):
        self.app.killall("postrelay", signal.SIGKILL)
        wait_until(lambda: not self.app.pids("postrelay"), "postrelay gone", 30)
        time.sleep(0.5)
        self.app.spawn(["/bin/postrelay"], name="postrelay-again")
        wait_until(lambda: self.app.pids("postrelay"), "postrelay to run again", 30)

    def server_mode(self, mode):
        def fault():
            self.web.set_mode(mode)
            time.sleep(2)
            self.web.set_mode("200")
        return fault

    def modem_silent(self):
        # The next command lines get no echo and no answer, whatever they are.
        self.app.modem.fault("silence", count=6)

    def modem_swallows_submits(self):
        # Messages typed after the prompt get no answer: not sent.
        self.app.modem.fault("silence", prefix="AT+CMGS", count=2, stage="submit")

    def modem_resets(self):
        self.app.modem.restart()

    def server_down(self):
        self.web.close()
        time.sleep(2)
        type(self).web = self.close_later(http_customer(self.app, "200"))

    def in_inbox(self, tag="now"):
        db = db_copy(self.app, "/var/Inbox/Inbox.db", f"inbox-{tag}.db")
        if db is None:
            return []
        try:
            return [r[0] for r in db.execute("select sms_txt from inbox")]
        finally:
            db.close()

    def undelivered(self):
        db = db_copy(self.app, "/var/Inbox/Undelivered.db", "undelivered-copy.db")
        if db is None:
            return 0
        try:
            return db.execute("select count(*) from undelivered").fetchone()[0]
        finally:
            db.close()

    # the row ------------------------------------------------------------------
    def row(self, tag, fault, at, patience=60):
        """Runs the load with fault after step at (of SENDS + DELIVERIES
        steps), then checks every promise and prints the figures."""
        app = self.app
        type(self).seq = getattr(type(self), "seq", 0) + 1
        submitted_before = len(app.modem.submitted())
        steps = []
        for i in range(max(SENDS, DELIVERIES)):
            if i < SENDS:
                steps.append(("send", i))
            if i < DELIVERIES:
                steps.append(("deliver", i))
        answered, expected_sends, at_once, delivered = 0, [], [], []
        for k, (kind, i) in enumerate(steps):
            if k == at:
                fault()
            if kind == "send":
                text = f"{tag} out {i}"
                numbers = [f"+4916{self.seq:03d}{i:02d}{n}" for n in range(NUMBERS)]
                path = f"/tmp/req{self.seq}x{i}-0-0-2"
                app.write(path, request_text(text, numbers))
                try:
                    reply = app.gui_request("send-sms " + path, timeout=5)
                except OSError:
                    reply = None  # msghub away: not accepted, nothing promised
                # "OK": stored for later; an empty reply: handed to the
                # driver at once (these requests are all valid). Both are
                # promises.
                if reply == "OK":
                    answered += 1
                    expected_sends += [(n, text) for n in numbers]
                elif reply == "":
                    at_once += [(n, text) for n in numbers]
                    expected_sends += [(n, text) for n in numbers]
            else:
                text = f"{tag} in {i}"
                app.modem.deliver(sender=f"+4917{i:04d}", text=text, scts="26/12/20,12:00:%02d+04" % i)
                delivered.append(text)
        if at >= len(steps):
            fault()

        def reached():
            return [(m["number"], m["text"]) for m in app.modem.submitted()[submitted_before:]]

        def in_inbox():
            return self.in_inbox(tag)

        def at_customer():
            bodies = "".join(e.get("body", "") for e in self.web.entries())
            return [t for t in delivered if t.replace(" ", "%20") in bodies]

        try:
            wait_until(lambda: set(expected_sends) <= set(reached()), "every accepted request at the network", 120)
        except AssertionError:
            raise AssertionError(f"never at the network: {sorted(set(expected_sends) - set(reached()))}")
        try:
            wait_until(lambda: set(delivered) <= set(in_inbox()), "every delivered message in the inbox", patience)
        except AssertionError:
            raise AssertionError(f"never in the inbox: {sorted(set(delivered) - set(in_inbox()))}")
        wait_until(lambda: len(at_customer()) == len(delivered), "every delivered message at the customer", 90)
        wait_until(lambda: self.undelivered() == 0, "the customer's server to accept every entry", 90)
        got, stored = reached(), in_inbox()
        print(f"\n{tag}: sent {SENDS} requests ({SENDS * NUMBERS} messages), answered OK {answered}, empty reply {len(at_once) // NUMBERS} "
              f"({len(set(at_once) & set(got))} of their {len(at_once)} messages sent), "
              f"reached the network {len(got)} (duplicates {len(got) - len(set(got))}), delivered {len(delivered)}, "
              f"in inbox {sum(stored.count(t) for t in delivered)}, reached customer {len(at_customer())}",
              file=sys.stderr)
        self.assertGreater(answered, 0)
        for text in delivered:
            self.assertEqual(stored.count(text), 1, text)
        for inside in ("/var/Inbox/Inbox.db", "/var/Inbox/Undelivered.db"):
            db = db_copy(app, inside, f"check-{tag}.db")
            if db is not None:
                try:
                    self.assertEqual(db.execute("pragma integrity_check").fetchall(), [("ok",)], inside)
                finally:
                    db.close()
        self.assertTrue(app.pids("msghub") and app.pids("mdmlink") and app.pids("inboxkeeper"))
