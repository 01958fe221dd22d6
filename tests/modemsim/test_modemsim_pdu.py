"""The simulator's PDUs against an independent codec (python3-gammu).

Deliveries are read off the pty as +CMT PDUs and decoded by gammu;
gammu-built SMS-DELIVER PDUs go in through the control channel and must
come out right in text mode; gammu-built SMS-SUBMIT PDUs are sent with
AT+CMGS and the simulator's decoded record must agree with gammu.
"""

import datetime
import re
import unittest

from modemsim_support import AtPort, Simulator, pdu

try:
    import gammu
except ImportError:          # the bench's package list installs it
    gammu = None

GAMMU_CODING = {"Default_No_Compression": "7bit", "8bit": "8bit",
                "Unicode_No_Compression": "ucs2"}
GAMMU_LAYOUT_CODING = {"7bit": "Default", "8bit": "8bit", "ucs2": "Unicode"}

LONG_7BIT = ("The quick brown fox jumps over the lazy dog; " * 4)[:153]

# (name, message fields); scts tz is in quarter hours.
CASES = [
    ("7bit, odd international sender", dict(sender="+49151123456", text="Hello there")),
    ("7bit, even international sender", dict(sender="+491511234567", text="Even digits")),
    ("7bit, odd national sender", dict(sender="12345", text="national")),
    ("7bit, even national sender", dict(sender="0170123456", text="even national")),
    ("7bit, extension table", dict(sender="+4915112345", text="[a] {b} \\c ^d ~e |f \u20acg")),
    ("7bit, GSM letters", dict(sender="+4915112345", text="@\u00a3$\u00a5\u00e8 \u00c4\u00d6\u00d1\u00dc\u00a7 \u00bf\u00e4\u00f6\u00f1\u00fc\u00e0 \u0394\u03a9")),
    ("7bit, 160 septets", dict(sender="+4915112345", text=("0123456789" * 16))),
    ("7bit, negative time zone", dict(sender="+4915112345", text="tz", scts="15/12/31,23:59:58-08")),
    ("8bit", dict(sender="+4915112345", coding="8bit", data=bytes(range(0, 256, 2))[:128])),
    ("ucs2", dict(sender="+4915112345", coding="ucs2", text="Gr\u00fc\u00dfe \u041f\u0440\u0438\u0432\u0435\u0442 \u4f60\u597d")),
    ("ucs2, surrogate pair", dict(sender="+4915112345", coding="ucs2", text="smile \U0001F600")),
    ("concatenated 7bit, 8-bit ref", dict(sender="+4915112345", text=LONG_7BIT,
                                          concat={"ref": 0x42, "total": 3, "seq": 2})),
    ("concatenated 7bit, odd sender", dict(sender="+491511234", text="last part",
                                           concat={"ref": 7, "total": 3, "seq": 3})),
    ("concatenated 8bit", dict(sender="+4915112345", coding="8bit", data=b"\x01\x02\xfe" * 44,
                               concat={"ref": 200, "total": 2, "seq": 1})),
    ("concatenated ucs2, 16-bit ref", dict(sender="+4915112345", coding="ucs2", text="\u0447\u0430\u0441\u0442\u044c",
                                           concat={"ref": 0x1234, "total": 3, "seq": 2, "bits": 16})),
]

SCTS = "15/12/31,23:59:58+04"


def _udh_bytes(concat):
    return pdu.build_concat_udh(concat["ref"], concat["total"], concat["seq"], concat.get("bits", 8))


def gammu_message(fields, layout, smsc="+15555550000"):
    """The dict gammu.EncodePDU wants for a case."""
    coding = fields.get("coding", "7bit")
    when = datetime.datetime(2015, 12, 31, 23, 59, 58)
    msg = {
        "Number": fields["sender"], "Coding": GAMMU_LAYOUT_CODING[coding],
        "Text": fields["data"] if coding == "8bit" else fields["text"],
        "DateTime": when, "SMSCDateTime": when,
        "SMSC": {"Location": 0, "Number": smsc, "Validity": "NA"},
        "Class": -1, "Folder": 1, "InboxFolder": 1, "Location": 0, "State": "UnRead",
        "Type": layout, "MessageReference": 0, "ReplyViaSameSMSC": 0, "RejectDuplicates": 0,
        "DeliveryStatus": 0, "ReplaceMessage": 0, "Memory": "SM", "Name": "",
    }
    if fields.get("concat"):
        msg["UDH"] = {"Type": "UserUDH", "Text": _udh_bytes(fields["concat"]), "ID8bit": -1,
                      "ID16bit": -1, "PartNumber": -1, "AllParts": -1}
    return msg


