"""The modem driver's process frame against the simulated modem, in the
sandbox under compressed time, with the test standing in for the server."""
import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "harness"))
from gwbench import LOG_DEBUG, LOG_INFO, LOG_LOCAL0, Appliance, ServerStandIn, wait_until  # noqa: E402

FULL_INIT = ["ATE0", "AT+WIND=9", "AT+CMEE=1", "AT+IPR?", "AT+CMGF=1", "AT+CSDH=1", "AT+WUSS=1", "AT+CSMS=1",
             "AT+CNMI=2,2,0,0,0"]
INITSTRINGS = 'initstring1=AT+CSCS="GSM"\ninitstring2=AT+CREG=1\nstatus=enable\n'


def commands(app, since=0):
    """Command lines the driver wrote to the modem, in order."""
    raw = app.modem.transcript_bytes("in", since).decode("latin-1")
    # The ESC that opens every initialisation ends no line of its own.
    return [c.strip("\n\x1b") for c in raw.split("\r") if c.strip("\n\x1b")]


def count(items, value):
    return sum(1 for i in items if i == value)


class DriverCase(unittest.TestCase):
    config = {"general_conf": "log_level=5\n", "mdm0_initstrings": INITSTRINGS}

    def start(self, args=None, before=None):
        self.app = Appliance(config=self.config)
        self.app.__enter__()
        self.addCleanup(lambda: self.app.__exit__(*sys.exc_info()) if self.app.state else None)
        self.server = ServerStandIn(self.app)
        if before:
            before(self.app)
        self.start_mark = len(self.app.modem.transcript())
        self.driver = self.app.spawn([self.app.program("mdmlink")] + (args or ["/dev/ttyS0"]), name="mdmlink")
        return self.app

    def wait_ready(self, timeout=60):
        self.server.wait_message(lambda m: m == "P_JB", "P_JB after the SIM became ready", timeout)
        wait_until(lambda: "AT+CREG=1" in commands(self.app), "the user init strings", timeout)


class StartUp(DriverCase):
    def test_initialises_in_order_and_reports_ready(self):
        app = self.start(before=lambda a: a.at("AT+IPR=0", "AT&W"))  # the modem runs at automatic speed
        self.wait_ready()
        sent = commands(app, self.start_mark)
        first = sent.index("ATE0")
        expected = FULL_INIT[:4] + ["AT+IPR=115200", "AT&W"] + FULL_INIT[4:]
        self.assertEqual(sent[first:first + len(expected)], expected)
        self.assertEqual(sent[0], "AT+CFUN=0")
        tail = sent[first + len(expected):]
        self.assertLess(tail.index('AT+CSCS="GSM"'), tail.index("AT+CREG=1"))

        # "+WIND: 4" came before the driver went on to "AT+CMEE=1".
        transcript = app.modem.transcript()
        wind = next(i for i, e in enumerate(transcript) if e["dir"] == "out" and "+WIND: 4" in e["data"])
        cmee = next(i for i, e in enumerate(transcript) if e["dir"] == "in" and "AT+CMEE=1" in e["data"])
        self.assertLess(wind, cmee)

        self.assertEqual(self.server.status_byte(), "1")
        self.assertEqual(self.server.pid_record(), ("/dev/ttyS0", self.driver.pid, 0))
        # Some more modem time: the job request stays a single one.
        wait_until(lambda: app.syslog(text="Update signal strength."), "the first signal update", 60)
        self.assertEqual(count(self.server.poll(), "P_JB"), 1)

    def test_logs_every_block_with_its_identity(self):
        app = self.start()
        self.wait_ready()
        live = [e for e in app.syslog(text="livelog: [") if e["text"].startswith("livelog: [")]
        self.assertTrue(live)
        for e in live:
            self.assertEqual((e["ident"], e["facility"], e["priority"]), ("modem", LOG_LOCAL0, LOG_INFO))
        texts = [e["text"] for e in live]
        self.assertIn("livelog: [SEND] : ATE0", texts)
        self.assertIn("livelog: [SEND] : Modem Reset unsuccessful", texts)  # no reset line on a pty
        self.assertTrue(any(t.startswith("livelog: [RECV] : ") and "OK" in t for t in texts))
        traces = app.syslog(text="debug: utilities: ", priority=LOG_DEBUG)
        self.assertTrue(any(re.search(r"debug: utilities: \d+: livelog: tty\[/dev/ttyS0\]: livelog: \[SEND\] : "
                                      r"\[AT\+CMEE=1\]", e["text"]) for e in traces))
        app.syslog_wait(text="Received a +WIND: 4. Enabling the modem.")

    def test_arguments(self):
        cases = [([], 1), (["abc"], 1), (["/dev/ttyS0", "/dev/none"], 2)]
        app = self.start()
        for args, code in cases:
            proc = app.spawn([app.program("mdmlink")] + args, name="mdmlink-args")
            self.assertEqual(proc.wait(), code, args)
        app.syslog_wait(text="ERROR! MDMLINK started with no arguments!")
        app.syslog_wait(text="ERROR! MDMLINK started invalid global_ttySX: [abc]!")
        app.syslog_wait(text="Starting MDMLINK on /dev/none, argv[2]: [/dev/none]")


