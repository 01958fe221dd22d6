"""Scripted AT dialogues with the simulator, byte for byte, as the driver
would have them."""

import json
import os
import re
import shutil
import tempfile
import time
import unittest

from modemsim_support import AtPort, Simulator, submit_pdu

try:
    import gammu
except ImportError:
    gammu = None

OK = b"\r\nOK\r\n"
SCTS = "15/12/31,23:59:58+04"


class SimTestCase(unittest.TestCase):
    """One simulator per test: every test starts from a fresh modem."""

    sim_args = ["--ack-timeout", "0"]

    def setUp(self):
        self.sim = Simulator(time_scale=1000, args=self.sim_args)
        self.addCleanup(self.sim.stop)
        self.port = AtPort(self.sim.slave_path)
        self.addCleanup(self.port.close)
        self.client = self.sim.client


class CommandAnswers(SimTestCase):
    def test_driver_command_lists(self):
        # The full and the re-initialisation lists, the storage checks and
        # the quick commands around them, in the driver's order.
        table = [
            ("ATE0", b"ATE0\r" + OK),
            ("AT", OK),
            ("AT+WIND=9", OK),
            ("AT+CMEE=1", OK),
            ("AT+IPR?", b"\r\n+IPR: 115200\r\n" + OK),
            ("AT+CMGF=0", OK),
            ("AT+CSDH=1", OK),
            ("AT+WUSS=1", OK),
            ("AT+CSMS=1", b"\r\n+CSMS: 1,1,1\r\n" + OK),
            ("AT+CNMI=2,2,0,0,0", OK),
            ("AT+CMGF=1", OK),
            ('AT+CSMP=1,167,0,0', OK),
            ('AT+CSCS="PCCP437"', OK),
            ('AT+CSMP=1,167,0,4', OK),
            ('AT+CSCS="GSM"', OK),
            ('AT+CSMP=1,167,0,8', OK),
            ('AT+CSCS="HEX"', OK),
            ("AT+CSMP?", b"\r\n+CSMP: 1,167,0,8\r\n" + OK),
            ("AT+CSCS?", b'\r\n+CSCS: "HEX"\r\n' + OK),
            ("AT+CSDH?", b"\r\n+CSDH: 1\r\n" + OK),
            ("AT+CNMI?", b"\r\n+CNMI: 2,2,0,0,0\r\n" + OK),
            ("AT+CPMS?", b'\r\n+CPMS: "SM",0,30,"SM",0,30,"SM",0,30\r\n' + OK),
            ('AT+CPMS="ME"', b"\r\n+CPMS: 0,99,0,30,0,30\r\n" + OK),
            ("AT+CPMS?", b'\r\n+CPMS: "ME",0,99,"SM",0,30,"SM",0,30\r\n' + OK),
            ('AT+CPMS="SM","SM","SM"', b"\r\n+CPMS: 0,30,0,30,0,30\r\n" + OK),
            ("AT&W", OK),
            ("AT+CSQ", b"\r\n+CSQ: 21,99\r\n" + OK),
            ("AT+CMGL=4", b"\r\n+CMS ERROR: 305\r\n"),   # text mode: a name is expected
            ('AT+CMGL="REC UNREAD"', OK),
            ("AT+CMGD=1", OK),
            ("AT+CMGD=31", b"\r\n+CMS ERROR: 321\r\n"),
            ("AT+CMGR=1", b"\r\n+CMS ERROR: 321\r\n"),
            ("AT+CNMA", b"\r\n+CMS ERROR: 340\r\n"),
            ("AT+CFUN?", b"\r\n+CFUN: 1\r\n" + OK),
            ("AT+WIND?", b"\r\n+WIND: 9\r\n" + OK),
            ("AT+CPIN?", b"\r\n+CPIN: READY\r\n" + OK),
            ("AT+FOO", b"\r\nERROR\r\n"),
            ("ATZ", OK),
        ]
        for command, answer in table:
            with self.subTest(command):
                self.assertEqual(self.port.cmd(command), answer)

    def test_baud_query_and_store(self):
        # "+IPR: 0" (automatic speed) makes the driver fix the speed and store it.
        self.client.set_settings(ipr=0)
        for command, answer in [("ATE0", b"ATE0\r" + OK), ("AT+IPR?", b"\r\n+IPR: 0\r\n" + OK),
                                ("AT+IPR=115200", OK), ("AT&W", OK), ("AT+IPR=12345", b"\r\nERROR\r\n")]:
            self.assertEqual(self.port.cmd(command), answer)
        self.client.restart()
        self.port.read_until(rb"\+WIND: 4\r\n")
        # AT&W stored the speed and echo off with it.
        self.assertEqual(self.port.cmd("AT+IPR?"), b"\r\n+IPR: 115200\r\n" + OK)

    def test_echo(self):
        self.assertEqual(self.port.cmd("AT"), b"AT\r" + OK)
        self.assertEqual(self.port.cmd("ATE0"), b"ATE0\r" + OK)
        self.assertEqual(self.port.cmd("AT"), OK)
        self.assertEqual(self.port.cmd("ATE1"), OK)
        self.assertEqual(self.port.cmd("AT+CSQ"), b"AT+CSQ\r\r\n+CSQ: 21,99\r\n" + OK)
        # A line without "AT" is echoed and otherwise ignored.
        self.port.write(b"\x1b\r")
        self.assertEqual(self.port.cmd("AT"), b"\x1b\rAT\r" + OK)

    def test_error_format_follows_cmee(self):
        table = [
            # (AT+CMEE value, command, answer)
            (0, "AT+CMGR=99", b"\r\nERROR\r\n"),
            (1, "AT+CMGR=99", b"\r\n+CMS ERROR: 321\r\n"),
            (2, "AT+CMGR=99", b"\r\n+CMS ERROR: invalid memory index\r\n"),
            (0, 'AT+CSCS="KOI8"', b"\r\nERROR\r\n"),
            (1, 'AT+CSCS="KOI8"', b"\r\n+CME ERROR: 4\r\n"),
            (2, 'AT+CSCS="KOI8"', b"\r\n+CME ERROR: operation not supported\r\n"),
            (1, "AT+NOSUCH", b"\r\nERROR\r\n"),
            (1, "AT+CMGF=7", b"\r\nERROR\r\n"),
        ]
        self.port.cmd("ATE0")
        for cmee, command, answer in table:
            with self.subTest(cmee=cmee, command=command):
                self.assertEqual(self.port.cmd("AT+CMEE=%d" % cmee), OK)
                self.assertEqual(self.port.cmd(command), answer)

    def test_compound_command_line(self):
        self.port.cmd("ATE0")
        self.assertEqual(self.port.cmd('AT+CMGF=1;+CSCS?;+CMGF?'),
                         b'\r\n+CSCS: "PCCP437"\r\n\r\n+CMGF: 1\r\n' + OK)

    def test_signal_sim_and_unsolicited_lines(self):
        self.port.cmd("ATE0")
        self.port.cmd("AT+CMEE=1")
        self.client.set_signal(15, 3)
        self.assertEqual(self.port.cmd("AT+CSQ"), b"\r\n+CSQ: 15,3\r\n" + OK)
        self.client.set_sim("absent")
        self.assertEqual(self.port.read_until(rb"\r\n\+WIND: 0\r\n"), b"\r\n+WIND: 0\r\n")
        self.assertEqual(self.port.cmd("AT+CPMS?"), b"\r\n+CMS ERROR: 310\r\n")
        self.assertEqual(self.port.cmd("AT+CPIN?"), b"\r\n+CME ERROR: 10\r\n")
        self.assertEqual(self.port.cmd("AT+CMGS=20"), b"\r\n+CMS ERROR: 310\r\n")
        self.client.set_sim("ready")
        self.assertEqual(self.port.read_until(rb"\+WIND: 4\r\n"), b"\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n")
        self.client.unsolicited("+WIND: 7")
        self.assertEqual(self.port.read_until(rb"\+WIND: 7\r\n"), b"\r\n+WIND: 7\r\n")

    def test_pty_reopened(self):
        self.assertEqual(self.port.cmd("AT"), b"AT\r" + OK)
        self.port.close()
        self.port = AtPort(self.sim.slave_path)
        self.assertEqual(self.port.cmd("AT"), b"AT\r" + OK)
        via_link = AtPort(os.path.join(self.sim.dir, "tty"))
        self.addCleanup(via_link.close)
        self.assertEqual(via_link.cmd("AT"), b"AT\r" + OK)


