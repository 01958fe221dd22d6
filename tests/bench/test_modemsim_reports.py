"""Status-report PDUs: the driver's decoder table and the simulator's
encoder, both checked against python3-gammu."""

import os
import sys
import unittest

import gammu

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "modemsim"))
import pdu  # noqa: E402

TABLE = os.path.join(HERE, "..", "unit", "mdmlink", "status_reports.txt")


def table():
    with open(TABLE) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, hexpdu, length, mr, number, st = [c.strip() for c in line.split("|")]
                yield name, bytes.fromhex(hexpdu), int(length), int(mr), number, int(st)


def gammu_fields(raw):
    d = gammu.DecodePDU(raw, SMSC=True)
    return d["Type"], d["MessageReference"], d["Number"], d["DeliveryStatus"]


class DecoderTable(unittest.TestCase):
    def test_gammu_reads_every_row_as_the_table_says(self):
        rows = list(table())
        self.assertGreaterEqual(len(rows), 10)
        for name, raw, length, mr, number, st in rows:
            with self.subTest(name):
                with_sca = raw if len(raw) > length else b"\x00" + raw
                self.assertEqual(len(with_sca) - with_sca[0] - 1, length)
                self.assertEqual(gammu_fields(with_sca), ("Status_Report", mr, number, st))


class SimulatorEncoder(unittest.TestCase):
    def test_reports_the_simulator_sends_read_the_same_in_gammu(self):
        cases = [(0, "+4915100001", 0x00, ""), (255, "015100002", 0x41, "+4917200000"),
                 (42, "+4915100003", 0x21, ""), (1, "12345", 0x62, "")]
        for mr, number, st, smsc in cases:
            with self.subTest(mr=mr, number=number, st=st):
                raw = pdu.encode_status_report(mr, number, "27/01/02,07:00:00+04", "27/01/02,07:00:05+04",
                                               st, smsc=smsc)
                self.assertEqual(gammu_fields(raw), ("Status_Report", mr, number, st))
                d = pdu.decode_status_report(raw)
                self.assertEqual((d["mr"], d["number"], d["status"]), (mr, number, st))


if __name__ == "__main__":
    unittest.main()
