"""Joining the parts of long received messages ("recv-join=enable"): the
driver in PDU mode against the simulated modem under compressed time, with
the test standing in for the server. python3-gammu, a codec nobody here
wrote, makes the parts where it can and reads every part and every joined
text; parts it never makes (an escape or a surrogate pair cut between two
parts) are built from septets and octets here and read by it as well."""
import datetime
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "modemsim"))
import pdu as codec  # noqa: E402
import test_mdmlink_receive as receive  # noqa: E402
from gwbench import wait_until  # noqa: E402

gammu = receive.gammu
WHEN = datetime.datetime(2024, 2, 29, 1, 2, 3)
SCTS = "24/02/29,01:02:03+00"
JOIN = "pdu-status=enable\nsevenbit-charset=3gpp\nrecv-join=enable\n"


def deliver_fields(number):
    return {"Number": number, "DateTime": WHEN, "SMSCDateTime": WHEN, "Type": "Deliver", "State": "UnRead",
            "SMSC": {"Location": 0, "Number": "+15555550000", "Validity": "NA"}, "Folder": 1, "InboxFolder": 1,
            "Location": 0, "Memory": "SM", "Name": "", "MessageReference": 0, "ReplyViaSameSMSC": 0,
            "RejectDuplicates": 0, "DeliveryStatus": 0, "ReplaceMessage": 0}


def gammu_parts(number, text, entry="ConcatenatedTextLong", unicode=False):
    parts = gammu.EncodeSMS({"Class": -1, "Unicode": unicode, "Entries": [{"ID": entry, "Buffer": text}]})
    assert len(parts) > 1, "gammu made one message"
    for p in parts:
        p.update(deliver_fields(number))
    return [gammu.EncodePDU(p, "Deliver") for p in parts]


def gammu_joined(pdus):
    linked = gammu.LinkSMS([[gammu.DecodePDU(p)] for p in pdus])
    assert len(linked) == 1, "gammu links them into one"
    return gammu.DecodeSMS(linked[0])["Entries"][0]["Buffer"]


def septet_part(number, septets, ref, total, seq, bits=8):
    """A 7-bit part from GSM codes, an escape wherever it falls."""
    udh = codec.build_concat_udh(ref, total, seq, bits)
    header, fill = codec.udh_septets(len(udh))
    tpdu = (bytes([0x44]) + codec.encode_address(number) + bytes([0, 0]) + codec.encode_scts(SCTS)
            + bytes([header + len(septets)]) + udh + codec.pack_septets(septets, fill))
    return codec.encode_smsc("+15555550000") + tpdu


def octet_part(number, dcs, data, ref, total, seq, bits=8):
    return codec.encode_deliver(number, SCTS, coding="8bit", data=data, dcs=dcs,
                                concat={"ref": ref, "total": total, "seq": seq, "bits": bits}, smsc="+15555550000")


def gammu_single(number, text=None, septets=None):
    """gammu's reading of the whole sent as one message: UCS2 text, or GSM
    codes packed here."""
    if septets is None:
        return gammu.DecodePDU(receive.deliver_pdu(number, text, "Unicode", when=WHEN))["Text"]
    tpdu = (bytes([0x04]) + codec.encode_address(number) + bytes([0, 0]) + codec.encode_scts(SCTS)
            + bytes([len(septets)]) + codec.pack_septets(septets))
    # gammu sizes the text by septets: an escape pair leaves a NUL at the end.
    return gammu.DecodePDU(codec.encode_smsc("+15555550000") + tpdu)["Text"].rstrip("\0")


def record(sender, text, encoding=0):
    return receive.record(sender, text, encoding, "24/02/29", "01:02:03")