class Restarts(SimTestCase):
    def test_cfun_restarts_with_wind_reports(self):
        # On the box AT+CFUN is followed by the reset pulse: both restart.
        table = [
            ("AT+CFUN=0", 9, b"\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n"),
            ("AT+CFUN=1", 9, b"\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n"),
            ("AT+CFUN=1", 255, b"\r\n+WIND: 1\r\n\r\n+WIND: 3\r\n\r\n+WIND: 4\r\n"),
            ("AT+CFUN=1", 8, b"\r\n+WIND: 4\r\n"),
        ]
        for command, mask, reports in table:
            with self.subTest(command=command, mask=mask):
                self.port.cmd("ATE0")
                self.assertEqual(self.port.cmd("AT+WIND=%d" % mask), OK)
                self.assertEqual(self.port.cmd("AT+CMEE=1"), OK)
                self.assertEqual(self.port.cmd(command), OK)
                self.assertEqual(self.port.read_until(rb"\+WIND: 4\r\n"), reports)
                # Settings came back from the profile: echo on, CMEE 0.
                self.assertEqual(self.port.cmd("AT+CMGR=99"), b"AT+CMGR=99\r\r\nERROR\r\n")

    def test_sim_not_ready_after_restart(self):
        self.client.set_sim("inserted")
        self.port.cmd("ATE0")
        self.assertEqual(self.port.cmd("AT+WIND=255"), OK)
        self.client.restart()
        self.assertEqual(self.port.read_until(rb"\+WIND: 3\r\n"), b"\r\n+WIND: 1\r\n\r\n+WIND: 3\r\n")
        self.port.cmd("ATE0")
        self.client.unsolicited("+WIND: 99")      # marks the end of what came
        self.assertEqual(self.port.read_until(rb"\+WIND: 99\r\n"), b"\r\n+WIND: 99\r\n")


