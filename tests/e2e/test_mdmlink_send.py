"""The modem driver's send path against the simulated modem, in the sandbox
under compressed time, with the test standing in for the server: job files
and inline jobs, priority order, job completion reports, event logs, faults,
a restart in the middle of a job, and python3-gammu as an independent PDU
decoder of what the driver sent."""
import os
import signal
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "harness"))
from gwbench import Appliance, ServerStandIn, wait_until  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from wholesystem import WholeSystemCase  # noqa: E402

try:
    import gammu
except ImportError:  # Debian's python3-gammu; see scripts/packages-test.txt
    gammu = None

PLAIN_INIT = 'initstring1=AT+CSCS="PCCP437"\ninitstring2=AT+CREG=1\nstatus=enable\n'
PDU_CONF = "pdu-status=enable\npdu-combinesend=enable\nsevenbit-charset=3gpp\n"


def commands(app, since=0):
    raw = app.modem.transcript_bytes("in", since).decode("latin-1")
    return [c.strip("\n\x1b") for c in raw.split("\r") if c.strip("\n\x1b")]  # ESC cancels a prompt


def job_bytes(enctype, text, numbers):
    text = text.encode("latin-1") if isinstance(text, str) else text
    out = struct.pack("=iii", len(numbers), enctype, len(text)) + text
    for n in numbers:
        out += n.encode().ljust(51, b"\0")
    return out


class SendCase(WholeSystemCase):
    api_conf = PDU_CONF
    initstrings = PLAIN_INIT
    appliance = {}  # further Appliance arguments (the modem's personality, a SIM PIN)
    files = {}      # further files before the driver starts: path -> (content, mode)

    @classmethod
    def new_appliance(cls):
        return Appliance(config={"general_conf": "log_level=5\n", "mdm0_initstrings": cls.initstrings,
                                 "api.conf": cls.api_conf}, **cls.appliance)

    @classmethod
    def start_system(cls):
        for path, (content, mode) in cls.files.items():
            cls.app.write(path, content)
            os.chmod(cls.app.path(path), mode)
        cls.server = ServerStandIn(cls.app)
        cls.driver = cls.start_driver()

    @classmethod
    def start_driver(cls):
        driver = cls.app.spawn([cls.app.program("mdmlink"), "/dev/ttyS0"], name="mdmlink")
        wait_until(lambda: "AT+CREG=1" in commands(cls.app), "the driver to initialise the modem", 90)
        return driver

    @classmethod
    def stop_system(cls):
        cls.server.close()

    def setUp(self):
        self.app.modem.clear_faults()
        self.app.modem.set_sim("ready")
        self.server.poll()
        self.server.received.clear()
        self.sub_mark = len(self.app.modem.submitted(include_refused=True))
        self.cmd_mark = len(self.app.modem.transcript())

    def job(self, name, enctype, text, numbers, api=False):
        path = "/tmp/" + name
        self.app.write(path, job_bytes(enctype, text, numbers))
        self.app.driver_command((("api " if api else "") + path).encode() + b"\0" * 20)
        return path

    def submitted(self, count, timeout=60, include_refused=False):
        def got():
            s = self.app.modem.submitted(include_refused=include_refused)[self.sub_mark:] if include_refused else \
                [m for m in self.app.modem.submitted(include_refused=True)[self.sub_mark:] if m["result"] == "ok"]
            return s if len(s) >= count else None
        return wait_until(got, f"{count} submitted messages", timeout)

    def reports(self, count, timeout=60):
        return wait_until(lambda: (lambda r: r if len(r) >= count else None)(
            [m for m in self.server.poll() if m == "P_JB" or m.startswith("SMSGapi")]), f"{count} reports", timeout)

    def decode(self, pdu):
        if gammu is None:
            self.skipTest("python3-gammu is not installed")
        d = gammu.DecodePDU(bytes.fromhex(pdu), SMSC=True)
        return d

    def new_commands(self):
        return commands(self.app, self.cmd_mark)


