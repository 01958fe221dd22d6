"""The appliance sandbox itself: fixed paths, the modem on /dev/ttyS0, the
syslog capture, stand-ins, compressed time, a private network, and that it
leaves nothing behind."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "harness"))
import gwbench  # noqa: E402
from gwbench import LOG_DEBUG, LOG_LOCAL0, Appliance  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from wholesystem import WholeSystemCase  # noqa: E402

AT_PROBE = r"""
import os, sys, termios, time, tty
fd = os.open("/dev/ttyS0", os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
os.write(fd, b"ATE0\r")
time.sleep(0.2)
os.write(fd, b"AT+CSQ\r")
got = b""
end = time.time() + 5
while not (b"+CSQ" in got and b"OK" in got.split(b"+CSQ", 1)[1]) and time.time() < end:
    time.sleep(0.05)
    try:
        got += os.read(fd, 4096)
    except BlockingIOError:
        pass
sys.stdout.write(got.decode("latin-1"))
"""


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class SandboxLayout(WholeSystemCase):
    @classmethod
    def new_appliance(cls):
        return Appliance()

    def test_fixed_paths_and_programs(self):
        rc, out, _ = self.app.run(["sh", "-c", "for d in /var/run /var/config /var/Jobs /var/Inbox "
                                   "/var/AddressBook /var/tmp /tmp; do test -d $d -a ! -L $d || echo missing $d; done;"
                                   "test -c /dev/ttyS0 || echo no tty; test -S /dev/log || echo no log;"
                                   "cmp -s /bin/mdmlink " + self.app.programs["mdmlink"] + " || echo mdmlink;"
                                   "cmp -s /bin/postrelay " + self.app.programs["postrelay"] + " || echo postrelay;"
                                   "for s in /bin/msntp /sbin/create_address_book_tar /usr/sbin/boa /bin/flash; do "
                                   "test -x $s || echo missing $s; done"])
        self.assertEqual((rc, out), (0, ""))
        # What the programs write under /var is visible to the test.
        self.app.run(["sh", "-c", "echo hello > /var/run/probe"])
        self.assertEqual(self.app.read("/var/run/probe"), "hello\n")

    def test_ttyS0_is_the_simulated_modem(self):
        rc, out, err = self.app.run(["/usr/bin/python3", "-c", AT_PROBE], timeout=30)
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"\+CSQ: \d+,\d+\s+OK")

    def test_syslog_capture_keeps_identity_facility_and_priority(self):
        proc = self.app.spawn([self.app.program("mdmlink")])  # no device: one trace line, then exit
        self.assertEqual(proc.wait(), 1)
        entries = self.app.wait_for(lambda: self.app.syslog(text="MDMLINK started with no arguments"), "the trace")
        e = entries[0]
        self.assertEqual((e["ident"], e["facility"], e["priority"]), ("modem", LOG_LOCAL0, LOG_DEBUG))
        self.assertRegex(e["text"], r"^\[\d\d/\d\d/\d\d \d+:\d\d:\d+\.\d{3}\] debug: mdmlink: \d+: "
                                    r"mdmlink_main: tty\[\]: ERROR! MDMLINK started with no arguments!$")
        self.assertIn("MDMLINK started with no arguments", proc.stderr())

    def test_standins_record_calls_and_signals(self):
        rc, _, _ = self.app.run(["sh", "-c", "/bin/msntp -r pool & wait; /sbin/create_address_book_tar /var/x"])
        self.assertEqual(rc, 0)
        self.assertEqual(self.app.standin_calls("msntp")[-1]["argv"], ["-r", "pool"])
        self.assertEqual(self.app.standin_calls("create_address_book_tar")[-1]["argv"], ["/var/x"])
        boa = self.app.spawn(["/usr/sbin/boa"])
        self.app.wait_for(lambda: self.app.pids("boa"), "boa to start")
        self.app.wait_for(lambda: self.app.standin_calls("boa"), "boa to record its start")
        rc, _, _ = self.app.run(["killall", "-USR2", "boa"])
        self.assertEqual(rc, 0)
        self.app.wait_for(lambda: [c for c in self.app.standin_calls("boa") if c.get("signal") == "SIGUSR2"],
                          "boa to record SIGUSR2")
        boa.signal(signal.SIGTERM)
        self.assertEqual(boa.wait(), 0)

    def test_clock_cannot_be_set_and_runs_compressed(self):
        rc, _, err = self.app.run(["date", "-s", "2001-01-01"])
        self.assertNotEqual(rc, 0)
        self.assertIn("not permitted", err)
        started = time.monotonic()
        rc, out, _ = self.app.run(["sh", "-c", "date +%s; sleep 40; date +%s"], timeout=120)
        real = time.monotonic() - started
        before, after = map(int, out.split())
        self.assertGreaterEqual(after - before, 40)
        self.assertLess(real, 30, "40 sandbox seconds under x20 should pass well within 30 real seconds")

    def test_loopback_is_private(self):
        with self.app.udp(40403) as inside:
            with Appliance(modem=False) as other:
                with other.udp(40403) as elsewhere:  # same port, no clash
                    elsewhere.sendto(b"x", ("127.0.0.1", 40403))
                    self.assertEqual(elsewhere.recv(10), b"x")
            inside.settimeout(0.2)
            with self.assertRaises(OSError):
                inside.recv(10)


class NothingLeftBehind(unittest.TestCase):
    def test_close_removes_processes_files_and_mounts(self):
        mounts_before = read("/proc/self/mountinfo").count("\n")
        ipc_before = subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout
        app = Appliance()
        app.__enter__()
        state, init_pid, sim = app.state, app.init_pid, app.sim.pid
        app.spawn(["/usr/sbin/boa"])
        rc, _, _ = app.run(["ipcmk", "-M", "64"])  # shared memory stays in the sandbox
        self.assertEqual(rc, 0)
        app.wait_for(lambda: app.pids("boa"), "boa")
        app.__exit__(None, None, None)
        self.assertFalse(os.path.exists(state))
        for pid in (init_pid, sim):
            gwbench.wait_until(lambda: read(f"/proc/{pid}/stat").split()[2:3] in ([], ["Z"]), f"pid {pid} to end", 10)
        self.assertEqual(read("/proc/self/mountinfo").count("\n"), mounts_before)
        self.assertEqual(subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout, ipc_before)
        self.assertFalse(os.path.exists("/usr/bin/mdmlink"))


if __name__ == "__main__":
    unittest.main()