class NetworkHolds(SimTestCase):
    """What the network could not hand over while the modem was off, or
    handed over without an acknowledgement before a restart, it offers
    again after the boot, routed by the AT+CNMI the terminal set by then."""

    sim_args = ["--ack-timeout", "0", "--network-retry", "1500"]   # 1.5 s real

    def offered_after_boot(self, cnmi):
        self.port.read_until(rb"\+WIND: 4\r\n")
        # Set behind the terminal's back at once: a dialogue would race the
        # network's next try on a loaded machine.
        self.client.set_settings(echo=0, csms=1, cnmi=cnmi)

    def test_held_messages_are_offered_again_after_the_boot(self):
        table = [
            # (how the message missed the terminal, AT+CNMI after the boot, shown as)
            ("sent while booting", [2, 2, 0, 0, 0], "+CMT"),
            ("sent while booting", [2, 1, 0, 0, 0], "+CMTI"),
            ("shown, not acknowledged, then a restart", [2, 2, 0, 0, 0], "+CMT"),
            ("shown, not acknowledged, then a restart", [0, 0, 0, 0, 0], "stored"),
        ]
        for missed, cnmi, shown in table:
            with self.subTest(missed=missed, cnmi=cnmi):
                self.port.init(pdu_mode=True)
                self.port.cmd("AT+CMGD=1,4")
                since = len(self.client.delivered())
                # Two real seconds of boot: the delivery surely comes within.
                self.client.set_settings(boot_delay=2000)
                if missed == "sent while booting":
                    self.client.restart()
                    self.client.deliver("+4915112345", "held", scts=SCTS)
                else:
                    self.client.deliver("+4915112345", "held", scts=SCTS)
                    self.port.read_until(rb"\+CMT: [^\r]*\r\n[0-9A-F]+\r\n")
                    self.client.restart()
                self.offered_after_boot(cnmi)
                if shown == "+CMT":
                    self.port.read_until(rb"\+CMT: [^\r]*\r\n[0-9A-F]+\r\n", timeout=10)
                    self.assertEqual(self.port.cmd("AT+CNMA"), OK)
                elif shown == "+CMTI":
                    self.assertEqual(self.port.read_until(rb"CMTI: [^\r]*\r\n", timeout=10), b'\r\n+CMTI: "SM",1\r\n')
                else:
                    deadline = time.monotonic() + 10
                    while not self.client.stored("SM") and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(len(self.client.stored("SM")), 1)
                (rec,) = self.client.delivered(since)
                self.assertEqual(rec["acked"], True if shown == "+CMT" else None)


    def test_routing_goes_off_after_an_unacknowledged_report(self):
        self.client.set_settings(ack_timeout=500, ack_expiry="routing_off")   # half a second
        self.port.init(pdu_mode=True)
        self.client.deliver("+4915112345", "not acked", scts=SCTS)
        self.port.read_until(rb"\+CMT: [^\r]*\r\n[0-9A-F]+\r\n")
        deadline = time.monotonic() + 10
        while not self.client.stored("SM") and time.monotonic() < deadline:
            time.sleep(0.05)
        # Routing is off, and the network's next try was stored silently.
        self.assertEqual(self.port.cmd("AT+CNMI?"), b"\r\n+CNMI: 2,0,0,0,0\r\n" + OK)
        self.assertEqual(len(self.client.stored("SM")), 1)