@unittest.skipIf(gammu is None, "python3-gammu is not installed")
class PduJobs(SendCase):
    def test_priority_order_reports_and_event_logs(self):
        app = self.app
        app.modem.set_sim("inserted")  # the queue is held while the SIM is not ready
        wait_until(lambda: app.syslog(text="Received a +WIND: 1."), "the SIM to go away", 30)
        self.job("jobA-17-0-2", 0, "first job, two spans: " + "x" * 160, ["111", "222"], api=True)
        self.job("jobB-0-3", 1, b"\x01\x02high", ["333"])
        app.driver_command(b"message 18^|^444^|^0^|^3^|^inl^|^\0")
        self.job("jobC-19-0-2", 2, "0048006900200441", ["555"], api=True)
        wait_until(lambda: app.syslog(text="Adding SMS to queue: msg_id: 19"), "the four jobs queued", 30)
        app.modem.set_sim("ready")
        sent = self.submitted(7, 120)
        self.assertEqual([m["number"] for m in sent], ["333", "111", "111", "222", "222", "444", "555"])
        reports = self.reports(7)
        self.assertEqual(reports, ["P_JB", "P_JB", "SMSGapi 17 0", "P_JB", "SMSGapi 18 0", "P_JB", "SMSGapi 19 0"])

        # python3-gammu decodes what the driver built to the original messages.
        decoded = [self.decode(m["pdu"]) for m in sent]
        self.assertEqual(decoded[0]["Coding"], "8bit")
        self.assertEqual(decoded[0]["Text"], b"\x01\x02high")
        parts = decoded[1:3]
        self.assertEqual([p["UDH"]["PartNumber"] for p in parts], [1, 2])
        self.assertEqual({p["UDH"]["AllParts"] for p in parts}, {2})
        self.assertEqual(parts[0]["UDH"]["ID8bit"], parts[1]["UDH"]["ID8bit"])
        self.assertEqual("".join(p["Text"] for p in parts), "first job, two spans: " + "x" * 160)
        self.assertEqual(decoded[5]["Text"], "inl")
        self.assertEqual(decoded[6]["Coding"], "Unicode_No_Compression")
        self.assertEqual(decoded[6]["Text"], "Hi \u0441")
        for m in sent:  # the announced length is the TPDU's, nothing after the user data
            self.assertEqual(m["tpdu_len"], len(bytes.fromhex(m["pdu"])) - 1)
        sentlog = [e["text"] for e in app.syslog(text="sentlog: [SENT TO] : ")]
        self.assertTrue(any(t.startswith("sentlog: [SENT TO] : 333 : [MSG] : 000100038133f30004") for t in sentlog))
        self.assertEqual(app.read("/var/run/unfinished_jobs"), "")
        self.assertIsNotNone(app.read("/tmp/jobA-17-0-2"))  # the job file stays

    def test_seven_bit_tables_round_trip_through_gammu(self):
        app = self.app
        gsm_text = "Ext [\\]^{|}~ and \xe9\xe8\xe0\xc4\xd6\xdc\xf1\xdf\xa3\xa5\xa7\xbf\xa1 @$\xa4_"
        self.job("jobD-0-2", 0, gsm_text, ["+4917012345"])
        (m,) = self.submitted(1)
        d = self.decode(m["pdu"])
        self.assertEqual(d["Number"], "+4917012345")  # the international address (type 0x91)
        self.assertEqual(m["toa"], 0x91)
        self.assertEqual(d["Text"].split("\0")[0], gsm_text)
        app.write("/var/config/api.conf", "pdu-status=enable\npdu-combinesend=enable\nsevenbit-charset=pccp437\n")
        self.sub_mark += 1
        self.job("jobE-0-2", 0, "Plain [x] \xe9!", ["12345"])
        (m,) = self.submitted(1)
        self.assertEqual(self.decode(m["pdu"])["Text"].split("\0")[0], "Plain \xc4x\xd1  !")
        self.assertEqual(self.reports(2), ["P_JB", "P_JB"])
        app.write("/var/config/api.conf", PDU_CONF)
        # a long text with an escape at the cut: nothing lost or split
        self.sub_mark += 1
        long_text = "a" * 152 + "[" + "b" * 10
        self.job("jobF-0-2", 0, long_text, ["12345"])
        parts = self.submitted(2)
        self.assertEqual("".join(self.decode(p["pdu"])["Text"].split("\0")[0] for p in parts), long_text)
        self.assertEqual(self.reports(3), ["P_JB"] * 3)

    def test_unloadable_and_refused_job_files(self):
        app = self.app
        app.write("/tmp/bad-41-0-2", b"\x01\x00")
        app.driver_command(b"api /tmp/bad-41-0-2\0")
        self.assertEqual(self.reports(2), ["P_JB", "SMSGapi 41 4"])
        wait_until(lambda: app.read("/tmp/bad-41-0-2") is None, "the bad job file to be deleted", 30)
        # A symbolic link is refused and left alone, and answered the same way.
        app.write("/tmp/real-42-0-2", job_bytes(0, "x", ["111"]))
        app.run(["ln", "-s", "/tmp/real-42-0-2", "/tmp/link-43-0-2"])
        app.driver_command(b"api /tmp/link-43-0-2\0")
        self.assertEqual(self.reports(4)[2:], ["P_JB", "SMSGapi 43 4"])
        app.syslog_wait(text="Job path refused (symbolic link)")
        self.assertIsNotNone(app.read("/tmp/real-42-0-2"))
        self.assertEqual(app.run(["test", "-L", "/tmp/link-43-0-2"])[0], 0)