@unittest.skipIf(gammu is None, "python3-gammu is not installed")
class PartsJoined(receive.Receiving):
    config = {"general_conf": "log_level=4\n", "api.conf": JOIN}
    before = []

    def deliver(self, pdus):
        """One after the other, as the network does: each acknowledged first."""
        for p in pdus:
            d = self.app.modem.deliver(pdu=p)
            wait_until(lambda: [e for e in self.app.modem.delivered() if e["id"] == d["id"]][0]["acked"],
                       "the part acknowledged", 60)

    def test_header_forms_join_to_what_gammu_reads(self):
        seven = "Long texts arrive in parts @ $ " * 11
        ucs2 = "\u0416\u00e9 long \u20ac text " * 7
        escape = [codec.gsm_encode("ab") + [0x1B], codec.gsm_encode("<cd")]       # ESC < is [
        surrogate = ["a\U0001F600".encode("utf-16-be")[:4], "\U0001F600b".encode("utf-16-be")[2:]]
        rows = [
            # name, parts, gammu's text of the whole, encoding mark, shown as
            ("7-bit, 8-bit reference, one fill bit", gammu_parts("4951", seven), None, 0, None),
            ("7-bit, 16-bit reference, no fill bits", gammu_parts("4952", seven, "ConcatenatedTextLong16bit"),
             None, 0, None),
            ("UCS2", gammu_parts("4953", ucs2, unicode=True), None, 2, None),
            ("7-bit, escape cut between the parts",
             [septet_part("4954", s, 7, 2, i + 1) for i, s in enumerate(escape)], gammu_single("4954", septets=sum(escape, [])), 0,
             None),
            ("UCS2, surrogate pair cut between the parts",
             [octet_part("4955", 0x08, d, 0x1234, 2, i + 1, 16) for i, d in enumerate(surrogate)],
             gammu_single("4955", "a\U0001F600b"), 2, None),
            ("8-bit, 16-bit reference",
             [octet_part("4956", 0x04, d, 0x0102, 2, i + 1, 16) for i, d in enumerate([b"\x01\x80bin", b"ary\xff"])],
             None, 1, "\x01\x80binary\xff"),
        ]
        expected = []
        for name, parts, whole, mark, shown in rows:
            with self.subTest(name):
                # gammu reads each part's header as the row says.
                heads = [gammu.DecodePDU(p)["UDH"] for p in parts]
                self.assertEqual([h["PartNumber"] for h in heads], list(range(1, len(parts) + 1)))
                self.assertEqual({h["AllParts"] for h in heads}, {len(parts)})
                if whole is None and mark != 1:
                    whole = gammu_joined(parts)
                if shown is None:
                    shown = whole.encode("utf-16-be").hex().upper() if mark == 2 else whole
            number = gammu.DecodePDU(parts[0])["Number"].lstrip("+")
            self.deliver(reversed(parts))
            expected.append(record(number, shown, mark))
        self.wait_records(expected)
        # No part went on by itself.
        self.assertFalse([r for r in self.records() if "[part " in r or "005B0070" in r])

    def test_incomplete_set_goes_on_marked_when_its_time_is_up(self):
        self.app.write("/var/config/api.conf", JOIN + "recv-join-timeout=1\n")  # read on the next pass
        self.deliver(octet_part("4961", 0x04, b"part%d" % seq, 9, 3, seq) for seq in (3, 1))
        self.wait_records([record("4961", "[part 1/3, incomplete] part1", 1),
                           record("4961", "[part 3/3, incomplete] part3", 1)], timeout=120)

    def test_parts_kept_through_a_driver_kill(self):
        self.deliver([octet_part("4962", 0x04, b"before ", 10, 2, 1)])
        self.app.killall("mdmlink", signal.SIGKILL)
        wait_until(lambda: not self.app.pids("mdmlink"), "the driver gone", 30)
        type(self).driver = self.app.spawn([self.app.program("mdmlink"), "/dev/ttyS0"], name="mdmlink-again")
        wait_until(lambda: self.app.modem.settings()["cnmi"][1] == 2, "the new driver to route messages", 120)
        self.app.modem.deliver(pdu=octet_part("4962", 0x04, b"after", 10, 2, 2))
        self.wait_records([record("4962", "before after", 1)])


if __name__ == "__main__":
    unittest.main()