class SlowBoot(SimTestCase):
    # 1000 modem seconds at time scale 1000: a one-second boot.
    sim_args = ["--boot-delay", "1000"]

    def test_commands_during_boot_are_lost(self):
        self.port.cmd("ATE0")
        self.assertEqual(self.port.cmd("AT+CFUN=1"), OK)
        self.port.write(b"AT+CSQ\r")
        self.assertEqual(self.port.read_until(rb"\+WIND: 4\r\n", timeout=10),
                         b"\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n")
        self.assertEqual(self.port.cmd("AT"), b"AT\r" + OK)


class PlainCfun(SimTestCase):
    sim_args = ["--plain-cfun"]

    def test_radio_off_and_on(self):
        self.port.cmd("ATE0")
        self.port.cmd("AT+CMEE=1")
        self.assertEqual(self.port.cmd("AT+WIND=137"), OK)          # 1 + 8 + 128
        self.assertEqual(self.port.cmd("AT+CFUN=0"), OK)
        self.assertEqual(self.port.read_until(rb"\+WIND: 8\r\n"), b"\r\n+WIND: 8\r\n")
        self.assertEqual(self.port.cmd("AT+CSQ"), b"\r\n+CSQ: 99,99\r\n" + OK)
        self.assertEqual(self.port.cmd("AT+CMGS=20"), b"\r\n+CMS ERROR: 331\r\n")
        self.assertEqual(self.port.cmd("AT+CFUN=1"), OK)
        self.assertEqual(self.port.read_until(rb"\+WIND: 4\r\n"), b"\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n")
        self.assertEqual(self.port.cmd("AT+CSQ"), b"AT+CSQ\r\r\n+CSQ: 21,99\r\n" + OK)