class Faults(DriverCase):
    def test_busy_answers_are_retried(self):
        app = self.start(before=lambda a: a.modem.fault("cme", count=3, prefix="AT+CMEE", code=515))
        self.wait_ready()
        self.assertEqual(count(commands(app), "AT+CMEE=1"), 4)
        self.assertEqual(count(commands(app), "AT+CFUN=0"), 1)  # no reset for a busy modem
        app.syslog_wait(text="Modem Busy. Retry: 2")

    def test_silent_modem_keeps_the_reset_cycle(self):
        app = self.start(before=lambda a: a.modem.fault("silence", count=None))
        wait_until(lambda: count(commands(app), "AT+CFUN=0") >= 3, "three reset cycles", 90)
        self.assertTrue(self.driver.running())
        self.assertEqual(self.server.status_byte(), "0")
        self.assertEqual(self.server.poll(), [])
        app.modem.clear_faults()
        self.wait_ready(90)
        self.assertEqual(self.server.status_byte(), "1")

    def test_sim_never_ready_resets_after_ten_minutes(self):
        app = self.start(before=lambda a: a.modem.set_sim("inserted"))
        # Without "+WIND: 4" the init waits 21 rounds, then goes on.
        wait_until(lambda: "AT+CNMI=2,2,0,0,0" in commands(app), "the init list to finish", 120)
        self.assertEqual(len(app.syslog(text="Waiting for +WIND: 4")), 21)
        self.assertEqual(count(commands(app), "AT+CFUN=0"), 1)
        wait_until(lambda: app.syslog(text="allow send timed out."), "the watchdog", 120)
        wait_until(lambda: count(commands(app), "AT+CFUN=0") == 2, "the watchdog's reset", 60)
        self.assertEqual(self.server.poll(), [])  # never asked for work


class Commands(DriverCase):
    def setUp(self):
        self.start()
        self.wait_ready()
        self.mark = len(self.app.modem.transcript())

    def new_commands(self):
        return commands(self.app, self.mark)

    def test_reregister_trigger_resets_once_with_radio_on(self):
        self.app.write("/var/run/reregister_now.0", "")
        wait_until(lambda: "AT+CNMI=2,2,0,0,0" in self.new_commands(), "the re-initialisation", 60)
        sent = [c for c in self.new_commands() if c.startswith("AT+CFUN")]
        self.assertEqual(sent, ["AT+CFUN=1"])
        self.assertIsNone(self.app.read("/var/run/reregister_now.0"))
        self.app.syslog_wait(text="Re-register modem. Call reset modem.")

    def test_server_commands(self):
        app = self.app
        app.driver_command(b"reset_modem\0")  # without "cmd": handed to the job queue, no reset
        wait_until(lambda: app.syslog(text="Job not queued: [reset_modem]"), "the word to reach the queue", 30)
        app.driver_command(b"cmd set_international_num_dial 12" + b"\0" * 80)
        app.driver_command(b"cmd sig_strength_cmd AT+CSQ=?\0")
        app.driver_command(b"cmd reset_modem\0")
        wait_until(lambda: "AT+CNMI=2,2,0,0,0" in self.new_commands(), "the requested reset", 60)
        self.assertEqual(count(self.new_commands(), "AT+CFUN=0"), 1)
        app.syslog_wait(text="Setting international number dialing.")
        app.syslog_wait(text="Modem reset requested from SMS Server.")
        # The new signal command is used at the next two-minute refresh.
        wait_until(lambda: "AT+CSQ=?" in self.new_commands(), "the new signal command", 90)

    def test_statistics_and_termination(self):
        app = self.app
        self.driver.signal(signal.SIGUSR1)
        stats = wait_until(lambda: app.read("/var/run/sms_stats_modem0"), "the statistics file", 30)
        self.assertRegex(stats, r"^sigVal=\d+\nsmsCount=0\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n$")
        self.driver.signal(signal.SIGTERM)
        self.assertEqual(self.driver.wait(), 0)
        self.assertEqual(self.server.status_byte(), "0")
        wait_until(lambda: app.syslog(text="calling exit(0)"), "the exit trace", 10)


if __name__ == "__main__":
    unittest.main()
