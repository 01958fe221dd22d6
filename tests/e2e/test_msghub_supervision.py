"""msghub restarts the real driver it started, and only when it should:
in the sandbox under compressed time with the simulated modem."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import INITSTRINGS, pid_record, start_hub, wait_until  # noqa: E402
from gwbench import Appliance  # noqa: E402


class Supervision(unittest.TestCase):
    def start(self, status):
        self.app = Appliance(config={"general_conf": "log_level=3\n", "mdm0_initstrings": INITSTRINGS % status})
        self.app.__enter__()
        self.addCleanup(lambda: self.app.__exit__(*sys.exc_info()))
        self.hub = start_hub(self.app)
        return self.driver_up()

    def driver_up(self, old=None):
        app = self.app

        def up():
            pids = app.pids("mdmlink")
            return pids if len(pids) == 1 and pids[0] != old and pid_record(app)[1] == pids[0] else None
        return wait_until(up, "a driver that wrote its pid record", 60)[0]

    def ended_and_stays_down(self, pid):
        wait_until(lambda: f"mdmlink (pid {pid}) ended" in self.hub.stderr(), "msghub to reap the driver", 30)
        time.sleep(1.0)  # twenty program seconds: ten loop passes
        self.assertEqual(self.app.pids("mdmlink"), [])

    def test_killed_driver_is_replaced_once(self):
        first = self.start("enable")
        app = self.app
        app.killall("mdmlink", signal.SIGKILL)
        second = self.driver_up(first)
        self.assertNotEqual(first, second)
        # Shell commands end too (SIGCHLD each time); they start no driver.
        app.gui_request("CSVEXPORT")
        wait_until(lambda: app.standin_calls("create_address_book_tar"), "the archive script", 30)
        time.sleep(0.5)
        self.assertEqual(app.pids("mdmlink"), [second])

    def test_disabled_modem_is_started_once(self):
        first = self.start("disable")
        self.app.killall("mdmlink", signal.SIGKILL)
        self.ended_and_stays_down(first)

    def test_dial_out_lends_the_line_until_release(self):
        first = self.start("enable")
        app = self.app
        self.assertEqual(app.gui_request("DialoutRequest /dev/ttyS0"), "")
        self.assertEqual(app.pids("mdmlink"), [])
        self.assertEqual(pid_record(app), ("/dev/ttyS0", 0, 1))
        self.assertIn(f"mdmlink pid:{first}", " ".join(e["text"] for e in app.syslog(text="dialout_request")))
        time.sleep(0.5)
        self.assertEqual(app.pids("mdmlink"), [])
        self.assertEqual(app.gui_request("DialoutRelease /dev/ttyS0"), "")
        self.driver_up(first)


class FailingDriver(unittest.TestCase):
    """Without a serial device the driver ends as soon as it starts: msghub
    starts it again after a wait that doubles (1, 2, 4 ... 60 program
    seconds) and keeps serving its sockets meanwhile."""
    PROGRAM_SECONDS = 100  # waits of 1+2+4+8+16+32 fit, the next one not: 7 starts
    MAX_STARTS = 15
    MAX_LOG_LINES = 400

    def test_restarts_are_spaced_and_the_log_stays_small(self):
        config = {"general_conf": "log_level=3\n", "mdm0_initstrings": INITSTRINGS % "enable"}
        with Appliance(modem=False, config=config) as app:
            hub = start_hub(app)
            began = time.monotonic()
            answered = 0
            while (time.monotonic() - began) * app.speed < self.PROGRAM_SECONDS:
                app.gui_request("ping", timeout=20)  # any reply will do; a wait in the loop would show here
                answered += 1
                time.sleep(0.2)
            starts = hub.stderr().count("spawn_mdmlink_for_modem(dev_name:[/dev/ttyS0]")
            lines = len(app.syslog())
            self.assertTrue(hub.running())
            self.assertGreaterEqual(answered, 5)
            self.assertGreaterEqual(starts, 3, "the driver is still started again")
            self.assertLessEqual(starts, self.MAX_STARTS)
            self.assertLessEqual(lines, self.MAX_LOG_LINES)
            print(f"{starts} driver starts, {lines} log lines, {answered} GUI replies", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