class Sending(SimTestCase):
    def test_text_mode_uses_charset_and_csmp(self):
        table = [
            # (AT+CSCS, AT+CSMP dcs, bytes typed, coding, text or data hex)
            ("GSM", 0, b"A\x00B\x02 \x11", "7bit", "A@B$ _"),
            ("PCCP437", 0, b"Gr\x81\xe1e", "7bit", "Gr\u00fc\u00dfe"),
            ("IRA", 0, b"plain text", "7bit", "plain text"),
            ("8859-1", 0, "Gr\u00fc\u00dfe".encode("latin-1"), "7bit", "Gr\u00fc\u00dfe"),
            ("HEX", 0, b"48656C6C6F", "7bit", "Hello"),
            ("UCS2", 0, b"00480069", "7bit", "Hi"),
            ("HEX", 8, b"041F04400438043204350442", "ucs2", "\u041f\u0440\u0438\u0432\u0435\u0442"),
            ("GSM", 4, b"\xe4\x01\xff", "8bit", "e401ff"),
            ("HEX", 4, b"E401FF", "8bit", "e401ff"),
        ]
        self.port.init(pdu_mode=False)
        for cscs, dcs, typed, coding, want in table:
            with self.subTest(cscs=cscs, dcs=dcs):
                self.client.clear_submitted()
                self.assertEqual(self.port.cmd('AT+CSCS="%s"' % cscs), OK)
                self.assertEqual(self.port.cmd("AT+CSMP=1,167,0,%d" % dcs), OK)
                self.assertEqual(self.port.cmd("AT+CMGS=+4915112345"), b"\r\n> ")
                self.port.write(typed + b"\x1a")
                self.assertRegex(self.port.read_final(), rb"^\r\n\+CMGS: \d+\r\n\r\nOK\r\n$")
                (rec,) = self.client.submitted()
                self.assertEqual((rec["mode"], rec["number"], rec["toa"], rec["dcs"], rec["coding"]),
                                 ("text", "+4915112345", 0x91, dcs, coding))
                self.assertEqual(rec["first_octet"], 1)
                self.assertEqual(rec["data"] if coding == "8bit" else rec["text"], want)
                self.assertEqual(bytes.fromhex(rec["entered"]), typed)
                if gammu is not None:
                    # The SMS-SUBMIT the modem built, read by another codec.
                    g = gammu.DecodePDU(bytes.fromhex(rec["pdu"]), SMSC=True)
                    self.assertEqual(g["Number"], "+4915112345")
                    got = g["Text"].hex() if coding == "8bit" else g["Text"].split("\x00")[0]
                    self.assertEqual(got, want)

    def test_unquoted_national_number_and_validity(self):
        self.port.init(pdu_mode=False)
        self.port.cmd('AT+CSCS="GSM"')
        self.assertEqual(self.port.cmd("AT+CSMP=17,167,0,0"), OK)
        self.assertEqual(self.port.cmd("AT+CMGS=12345"), b"\r\n> ")
        self.port.write(b"x\x1a")
        self.port.read_final()
        (rec,) = self.client.submitted()
        self.assertEqual((rec["number"], rec["toa"], rec["vp"], rec["first_octet"]), ("12345", 0x81, 167, 17))

    def test_every_byte_after_the_command_line_is_message(self):
        # The command ends at its one CR; a second CR (or LF) is text.
        self.port.init(pdu_mode=False)
        self.port.cmd('AT+CSCS="GSM"')
        self.port.write(b"AT+CMGS=12345\r\r\nHi\x1a")
        self.assertRegex(self.port.read_until(rb"OK\r\n"), rb"^\r\n> \r\n\+CMGS: \d+\r\n\r\nOK\r\n$")
        self.assertEqual(self.client.submitted()[0]["text"], "\r\nHi")
        # In PDU mode the same stray CR spoils the hexadecimal text.
        self.port.cmd("AT+CMGF=0")
        hexpdu, n = submit_pdu("12345", "0123456789")
        self.port.write(b"AT+CMGS=%d\r\r" % n + hexpdu + b"\x1a")
        self.assertEqual(self.port.read_until(rb"304\r\n"), b"\r\n> \r\n+CMS ERROR: 304\r\n")
        self.assertEqual(len(self.client.submitted()), 1)

    def test_escape_cancels(self):
        self.port.init(pdu_mode=True)
        hexpdu, n = submit_pdu("12345", "0123456789")
        self.assertEqual(self.port.cmd("AT+CMGS=%d" % n), b"\r\n> ")
        self.port.write(hexpdu[:10] + b"\x1b")
        self.assertEqual(self.port.cmd("AT"), OK)
        self.assertEqual(self.client.submitted(include_refused=True), [])

    def test_pdu_mode_send_and_references(self):
        self.port.init(pdu_mode=True)
        refs = []
        for text in ("first", "second"):
            hexpdu, n = submit_pdu("+4915112345", text)
            self.assertEqual(self.port.cmd("AT+CMGS=%d" % n), b"\r\n> ")
            self.port.write(hexpdu + b"\x1a")
            m = re.fullmatch(rb"\r\n\+CMGS: (\d+)\r\n\r\nOK\r\n", self.port.read_final())
            refs.append(int(m.group(1)))
        recs = self.client.submitted()
        self.assertEqual([r["text"] for r in recs], ["first", "second"])
        self.assertEqual([r["reference"] for r in recs], refs)
        self.assertEqual(refs[1], refs[0] + 1)

    def test_echo_during_entry(self):
        self.port.cmd("AT+CMGF=1")
        self.port.cmd('AT+CSCS="GSM"')
        self.assertEqual(self.port.cmd("AT+CMGS=12345"), b"AT+CMGS=12345\r\r\n> ")
        self.port.write(b"abc\x1a")
        self.assertRegex(self.port.read_final(), rb"^abc\r\n\+CMGS: \d+\r\n\r\nOK\r\n$")


