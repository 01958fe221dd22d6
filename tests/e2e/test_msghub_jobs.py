"""The job store and the LB peer, with the test playing the driver (its
command port and reports) and the LB peer, in the sandbox under
compressed time."""
import os
import signal
import sqlite3
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import INITSTRINGS, job_file, request_text, start_hub, wait_until  # noqa: E402
from gwbench import IDLE_DRIVER, Appliance, FakeDriver, LbPeer, SentItems  # noqa: E402


class Jobs(unittest.TestCase):
    def setUp(self, before=None):
        self.app = Appliance(modem=False, programs={"mdmlink": IDLE_DRIVER},
                             config={"general_conf": "log_level=3\n", "mdm0_initstrings": INITSTRINGS % "enable"})
        self.app.__enter__()
        self.addCleanup(lambda: self.app.__exit__(*sys.exc_info()))
        self.driver = FakeDriver(self.app)
        self.addCleanup(self.driver.close)
        if before:
            before(self.app)
        self.hub = start_hub(self.app)

    def submit(self, name, text, api=False):
        self.app.write("/tmp/" + name, request_text(text))
        return self.app.gui_request(("send-sms api /tmp/" if api else "send-sms /tmp/") + name)

    def next_text(self):
        self.driver.report("P_JB")
        return job_file(self.app, self.driver.next_job())[0]

    def stats(self):
        return self.app.read("/var/run/job_stats_file")

    def assert_stats(self, expected):
        # Written after the hand-out it counts.
        wait_until(lambda: self.stats() == expected, f"statistics {expected!r}, last {self.stats()!r}", 30)

    def test_priorities_then_arrival_order_and_restart(self):
        for name, text in [("fileA-0-0-1", "low"), ("fileB-0-0-2", "mid one"), ("fileC-0-0-3", "high"),
                           ("fileD-0-0-2", "mid two")]:
            self.assertEqual(self.submit(name, text), "OK")
        self.assert_stats("4\n1\n2\n1\n0\n0")
        self.assertEqual([self.next_text() for _ in range(2)], ["high", "mid one"])
        self.driver.report("P_JB")
        line = self.driver.next_job()
        self.assertEqual(job_file(self.app, line)[0], "mid two")
        self.assert_stats("1\n1\n0\n0\n0\n3")
        # The driver has queued the last job, as its unfinished-jobs list
        # says; otherwise the next server would hand it out again.
        self.app.write("/var/run/unfinished_jobs", line.split("\0")[0].split(" ")[-1] + "\n")

        # Killed with a job still stored: the next server serves it.
        self.hub.signal(signal.SIGKILL)
        self.hub.wait()
        self.hub = start_hub(self.app, name="msghub2")
        self.assert_stats("1\n1\n0\n0\n0\n0")
        self.assertEqual(self.next_text(), "low")
        self.assert_stats("0\n0\n0\n0\n0\n1")

    def test_quotes_and_nul_bytes_in_request_texts(self):
        text = "it's '); drop table job_table; --"
        self.assertEqual(self.submit("fileQ-0-0-2", text), "OK")
        self.app.write("/tmp/fileN-0-0-2", request_text("ab") + "\0rest")
        self.assertEqual(self.app.gui_request("send-sms /tmp/fileN-0-0-2"), "OK")
        self.assertEqual(self.next_text(), text)
        self.assertEqual(self.next_text(), "ab")

    def test_lb_peer_jobs_and_results(self):
        app = self.app
        status = struct.pack("=i", 0) + b"".join(struct.pack("=i", i) + b"\0" * 68 for i in range(1, 11))
        app.write("/var/config/api_stat.st", status)
        sent_items = SentItems(app)
        lb = LbPeer(app)
        self.addCleanup(sent_items.close)
        self.addCleanup(lb.close)
        self.assertEqual(lb.ask(), "NOJOBS\0")

        self.assertEqual(self.submit("fileL-5-0-2", "for the peer", api=True), "OK")
        answer = lb.ask()
        self.assertTrue(answer.rstrip("\0").endswith("api"), answer)
        self.assertEqual(job_file(app, answer.rstrip("\0")[:-3])[0], "for the peer")
        self.assert_stats("0\n0\n0\n0\n1\n0")

        lb.send("LB_OK done 5 0 10.0.0.7:3:42")
        record_path = sent_items.wait_add()[len("add "):]
        outbox = app.read(record_path).encode("latin-1")
        (n,) = struct.unpack("=i", outbox[:4])
        self.assertEqual(outbox[4:4 + n], b",111")
        self.assertEqual(struct.unpack("=i", outbox[4 + n:8 + n])[0], 3)
        record = app.read("/var/config/api_stat.st").encode("latin-1")[4 + 72 * 4:4 + 72 * 5]
        self.assertEqual(struct.unpack("=i", record[:4])[0], 5)
        self.assertEqual(struct.unpack("=H", record[4:6])[0] >> 6, 6)
        self.assertEqual(record[52:56], bytes([10, 0, 0, 7]))
        self.assertEqual(record[56] >> 5, 3)
        self.assertEqual(struct.unpack("=i", record[60:64])[0], 42)


def big_store(app):
    """A database past the size limit: one servable row, and rows for
    another modem that fill it."""
    path = app.path("/var/Jobs/PendingJobs.db")
    db = sqlite3.connect(path)
    db.execute("create table job_table (job_header varchar(300), modem_index INTEGER, priority INTEGER,  "
               "dt_time datetime, job_data varchar(5120))")
    db.execute("insert into job_table values(?, 0, 2, '26/01/01:00:00:00', ?)",
               ("send-sms /tmp/fileOld-0-0-2", request_text("stored before")))
    db.executemany("insert into job_table values('x', 7, 1, '', ?)", [("z" * 5000,)] * 900)
    db.commit()
    db.close()


class FullStore(Jobs):
    def setUp(self):
        super().setUp(before=big_store)

    def test_full_store_marker(self):
        app = self.app
        self.assert_stats("901\n900\n1\n0\n0\n0")
        self.assertEqual(self.submit("fileX-0-0-2", "dropped"), "OK")
        self.assertIsNotNone(app.read("/var/Jobs/jobfull"))
        self.assertIsNone(app.read("/tmp/fileX-0-0-2"))
        self.assertEqual(self.next_text(), "stored before")
        wait_until(lambda: app.read("/var/Jobs/jobfull") is None, "the full marker to go", 30)
        self.assert_stats("900\n900\n0\n0\n0\n1")

    test_priorities_then_arrival_order_and_restart = None
    test_quotes_and_nul_bytes_in_request_texts = None
    test_lb_peer_jobs_and_results = None


if __name__ == "__main__":
    unittest.main()
