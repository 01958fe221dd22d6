"""The server's start-up and its answers to hostile input, in the sandbox
under compressed time, with the real driver on the simulated modem."""
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import INITSTRINGS, pid_record, start_hub, wait_until  # noqa: E402
from gwbench import Appliance  # noqa: E402


class StartUp(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(config={"general_conf": "log_level=4\n", "mdm0_initstrings": INITSTRINGS % "enable"})
        self.app.__enter__()
        self.addCleanup(lambda: self.app.__exit__(*sys.exc_info()))
        self.hub = start_hub(self.app)

    def test_prepares_the_appliance_and_starts_the_driver(self):
        app = self.app
        self.assertEqual(app.read("/var/run/wirelessmodems"), "/dev/ttyS0\n")
        self.assertTrue(os.path.exists(app.path("/var/Jobs/PendingJobs.db")))
        self.assertEqual(app.read("/var/run/job_stats_file"), "0\n0\n0\n0\n0\n0")
        self.assertEqual(app.read("/var/config/sms_stats_file"), "\0" * 24)
        self.assertEqual(app.read("/var/run/trig_stat"), "\0" * 8)
        self.assertEqual(len(app.read("/var/run/mdmlink_pid_file")), 152)
        rc, out, _ = app.run(["ipcs", "-m"])
        keys = [line.split()[0] for line in out.splitlines() if line.startswith("0x")]
        self.assertIn("0x00000063", keys)  # 99, the modem-ready byte
        self.assertIn("0x0000000c", keys)  # 12, the high-priority flags
        wait_until(lambda: app.standin_calls("msntp"), "the time client from the one-shot timer", 30)
        driver = wait_until(lambda: app.pids("mdmlink"), "the driver", 30)
        self.assertEqual(len(driver), 1)
        wait_until(lambda: pid_record(app) == ("/dev/ttyS0", driver[0], 0), "the driver's pid record", 60)
        wait_until(lambda: app.modem.transcript(), "the driver talking to the modem", 60)

    def test_hostile_input_is_refused_and_serving_goes_on(self):
        app = self.app
        with app.udp() as s:
            for datagrams in ([b"70000", b"x" * 65000], [b"100", b"short"], [b"5"], [b"-7", b"abc"],
                              [b"4", bytes(range(256))], [b"99999999999"], [bytes([0xff, 0, 1])],
                              [b"30", b"send-sms /etc/passwd-0-0-3"], [b"21", b"send-sms api /tmp/../x"]):
                for d in datagrams:
                    s.sendto(d, ("127.0.0.1", 20205))
        for data in (b"", bytes(range(256)) * 8, b"SMSG", b"SMSG0^|^only", b"SMSGapi x y", b"P_J"):
            app.send_unix("/var/run/UNIXSOCKET", data)
        with app.udp() as s:
            for data in (b"LB_OK " + b"9" * 2000, b"LB_OK x notanumber 0 1.2.3:x", b"LB_OK x 5 1", bytes(range(64)),
                         b"LB_OK x 5 0 ::::", b"LB_OK x -5 2"):
                s.sendto(data, ("127.0.0.1", 20207))
        self.assertIsInstance(app.gui_request("still there"), str)
        self.assertTrue(self.hub.running())
        self.assertTrue(os.path.exists("/etc/passwd"))
        self.assertEqual(app.read("/var/run/job_stats_file").split("\n")[0], "0")


if __name__ == "__main__":
    unittest.main()