class Receiving(SimTestCase):
    def test_cmt_text_headers(self):
        table = [
            # (AT+CSDH, AT+CSCS, message, expected report)
            (1, "GSM", dict(sender="+4915112345", text="Hello [x]"),
             b'\r\n+CMT: "+4915112345",,"15/12/31,23:59:58+04",145,4,0,0,"+15555550000",145,11\r\n'
             b'Hello \x1b<x\x1b>\r\n'),
            (0, "GSM", dict(sender="+4915112345", text="Hello"),
             b'\r\n+CMT: "+4915112345",,"15/12/31,23:59:58+04"\r\nHello\r\n'),
            (1, "PCCP437", dict(sender="12345", text="Gr\u00fc\u00dfe"),
             b'\r\n+CMT: "12345",,"15/12/31,23:59:58+04",129,4,0,0,"+15555550000",145,5\r\nGr\x81\xe1e\r\n'),
            (1, "HEX", dict(sender="12345", text="Hi"),
             b'\r\n+CMT: "12345",,"15/12/31,23:59:58+04",129,4,0,0,"+15555550000",145,2\r\n4869\r\n'),
            (1, "HEX", dict(sender="12345", coding="8bit", data=b"\x00\xff"),
             b'\r\n+CMT: "12345",,"15/12/31,23:59:58+04",129,4,0,4,"+15555550000",145,2\r\n00FF\r\n'),
            (1, "GSM", dict(sender="12345", coding="8bit", data=b"\xe4b"),
             b'\r\n+CMT: "12345",,"15/12/31,23:59:58+04",129,4,0,4,"+15555550000",145,2\r\n\xe4b\r\n'),
            (1, "HEX", dict(sender="12345", coding="ucs2", text="\u0416\u0416\u0416"),
             b'\r\n+CMT: "12345",,"15/12/31,23:59:58+04",129,4,0,8,"+15555550000",145,3\r\n041604160416\r\n'),
            (1, "GSM", dict(sender="12345", text="part", concat={"ref": 1, "total": 2, "seq": 2}),
             b'\r\n+CMT: "12345",,"15/12/31,23:59:58+04",129,68,0,0,"+15555550000",145,4\r\npart\r\n'),
        ]
        self.port.init(pdu_mode=False)
        for csdh, cscs, msg, report in table:
            with self.subTest(csdh=csdh, cscs=cscs, msg=msg):
                self.assertEqual(self.port.cmd("AT+CSDH=%d" % csdh), OK)
                self.assertEqual(self.port.cmd('AT+CSCS="%s"' % cscs), OK)
                self.client.deliver(scts=SCTS, **msg)
                self.assertEqual(self.port.read_until(rb"\+CMT: [^\r]*\r\n[^\r]*\r\n"), report)
                self.assertEqual(self.port.cmd("AT+CNMA"), OK)
        self.assertTrue(all(r["acked"] for r in self.client.delivered()))

    def test_cnmi_decides_the_route(self):
        table = [
            # (AT+CNMI, what the terminal sees, storage afterwards)
            ("AT+CNMI=2,2,0,0,0", rb"\r\n\+CMT: ,\d+\r\n[0-9A-F]+\r\n", 0),
            ("AT+CNMI=2,1,0,0,0", rb'\r\n\+CMTI: "SM",1\r\n', 1),
            ("AT+CNMI=2,0,0,0,0", None, 1),
        ]
        self.port.init(pdu_mode=True)
        for cnmi, seen, stored in table:
            with self.subTest(cnmi):
                self.port.cmd("AT+CMGD=1,4")
                self.assertEqual(self.port.cmd(cnmi), OK)
                self.client.deliver("+4915112345", "routed", scts=SCTS)
                if seen is not None:
                    self.assertRegex(self.port.read_until(rb"\r\n[0-9A-F]+\r\n|CMTI: [^\r]*\r\n"), seen)
                # A silent store shows nothing: the next answer comes alone.
                self.assertEqual(self.port.cmd("AT"), OK)
                self.assertEqual(len(self.client.stored("SM")), stored)
                self.port.cmd("AT+CNMA")

    def test_unacknowledged_cmt_is_stored_and_announced(self):
        self.port.init(pdu_mode=True)
        self.client.set_settings(ack_timeout=5)       # modem seconds
        self.client.deliver("+4915112345", "not acked", scts=SCTS)
        self.port.read_until(rb"\+CMT: [^\r]*\r\n[0-9A-F]+\r\n")
        self.assertEqual(self.port.read_until(rb"CMTI: [^\r]*\r\n"), b'\r\n+CMTI: "SM",1\r\n')
        (rec,) = self.client.delivered()
        self.assertEqual((rec["acked"], rec["stored"]), (False, ["SM", 1]))
        self.assertEqual(self.port.cmd("AT+CNMA"), b"\r\n+CMS ERROR: 340\r\n")

    def test_report_waits_for_an_open_prompt(self):
        self.port.init(pdu_mode=True)
        hexpdu, n = submit_pdu("12345", "0123456789")
        self.assertEqual(self.port.cmd("AT+CMGS=%d" % n), b"\r\n> ")
        self.client.deliver("+4915112345", "meanwhile", scts=SCTS)
        self.client.store("+4915112345", "stored meanwhile", scts=SCTS)
        self.port.write(hexpdu + b"\x1a")
        self.assertRegex(self.port.read_until(rb'CMTI: "SM",1\r\n'),
                         rb'^\r\n\+CMGS: \d+\r\n\r\nOK\r\n\r\n\+CMT: ,\d+\r\n[0-9A-F]+\r\n\r\n\+CMTI: "SM",1\r\n$')

    def test_stored_messages_read_list_delete(self):
        self.port.init(pdu_mode=False)
        self.port.cmd('AT+CSCS="GSM"')
        a = self.client.store("+4915112345", "first", scts=SCTS)
        b = self.client.store("0170123", "second", scts=SCTS)
        self.client.store("+4915112345", "on the phone", scts=SCTS, memory="ME", announce=False)
        self.assertEqual((a["stored"], b["stored"]), (["SM", 1], ["SM", 2]))
        self.assertEqual(self.port.read_until(rb'"SM",2\r\n'),
                         b'\r\n+CMTI: "SM",1\r\n\r\n+CMTI: "SM",2\r\n')
        table = [
            ("AT+CMGR=1", b'\r\n+CMGR: "REC UNREAD","+4915112345",,"15/12/31,23:59:58+04",145,4,0,0,'
                          b'"+15555550000",145,5\r\nfirst\r\n' + OK),
            ("AT+CMGR=1", b'\r\n+CMGR: "REC READ","+4915112345",,"15/12/31,23:59:58+04",145,4,0,0,'
                          b'"+15555550000",145,5\r\nfirst\r\n' + OK),
            ('AT+CMGL="REC UNREAD"', b'\r\n+CMGL: 2,"REC UNREAD","0170123",,"15/12/31,23:59:58+04",129,6\r\n'
                                     b'second\r\n' + OK),
            ('AT+CMGL="REC UNREAD"', OK),
            ('AT+CMGL="ALL"', b'\r\n+CMGL: 1,"REC READ","+4915112345",,"15/12/31,23:59:58+04",145,5\r\nfirst\r\n'
                              b'+CMGL: 2,"REC READ","0170123",,"15/12/31,23:59:58+04",129,6\r\nsecond\r\n' + OK),
            ("AT+CMGD=1", OK),
            ("AT+CMGR=1", b"\r\n+CMS ERROR: 321\r\n"),
            ("AT+CSDH=0", OK),
            ("AT+CMGR=2", b'\r\n+CMGR: "REC READ","0170123",,"15/12/31,23:59:58+04"\r\nsecond\r\n' + OK),
            ('AT+CPMS="ME"', b"\r\n+CPMS: 1,99,1,30,1,30\r\n" + OK),
            ('AT+CMGL="ALL"', b'\r\n+CMGL: 1,"REC UNREAD","+4915112345",,"15/12/31,23:59:58+04"\r\non the phone\r\n' + OK),
            ("AT+CMGF=0", OK),
            ('AT+CPMS="SM"', b"\r\n+CPMS: 1,30,1,30,1,30\r\n" + OK),
        ]
        for command, answer in table:
            with self.subTest(command):
                self.assertEqual(self.port.cmd(command), answer)
        m = re.fullmatch(rb"\r\n\+CMGR: 1,,(\d+)\r\n([0-9A-F]+)\r\n\r\nOK\r\n", self.port.cmd("AT+CMGR=2"))
        self.assertEqual(bytes.fromhex(m.group(2).decode()).hex(), self.client.stored("SM")[0]["pdu"])
        m = re.fullmatch(rb"\r\n\+CMGL: 2,1,,(\d+)\r\n([0-9A-F]+)\r\n\r\nOK\r\n", self.port.cmd("AT+CMGL=4"))
        self.assertIsNotNone(m)
        self.assertEqual(self.port.cmd("AT+CMGD=2"), OK)
        self.assertEqual(self.client.stored("SM"), [])

    def test_storage_full(self):
        sim = Simulator(time_scale=1000, args=["--sm-size", "2"])
        self.addCleanup(sim.stop)
        for i in range(2):
            sim.client.store("123", "m%d" % i, announce=False)
        with self.assertRaisesRegex(Exception, "full"):
            sim.client.store("123", "one too many", announce=False)