class PduFaults(SendCase):
    def test_congestion_is_retried(self):
        self.app.modem.fault("cms", count=9, prefix="AT+CMGS", code=42)
        self.job("cong-0-2", 0, "congested", ["111"])
        (m,) = self.submitted(1, 120)
        self.assertEqual(self.reports(1), ["P_JB"])
        self.app.syslog_wait(text="Congestion attempt: 9.")
        self.assertFalse(self.app.syslog(text="Congestion attempt: 10."))
        self.assertEqual(sum(1 for c in self.new_commands() if c.startswith("AT+CMGS=")), 10)
        self.assertNotIn("AT+CFUN=0", self.new_commands())

    def test_error_answers_and_missing_prompt_end_in_failure(self):
        app = self.app
        app.modem.fault("error", count=4, prefix="AT+CMGS")
        self.job("err-51-0-2", 0, "errors", ["111"], api=True)
        self.assertEqual(self.reports(2, 120), ["P_JB", "SMSGapi 51 4"])
        self.assertEqual(len(app.syslog(text="Current Send attempt failed due to an error response.")), 4)
        app.syslog_wait(text="faillog: [FAILED TO] : 111 : [MSG] : ")
        cmds = self.new_commands()
        self.assertEqual(sum(1 for c in cmds if c.startswith("AT+CMGS=")), 4)
        self.assertIn("AT+CFUN=0", cmds)

        self.server.received.clear()
        self.cmd_mark = len(app.modem.transcript())
        app.modem.fault("no_prompt", count=4)
        self.job("nop-52-0-2", 0, "no prompt", ["222"], api=True)
        self.assertEqual(self.reports(2, 150), ["P_JB", "SMSGapi 52 4"])
        self.assertEqual(len(app.syslog(text="No > response received from modem, aborting current attempt.")), 4)
        self.assertGreaterEqual(app.modem.transcript_bytes("in", self.cmd_mark).count(b"\x1b"), 4)

    def test_silent_modem_is_reset_and_the_retry_sends(self):
        app = self.app
        app.modem.fault("silence", count=1, prefix="AT+CMGS")
        self.job("sil-0-2", 0, "after a reset", ["333"])
        (m,) = self.submitted(1, 120)
        self.assertEqual(m["number"], "333")
        self.assertEqual(self.reports(1), ["P_JB"])
        app.syslog_wait(text="Resetting modem because no response was received from modem.")
        self.assertIn("AT+CFUN=0", self.new_commands())

    def test_number_over_the_digit_limit_fails_the_recipient(self):
        app = self.app
        app.driver_command(b"cmd set_international_num_dial 6\0")
        wait_until(lambda: app.syslog(text="Setting international number dialing."), "the limit", 30)
        self.job("intl-61-0-2", 0, "limited", ["1234567", "123456"], api=True)
        self.assertEqual(self.reports(2, 120), ["P_JB", "SMSGapi 61 1"])
        self.assertEqual([m["number"] for m in self.submitted(1)], ["123456"])
        app.syslog_wait(text="faillog: [FAILED TO] : 1234567 : [MSG] : International messaging is "
                             "disabled, message cannot be sent.")
        app.driver_command(b"cmd set_international_num_dial 0\0")

    def test_sim_not_ready_fails_the_job_after_the_allowed_time(self):
        app = self.app
        app.modem.set_sim("inserted")
        wait_until(lambda: app.syslog(text="Received a +WIND: 1."), "the SIM to go away", 30)
        self.job("sim-71-0-2", 0, "no sim", ["444"], api=True)
        self.assertEqual(self.reports(2, 120), ["P_JB", "SMSGapi 71 4"])
        app.syslog_wait(text="Allow Send period timed out. Fail message.")
        self.assertEqual([m for m in self.app.modem.submitted(include_refused=True)[self.sub_mark:]
                          if m["result"] == "ok"], [])


