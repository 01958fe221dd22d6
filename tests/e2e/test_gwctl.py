"""gwctl status on a running gateway in the sandbox under compressed time:
msghub, the real driver on the simulated modem and inboxkeeper, with one
message sent and one received; then with the driver stopped for dial-out."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import INITSTRINGS, request_text, start_hub, wait_until  # noqa: E402
from gwbench import Appliance, build_dir  # noqa: E402
from inbox_peers import start_inbox  # noqa: E402

GWCTL = os.path.join(build_dir(), "gwctl", "gwctl")
LOG = "/var/log/syslog.jsonl"
SCTS = "15/12/31,23:59:58+04"


class Status(unittest.TestCase):
    def status(self, app, *extra):
        env = ["env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"]  # faketime is preloaded
        rc, out, err = app.run(env + [GWCTL, "status", "--log", LOG] + list(extra), timeout=60)
        self.assertEqual(err, "")
        return rc, out

    def json_status(self, app):
        rc, out = self.status(app, "--json")
        report = json.loads(out)
        self.assertEqual(report["exit_code"], rc)
        return rc, report

    def test_a_working_gateway_and_a_stopped_driver(self):
        config = {"general_conf": "log_level=3\n", "mdm0_initstrings": INITSTRINGS % "enable"}
        with Appliance(config=config) as app:
            start_hub(app)
            start_inbox(app)
            # Healthy once the driver has brought the modem up.
            wait_until(lambda: self.json_status(app)[0] == 0, "gwctl to report a healthy gateway", 90)

            app.write("/tmp/gwctl-0-0-2", request_text("status check", numbers=("5551234",)))
            app.gui_request("send-sms /tmp/gwctl-0-0-2")
            app.modem.wait_submitted(1, timeout=60)
            app.modem.deliver("+4917", "hello gateway", scts=SCTS, route="cmt")
            wait_until(lambda: self.json_status(app)[1]["inbox"]["unread"] == 1, "the received message", 60)
            wait_until(lambda: self.json_status(app)[1]["messages"]["sent_total"] == 1, "the sent message", 60)

            rc, report = self.json_status(app)
            self.assertEqual(rc, 0, report["problems"])
            self.assertTrue(report["healthy"])
            self.assertTrue(report["msghub"]["running"])
            self.assertTrue(report["driver"]["running"])
            self.assertEqual(report["driver"]["pid"], app.pids("mdmlink")[0])
            self.assertEqual(report["driver"]["device"], "/dev/ttyS0")
            self.assertTrue(report["driver"]["modem_ready"])
            self.assertEqual(report["modem"]["sim"], "Enabled")
            self.assertTrue(report["modem"]["statistics_fresh"])
            self.assertIsInstance(report["modem"]["signal_rssi"], int)
            self.assertIsNone(report["modem"]["registration"])
            self.assertEqual(report["messages"]["sent_total"], 1)
            self.assertEqual(report["messages"]["jobs_to_driver"], 1)
            self.assertEqual(report["jobs_waiting"]["total"], 0)
            self.assertEqual(report["inbox"], {"running": True, "stored": 1, "unread": 1})
            self.assertFalse(report["delivery"]["enabled"])
            self.assertEqual(report["log"]["source"], LOG)
            rc, text = self.status(app)
            self.assertEqual(rc, 0)
            self.assertIn("gateway:  healthy\n", text)
            self.assertIn("inbox:    inboxkeeper running; 1 stored, 1 unread\n", text)

            # Dial-out stops the driver: not healthy, and gwctl says why.
            self.assertEqual(app.gui_request("DialoutRequest /dev/ttyS0"), "")
            wait_until(lambda: not app.pids("mdmlink"), "the driver to stop", 30)
            rc, report = self.json_status(app)
            self.assertEqual(rc, 3)
            self.assertFalse(report["driver"]["running"])
            self.assertTrue(report["driver"]["dialout"])
            self.assertIn("driver stopped: line lent out for dial-out", report["problems"])
            rc, text = self.status(app)
            self.assertEqual(rc, 3)
            self.assertTrue(text.startswith("gateway:  NOT HEALTHY (exit 3): driver stopped: line lent out for dial-out"),
                            text)


if __name__ == "__main__":
    unittest.main()
