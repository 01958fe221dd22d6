"""The server takes the driver's program and the modem's device from the
settings: in the sandbox under compressed time, with the real driver kept
away from /bin/mdmlink and the simulated modem reached under another name."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import INITSTRINGS, pid_record, start_hub, wait_until  # noqa: E402
from gwbench import Appliance, build_dir  # noqa: E402

DEVICE = "/dev/ttyGW0"


class DriverSettings(unittest.TestCase):
    def test_driver_program_and_device_from_the_settings(self):
        driver = os.path.join(build_dir(), "mdmlink", "mdmlink")
        config = {"general_conf": f"log_level=3\ndriver-program={driver}\n",
                  "mdm0_initstrings": INITSTRINGS % "enable" + f"device={DEVICE}\n"}
        postrelay = os.path.join(build_dir(), "postrelay", "postrelay")
        with Appliance(config=config, programs={"postrelay": postrelay}) as app:
            self.assertFalse(os.path.exists(f"/proc/{app.init_pid}/root/bin/mdmlink"))
            rc, _, err = app.run(["ln", "-s", "/dev/ttyS0", DEVICE])
            self.assertEqual(rc, 0, err)
            hub = start_hub(app)
            self.assertEqual(app.read("/var/run/wirelessmodems"), DEVICE + "\n")
            pids = wait_until(lambda: app.pids("mdmlink"), "the driver", 30)
            wait_until(lambda: pid_record(app) == (DEVICE, pids[0], 0), "the driver's pid record", 60)
            rc, cmdline, _ = app.run(["cat", f"/proc/{pids[0]}/cmdline"])
            self.assertEqual(cmdline.split("\0")[:2], [driver, DEVICE])
            # It reaches the modem through that name.
            wait_until(lambda: app.syslog(text=f"tty[{DEVICE}]"), "the driver's trace with its device", 60)
            wait_until(lambda: app.modem.transcript(), "the driver talking to the modem", 60)
            self.assertIn(f"spawn_mdmlink_for_modem(dev_name:[{DEVICE}]", hub.stderr())


if __name__ == "__main__":
    unittest.main()