class TextJobs(SendCase):
    api_conf = "pdu-status=disable\n"

    def test_text_mode_job_with_charset_switch(self):
        app = self.app
        self.job("txt-81-0-2", 2, "004800690021", ["+4411", "4422"], api=True)
        self.assertEqual(self.reports(2, 120), ["P_JB", "SMSGapi 81 0"])
        sent = self.submitted(2)
        self.assertEqual([(m["mode"], m["number"], m["text"]) for m in sent],
                         [("text", "+4411", "Hi!"), ("text", "4422", "Hi!")])
        cmds = self.new_commands()
        first = next(i for i, c in enumerate(cmds) if c.startswith("AT+CMGS"))
        self.assertEqual(cmds[first - 2:first], ["AT+CSMP=1,167,0,8", 'AT+CSCS="HEX"'])
        wait_until(lambda: 'AT+CSCS="PCCP437"' in commands(app, self.cmd_mark + 1)[first:] or None,
                   "the character set switched back", 60)
        # One carriage return ends the command: the text starts right after the prompt.
        for m in sent:
            self.assertFalse(bytes.fromhex(m["entered"]).startswith(b"\r"))
            self.assertFalse(bytes.fromhex(m["entered"]).startswith(b"\n"))

    def test_long_plain_text_gets_numbered_prefixes(self):
        text = "y" * 200
        self.job("txt2-0-2", 0, text, ["5555"])
        sent = self.submitted(2)
        self.assertEqual([m["text"] for m in sent], ["(1of2)" + "y" * 154, "(2of2)" + "y" * 46])
        self.assertEqual(self.reports(1), ["P_JB"])
        self.app.syslog_wait(text="sentlog: [SENT TO] : 5555 : [MSG] : (2of2)yyyy")


class Restart(SendCase):
    def test_killed_driver_sends_the_job_again(self):
        app = self.app
        numbers = ["9001", "9002", "9003", "9004"]
        app.modem.fault("slow", count=None, prefix="AT+CMGS", delay=20)
        self.job("kill-91-0-2", 0, "survives a restart", numbers, api=True)
        self.submitted(1, 120)
        self.assertIn("/tmp/kill-91-0-2", app.read("/var/run/unfinished_jobs"))
        self.driver.signal(signal.SIGKILL)
        self.driver.wait()
        app.modem.clear_faults()
        self.__class__.driver = self.start_driver()
        sent = wait_until(lambda: (lambda s: s if set(numbers) <= {m["number"] for m in s} and
                                   len([r for r in self.server.poll() if r.startswith("SMSGapi 91")]) else None)(
            self.app.modem.submitted()[self.sub_mark:]), "every recipient after the restart", 120)
        self.assertEqual({m["text"] for m in sent}, {"survives a restart"})
        self.assertIn("SMSGapi 91 0", self.server.poll())
        wait_until(lambda: app.read("/var/run/unfinished_jobs") == "", "the job to leave the file", 30)