class Records(unittest.TestCase):
    def test_transcript_and_submitted_files(self):
        with Simulator(time_scale=1000, transcript=True) as sim:
            port = AtPort(sim.slave_path)
            try:
                port.init(pdu_mode=True)
                hexpdu, n = submit_pdu("12345", "logged")
                port.cmd("AT+CMGS=%d" % n)
                port.write(hexpdu + b"\x1a")
                port.read_final()
                entries = sim.client.transcript()
                with open(sim.transcript_path) as f:
                    from_file = [json.loads(line) for line in f]
            finally:
                port.close()
            self.assertEqual(from_file, entries)
            self.assertEqual(sim.client.transcript_bytes("in"),
                             b"ATE0\rAT+CMEE=1\rAT+CMGF=0\rAT+CSDH=1\rAT+CSMS=1\rAT+CNMI=2,2,0,0,0\r"
                             b"AT+CMGS=%d\r" % n + hexpdu + b"\x1a")
            self.assertTrue(sim.client.transcript_bytes("out").endswith(b"\r\n> \r\n+CMGS: 1\r\n\r\nOK\r\n"))
            self.assertEqual([e["n"] for e in entries], list(range(len(entries))))
            self.assertEqual(entries, sorted(entries, key=lambda e: e["t"]))

    def test_submitted_file(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "submitted.jsonl")
        with Simulator(time_scale=1000, args=["--submitted", path]) as sim:
            port = AtPort(sim.slave_path)
            self.addCleanup(port.close)
            port.init(pdu_mode=True)
            hexpdu, n = submit_pdu("12345", "to the file")
            port.cmd("AT+CMGS=%d" % n)
            port.write(hexpdu + b"\x1a")
            port.read_final()
            with open(path) as f:
                recs = [json.loads(line) for line in f]
            self.assertEqual(recs, sim.client.submitted())
            self.assertEqual(recs[0]["text"], "to the file")


if __name__ == "__main__":
    unittest.main()
