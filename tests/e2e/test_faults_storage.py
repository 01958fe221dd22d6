"""Full storage: the data directories of /var (the inbox databases, the job
store and the inbox spool) on a small file system that fills up during the
mixed load. The programs keep running and log their failed writes, what was
stored before stays intact, and once space is freed every accepted request
reaches the network and every delivered message reaches the inbox once and
the customer's server."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from faults_support import NUMBERS, Gateway, db_copy  # noqa: E402
from msghub_support import request_text  # noqa: E402
from postrelay_support import wait_until  # noqa: E402

SMALL = "1m"
LONG_JOB = 40              # numbers of the job that is out when the disk fills
STORED = 4                 # requests waiting in the job store then (a late
                           # "P_JB" of the row before may take one out early)
SENDS, DELIVERIES = 3, 4   # of the load while the disk is full
FULL_NUMBERS = 6           # per request while full: the next one finds it still out
# What the programs log when a database write fails: the inbox and the
# undelivered table, a new job-store row, a handed-out row not deleted.
FULL_LOGS = ("SQL error: database or disk is full.", "job not stored, SQL error: database or disk is full",
             "stored job kept, its row cannot be deleted: database or disk is full")


class FullStorage(Gateway):
    small_var = SMALL

    def rows(self, inside):
        db = db_copy(self.app, inside, "rows-copy.db")
        if db is None:
            return []
        try:
            return db.execute("select * from inbox order by rowid").fetchall()
        finally:
            db.close()

    def integrity(self):
        for inside in ("/var/Inbox/Inbox.db", "/var/Inbox/Undelivered.db", "/var/Jobs/PendingJobs.db"):
            db = db_copy(self.app, inside, "integrity-copy.db")
            if db is not None:
                try:
                    self.assertEqual(db.execute("pragma integrity_check").fetchall(), [("ok",)], inside)
                finally:
                    db.close()

    def running(self):
        return {name: bool(self.app.pids(name)) for name in ("msghub", "mdmlink", "inboxkeeper", "postrelay")}

    def send(self, text, numbers, name):
        path = f"/tmp/{name}-0-0-2"
        self.app.write(path, request_text(text, numbers))
        return self.app.gui_request("send-sms " + path, timeout=5)

    def test_full_storage(self):
        app = self.app
        self.row("stbefore", lambda: None, 0)
        before = self.rows("/var/Inbox/Inbox.db")
        self.assertTrue(before)
        submitted_before = len(app.modem.submitted())
        log_before = len(app.syslog())
        expected, delivered, not_ok = [], [], []

        def sent(text, numbers, name):
            reply = self.send(text, numbers, name)
            # "OK": stored in the job store; empty: sent at once or refused.
            (expected if reply == "OK" else not_ok).extend((n, text) for n in numbers)
            return reply

        # A long job keeps the driver busy, so the next requests wait as rows
        # of the job store when the disk fills. It went out at once: its job
        # file is not on the small file system, so it must reach the network.
        long_job = [(f"+4919900{n:02d}", "stfull long") for n in range(LONG_JOB)]
        self.assertEqual(sent("stfull long", [n for n, _ in long_job], "reqlong"), "")
        expected += long_job
        for i in range(STORED):
            self.assertEqual(sent(f"stfull stored {i}", [f"+49198{i:02d}{n}" for n in range(NUMBERS)], f"reqst{i}"), "OK")
        free = app.fill_storage()
        self.assertLess(free, 8192)
        for i in range(max(SENDS, DELIVERIES)):
            if i < DELIVERIES:
                text = f"stfull in {i}"
                app.modem.deliver(sender=f"+4918{i:04d}", text=text, scts="26/12/21,12:00:%02d+04" % i)
                delivered.append(text)
            if i < SENDS:
                sent(f"stfull out {i}", [f"+4919{i:02d}{n}" for n in range(FULL_NUMBERS)], f"reqfull{i}")

        # Each failed write is logged: the inbox's rows, the job store's new
        # rows and the deletion of a row handed out; nobody ends over them.
        def logged():
            texts = [e["text"] for e in app.syslog()[log_before:]]
            found = {what: sum(what in t for t in texts) for what in FULL_LOGS}
            return found if all(found.values()) else None
        try:
            failures = wait_until(logged, "every failed write in the log", 90)
        except AssertionError:
            texts = [e["text"] for e in app.syslog()[log_before:]]
            raise AssertionError(f"not logged: {[w for w in FULL_LOGS if not any(w in t for t in texts)]}")
        time.sleep(2)  # a pass or two more while full
        alive = self.running()
        self.assertTrue(all(alive.values()), alive)
        self.assertEqual(self.rows("/var/Inbox/Inbox.db")[:len(before)], before)
        self.integrity()
        reached_while_full = len(app.modem.submitted()) - submitted_before

        free = app.free_storage()

        def reached():
            return [(m["number"], m["text"]) for m in app.modem.submitted()[submitted_before:]]

        def stored():
            return [r[4] for r in self.rows("/var/Inbox/Inbox.db")]

        def at_customer():
            bodies = "".join(e.get("body", "") for e in self.web.entries())
            return [t for t in delivered if t.replace(" ", "%20") in bodies]

        try:
            wait_until(lambda: set(expected) <= set(reached()), "every accepted request at the network", 120)
        except AssertionError:
            raise AssertionError(f"never at the network: {sorted(set(expected) - set(reached()))}")
        try:
            wait_until(lambda: set(delivered) <= set(stored()), "every message delivered while full in the inbox", 120)
        except AssertionError:
            raise AssertionError(f"never in the inbox: {sorted(set(delivered) - set(stored()))}")
        wait_until(lambda: len(at_customer()) == len(delivered), "every such message at the customer", 90)
        wait_until(lambda: self.undelivered() == 0, "the customer's server to accept every entry", 90)
        got, inbox = reached(), stored()
        refused = {t for n, t in not_ok if (n, t) not in got}
        print(f"\nstfull: {LONG_JOB}-number job and {STORED} stored requests before the fill, then {SENDS} requests "
              f"and {DELIVERIES} deliveries while full; answered OK {len(set(t for _, t in expected)) - 1}, refused {len(refused)}; "
              f"reached the network {len(got)} ({reached_while_full} while full, duplicates {len(got) - len(set(got))}), "
              f"in inbox {sum(inbox.count(t) for t in delivered)} of {len(delivered)}, reached customer {len(at_customer())}; "
              f"log lines {failures}; free after {free // 1024} KiB", file=sys.stderr)
        self.assertTrue(refused)  # the full job store refused them: no "OK" for a request it lost
        self.assertEqual(len(got), len(set(got)), "a stored job handed out twice")
        for text in delivered:
            self.assertEqual(inbox.count(text), 1, text)
        self.assertEqual(self.rows("/var/Inbox/Inbox.db")[:len(before)], before)
        self.integrity()
        # Work goes on as before.
        self.row("stafter", lambda: None, 0)


if __name__ == "__main__":
    unittest.main()