class PacedBurst(SendCase):
    api_conf = PDU_CONF + "send-pace=answers\n"

    def test_report_during_a_burst_is_acknowledged_after_the_message_in_flight(self):
        app = self.app
        numbers = ["%d" % (7001 + i) for i in range(8)]
        # The network takes two modem seconds per message; the prompt comes at once.
        app.modem.fault("slow", count=None, prefix="AT+CMGS", delay=2, stage="submit")
        self.job("burst-0-2", 0, "paced burst", numbers)
        self.submitted(2, 60)
        app.modem.deliver("+4915112345", "during the burst", scts="26/12/20,12:00:00+04")
        sent = self.submitted(len(numbers), 120)
        self.assertEqual([m["number"] for m in sent], numbers)
        record = self.server.wait_message(lambda m: m.startswith("SMSG0"), "the received record", 60)
        self.assertIn("^|^4915112345^|^26/12/20^|^", record)  # the plus as the driver reports it
        self.assertIn("^|^during the burst^|^", record)
        # The simulator holds a report while a prompt is open and sends it
        # right after the result: at most the next message may start before
        # the driver acknowledges it.
        events = app.modem.transcript(self.cmd_mark)
        at = next(i for i, e in enumerate(events) if e["dir"] == "out" and "+CMT:" in e["data"])
        between = 0
        for e in events[at:]:
            if e["dir"] == "in" and "AT+CNMA" in e["data"]:
                break
            between += e["dir"] == "in" and "AT+CMGS=" in e["data"]
        else:
            self.fail("the report was never acknowledged")
        self.assertLessEqual(between, 1)
        later = [e for e in events[at:] if e["dir"] == "in" and "AT+CMGS=" in e["data"]]
        self.assertTrue(later, "the report came during the burst")
        self.assertTrue(all(d["acked"] for d in app.modem.delivered()))

class PacedReceivingDuringABurst(SendCase):
    """Paced by the answers, messages arriving both ways ("+CMT:" and stored
    with "+CMTI:") while a burst goes out: each sent once, each reported once."""
    api_conf = PDU_CONF + "send-pace=answers\n"

    def test_every_message_sent_once_and_every_received_one_reported_once(self):
        app = self.app
        numbers = ["%d" % (7101 + i) for i in range(10)]
        app.modem.fault("slow", count=None, prefix="AT+CMGS", delay=1, stage="submit")
        self.job("both-0-2", 0, "burst out", numbers)
        self.submitted(2, 60)
        texts = []
        for i in range(6):
            texts.append("routed %d" % i)
            app.modem.deliver("+4915100%d" % i, texts[-1], scts="26/12/20,12:00:00+04", route="cmt")
            texts.append("stored %d" % i)
            app.modem.deliver("+4915200%d" % i, texts[-1], scts="26/12/20,12:00:00+04", route="cmti")
        sent = self.submitted(len(numbers), 120)
        self.assertEqual(sorted(m["number"] for m in sent), numbers)

        def records():
            return [m for m in self.server.received if m.startswith("SMSG0")]

        def all_in():
            self.server.poll()
            return all(any("^|^%s^|^" % t in r for r in records()) for t in texts)
        wait_until(all_in, "every received message reported", 120)
        for t in texts:
            self.assertEqual(sum("^|^%s^|^" % t in r for r in records()), 1, t)
        self.assertEqual(len(records()), len(texts))
        wait_until(lambda: not app.modem.stored("SM"), "the stored messages deleted", 60)
        routed = [d for d in app.modem.delivered() if d["route"] == "cmt"]
        self.assertEqual(len(routed), 6)
        self.assertTrue(all(d["acked"] for d in routed))
        self.assertEqual(len(app.modem.submitted(include_refused=True)) - self.sub_mark, len(numbers))


class StandardModem(SendCase):
    """Any 27.005/27.007 modem, no vendor commands, with a SIM locked by a PIN
    that the PIN file holds."""
    initstrings = "modem-profile=standard\n" + PLAIN_INIT
    appliance = {"personality": "standard", "sim_pin": "4711"}
    files = {"/var/config/mdm0_sim_pin": ("pin=4711\n", 0o600)}

    def test_pin_entered_once_and_a_job_reaches_the_network(self):
        app = self.app
        self.job("jobS-21-0-2", 0, "plain modem", ["+4930111"], api=True)
        (m,) = self.submitted(1)
        self.assertEqual((m["number"], m["text"]), ("+4930111", "plain modem"))
        self.assertEqual(self.reports(2), ["P_JB", "SMSGapi 21 0"])
        sent = commands(app)
        self.assertEqual(sent.count("AT+CPIN=4711"), 1)
        self.assertFalse([c for c in sent if c.startswith(("AT+WIND", "AT+WUSS"))])
        app.syslog_wait(text="SIM PIN accepted.")
        self.assertTrue(app.syslog(text="livelog: [SEND] : AT+CPIN=****"))
        self.assertEqual(app.syslog(text="4711"), [])
        self.assertNotIn("4711", app.read_log("mdmlink.err"))


if __name__ == "__main__":
    unittest.main()
