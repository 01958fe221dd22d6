"""A USB modem pulled out and put back while msghub runs the driver (the
standard modem profile): the driver ends, msghub starts it again with its
growing waits, and once the modem is back a send goes out. In the sandbox
under compressed time."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import request_text, start_hub, wait_until  # noqa: E402
from gwbench import Appliance  # noqa: E402

INITSTRINGS = "modem-profile=standard\ninitstring1=AT+CREG=1\nstatus=enable\n"


class Unplug(unittest.TestCase):
    def test_driver_ends_is_restarted_and_sends_after_the_replug(self):
        config = {"general_conf": "log_level=3\n", "mdm0_initstrings": INITSTRINGS}
        with Appliance(config=config, personality="standard") as app:
            hub = start_hub(app)
            initialised = lambda since: wait_until(  # noqa: E731
                lambda: "AT+CREG=1\r" in app.modem.transcript_bytes("in", since).decode("latin-1"),
                "the driver to initialise the modem", 90)
            initialised(0)
            (first,) = app.pids("mdmlink")

            def send(name, text):
                app.write("/tmp/" + name, request_text(text))
                app.gui_request("send-sms /tmp/" + name)
                # At least once: a job the unplug cut short may go again.
                wait_until(lambda: text in [m["text"] for m in app.modem.submitted()], f"{text!r} sent", 90)

            send("fileU1-0-0-2", "before the unplug")
            app.unplug()
            app.syslog_wait(text="went away (read: hang-up); exiting so that the driver is started again", timeout=60)
            wait_until(lambda: f"mdmlink (pid {first}) ended" in hub.stderr(), "msghub to reap the driver", 60)
            # Drivers started meanwhile find no device and end at once.
            wait_until(lambda: app.syslog(text="Cannot open serial port /dev/ttyS0"), "a start without the device", 60)
            mark = len(app.modem.transcript())
            app.replug()
            initialised(mark)
            (second,) = wait_until(lambda: app.pids("mdmlink") or None, "a driver", 60)
            self.assertNotEqual(first, second)
            send("fileU2-0-0-2", "after the replug")
            self.assertTrue(hub.running())


if __name__ == "__main__":
    unittest.main()