def gammu_text(decoded, coding):
    text = decoded["Text"]
    if coding == "7bit":
        # gammu leaves junk after 7-bit text with extension characters.
        text = text.split("\x00")[0]
    return text


def assert_gammu_concat(tc, decoded, concat):
    udh = decoded["UDH"]
    if not concat:
        tc.assertEqual(udh["Type"], "NoUDH")
        return
    if concat.get("bits", 8) == 16:
        tc.assertEqual((udh["Type"], udh["ID16bit"]), ("ConcatenatedMessages16bit", concat["ref"]))
    else:
        tc.assertEqual((udh["Type"], udh["ID8bit"]), ("ConcatenatedMessages", concat["ref"]))
    tc.assertEqual((udh["AllParts"], udh["PartNumber"]), (concat["total"], concat["seq"]))


@unittest.skipIf(gammu is None, "python3-gammu is not installed (scripts/packages-test.txt)")
class DeliveriesAgainstGammu(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(time_scale=1000, args=["--ack-timeout", "0"])
        cls.port = AtPort(cls.sim.slave_path)

    @classmethod
    def tearDownClass(cls):
        cls.port.close()
        cls.sim.stop()

    def test_cmt_pdus_decode_with_gammu(self):
        self.port.init(pdu_mode=True)
        cmt = re.compile(rb"\r\n\+CMT: ,(\d+)\r\n([0-9A-F]+)\r\n")
        for name, fields in CASES:
            with self.subTest(name):
                self.sim.client.deliver(scts=fields.get("scts", SCTS), **{k: v for k, v in fields.items() if k != "scts"})
                m = cmt.fullmatch(self.port.read_until(cmt))
                raw = bytes.fromhex(m.group(2).decode())
                self.assertEqual(int(m.group(1)), len(raw) - raw[0] - 1, "+CMT length is the TPDU's")
                g = gammu.DecodePDU(raw, SMSC=True)
                coding = fields.get("coding", "7bit")
                self.assertEqual(g["Type"], "Deliver")
                self.assertEqual(g["Number"], fields["sender"])
                self.assertEqual(GAMMU_CODING[g["Coding"]], coding)
                want = fields["data"] if coding == "8bit" else fields["text"]
                self.assertEqual(gammu_text(g, coding), want)
                self.assertEqual(g["DateTime"], datetime.datetime(2015, 12, 31, 23, 59, 58))
                self.assertEqual(g["SMSC"]["Number"], "+15555550000")
                assert_gammu_concat(self, g, fields.get("concat"))
                self.assertEqual(self.port.cmd("AT+CNMA"), b"\r\nOK\r\n")

    def test_gammu_deliver_pdus_shown_in_text_mode(self):
        # UCS2 as the terminal character set shows any text exactly, as hex.
        self.port.init(pdu_mode=False)
        self.assertEqual(self.port.cmd('AT+CSCS="UCS2"'), b"\r\nOK\r\n")
        cmt = re.compile(rb'\r\n\+CMT: "([^"]*)",,"([^"]*)",(\d+),(\d+),(\d+),(\d+),"([^"]*)",(\d+),(\d+)\r\n([0-9A-F]*)\r\n')
        for name, fields in CASES:
            with self.subTest(name):
                raw = gammu.EncodePDU(gammu_message(fields, "Deliver"), "Deliver")
                self.sim.client.deliver(pdu=raw)
                m = cmt.fullmatch(self.port.read_until(cmt))
                coding = fields.get("coding", "7bit")
                sender, scts, toa, fo, _pid, dcs, sca, _tosca, length, data = m.groups()
                self.assertEqual(sender.decode(), fields["sender"])
                self.assertEqual(int(toa), 0x91 if fields["sender"].startswith("+") else 0x81)
                # gammu writes a zero time zone.
                self.assertEqual(scts.decode(), "15/12/31,23:59:58+00")
                self.assertEqual(bool(int(fo) & 0x40), bool(fields.get("concat")))
                self.assertEqual(pdu.dcs_alphabet(int(dcs)), coding)
                self.assertEqual(sca.decode(), "+15555550000")
                body = bytes.fromhex(data.decode())
                if coding == "8bit":
                    self.assertEqual(body, fields["data"])
                    self.assertEqual(int(length), len(body))
                else:
                    self.assertEqual(body.decode("utf-16-be"), fields["text"])
                self.assertEqual(self.port.cmd("AT+CNMA"), b"\r\nOK\r\n")


@unittest.skipIf(gammu is None, "python3-gammu is not installed (scripts/packages-test.txt)")
class SubmissionsAgainstGammu(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(time_scale=1000)
        cls.port = AtPort(cls.sim.slave_path)
        cls.port.init(pdu_mode=True)

    @classmethod
    def tearDownClass(cls):
        cls.port.close()
        cls.sim.stop()

    def setUp(self):
        self.sim.client.clear_submitted()

    def send(self, raw, announced):
        self.assertEqual(self.port.cmd("AT+CMGS=%d" % announced), b"\r\n> ")
        self.port.write(raw.hex().upper().encode() + b"\x1a")
        return self.port.read_final()

    def test_gammu_submit_pdus_decoded_by_simulator(self):
        for smsc in ("", "+15555550000"):
            for name, fields in CASES:
                with self.subTest(name, smsc=smsc):
                    self.sim.client.clear_submitted()
                    raw = gammu.EncodePDU(gammu_message(fields, "Submit", smsc), "Submit")
                    answer = self.send(raw, len(raw) - raw[0] - 1)
                    self.assertRegex(answer, rb"^\r\n\+CMGS: \d+\r\n\r\nOK\r\n$")
                    (rec,) = self.sim.client.submitted()
                    coding = fields.get("coding", "7bit")
                    self.assertEqual(rec["number"], fields["sender"])
                    self.assertEqual(rec["toa"], 0x91 if fields["sender"].startswith("+") else 0x81)
                    self.assertEqual(rec["coding"], coding)
                    if coding == "8bit":
                        self.assertEqual(bytes.fromhex(rec["data"]), fields["data"])
                    else:
                        self.assertEqual(rec["text"], fields["text"])
                    concat = fields.get("concat")
                    if concat:
                        self.assertEqual(rec["concat"], dict(concat, bits=concat.get("bits", 8)))
                    else:
                        self.assertIsNone(rec["concat"])
                    self.assertEqual(rec["pdu"], raw.hex())

    def test_announced_length_is_checked(self):
        # gammu accepts octets after the user data; the modem counts them.
        raw = gammu.EncodePDU(gammu_message(CASES[0][1], "Submit", ""), "Submit")
        n = len(raw) - raw[0] - 1
        self.assertEqual(gammu.DecodePDU(raw + b"\x00\x00", SMSC=True)["Number"], CASES[0][1]["sender"])
        for name, body, announced in [
            ("one octet short", raw, n - 1),
            ("one octet long", raw, n + 1),
            ("trailing octets counted", raw + b"\x00\x00", n + 2),
            ("user data cut short", raw[:-1], n - 1),
        ]:
            with self.subTest(name):
                self.assertEqual(self.send(body, announced), b"\r\n+CMS ERROR: 304\r\n")
        self.assertEqual(self.sim.client.submitted(), [])
        self.assertRegex(self.send(raw, n), rb"\+CMGS: \d+")


class CodecFacts(unittest.TestCase):
    """Published vectors of TS 23.040 packing and our driver's examples."""

    def test_vectors(self):
        cases = [
            ("hello packed", pdu.pack_septets(pdu.gsm_encode("hello")).hex(), "e8329bfd06"),
            ("hello after one fill bit", pdu.pack_septets(pdu.gsm_encode("hello"), 1).hex(), "d06536fb0d"),
            ("unpack hello", pdu.gsm_decode(pdu.unpack_septets(bytes.fromhex("e8329bfd06"), 5)), "hello"),
            ("time stamp", pdu.decode_scts(bytes.fromhex("51211332958540")), "15/12/31,23:59:58+04"),
            ("odd sender digits", pdu.decode_address(bytes.fromhex("05812143f5"), 0)[0], "12345"),
            ("extension escape", pdu.gsm_encode("a[b"), [0x61, 0x1B, 0x3C, 0x62]),
        ]
        for name, got, want in cases:
            with self.subTest(name):
                self.assertEqual(got, want)

    def test_driver_submit_example(self):
        # Ten characters of type 0 to 12345, one span: 19 octets announced.
        raw = bytes.fromhex("0001000581" "2143f5" "0000" "0a") + pdu.pack_septets(pdu.gsm_encode("0123456789"))
        d = pdu.decode_submit(raw)
        self.assertEqual((d["number"], d["toa"], d["text"], d["tpdu_len"]), ("12345", 0x81, "0123456789", 19))

    def test_unpack_refuses_short_data(self):
        with self.assertRaises(pdu.PduError):
            pdu.unpack_septets(bytes.fromhex("e8329bfd06"), 6)


if __name__ == "__main__":
    unittest.main()
