"""Status-report PDUs: the driver's decoder table and the simulator's
encoder, both checked against python3-gammu."""

import os
import sys
import unittest

import re

import gammu

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "modemsim"))
import pdu  # noqa: E402

from modemsim_support import AtPort, Simulator, submit_pdu  # noqa: E402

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


class RoutedAndStored(unittest.TestCase):
    """The simulator's status reports over the AT port, in both modes."""

    def setUp(self):
        self.sim = Simulator(time_scale=1000, args=["--ack-timeout", "0"])
        self.addCleanup(self.sim.stop)
        self.port = AtPort(self.sim.slave_path)
        self.addCleanup(self.port.close)
        self.client = self.sim.client

    def sent(self, pdu_mode, first_octet):
        """One message to +4915100001 asking (or not) for a report; its id."""
        if pdu_mode:
            hexpdu, n = submit_pdu("+4915100001", "hi", first_octet=first_octet)
            self.assertEqual(self.port.cmd("AT+CMGS=%d" % n), b"\r\n> ")
            self.port.write(hexpdu + b"\x1a")
        else:
            self.assertEqual(self.port.cmd("AT+CSMP=%d,167,0,0" % first_octet), b"\r\nOK\r\n")
            self.assertEqual(self.port.cmd("AT+CMGS=+4915100001"), b"\r\n> ")
            self.port.write(b"hi\x1a")
        self.assertRegex(self.port.read_final(), rb"\+CMGS: \d+")
        return self.client.submitted()[-1]

    def test_reports_in_both_modes_routed_stored_and_by_rule(self):
        for pdu_mode in (True, False):
            with self.subTest(pdu_mode=pdu_mode):
                self.port.init(pdu_mode=pdu_mode)
                self.port.cmd("AT+CMGD=1,4")
                self.assertEqual(self.port.cmd("AT+CNMI=2,2,0,1,0"), b"\r\nOK\r\n")
                rec = self.sent(pdu_mode, 0x21)
                self.client.status_report(submitted=rec["id"], status=0x41)
                shown = self.port.read_until(rb"\+CDS: [^\r]*\r\n(?:[0-9A-F]+\r\n)?" if pdu_mode else rb"\+CDS: [^\r]*\r\n")
                if pdu_mode:
                    m = re.search(rb"\+CDS: (\d+)\r\n([0-9A-F]+)\r\n", shown)
                    raw = bytes.fromhex(m.group(2).decode())
                    self.assertEqual(len(raw) - raw[0] - 1, int(m.group(1)))
                    self.assertEqual(gammu_fields(raw), ("Status_Report", rec["reference"], "+4915100001", 0x41))
                else:
                    self.assertRegex(shown, rb'\+CDS: 2,%d,"\+4915100001",145,"[^"]+","[^"]+",65\r\n' % rec["reference"])
                self.assertEqual(self.port.cmd("AT+CNMA"), b"\r\nOK\r\n")
                self.assertTrue(self.client.reports()[-1]["acked"])

                # Stored: announced with +CDSI, read in the mode's form.
                self.assertEqual(self.port.cmd("AT+CNMI=2,2,0,2,0"), b"\r\nOK\r\n")
                self.client.status_report(reference=200, number="+4915100009", status=0x00)
                self.assertEqual(self.port.read_until(rb"CDSI: [^\r]*\r\n"), b'\r\n+CDSI: "SM",1\r\n')
                read = self.port.cmd("AT+CMGR=1")
                self.assertRegex(read, rb"^\r\n\+CMGR: 0,,\d+\r\n[0-9A-F]+\r\n\r\nOK\r\n$" if pdu_mode else
                                 rb'^\r\n\+CMGR: "REC UNREAD",2,200,"\+4915100009",145,"[^"]+","[^"]+",0\r\n\r\nOK\r\n$')
                self.port.cmd("AT+CMGD=1")

                # By rule: temporary, then final, late; none without TP-SRR.
                self.assertEqual(self.port.cmd("AT+CNMI=2,2,0,1,0"), b"\r\nOK\r\n")
                self.client.set_report_rule("+4915100001", [0x21, 0x00], delay=1, gap=1)
                before = len(self.client.reports())
                self.sent(pdu_mode, 0x01)
                rec = self.sent(pdu_mode, 0x21)
                shown = acks = 0
                while shown < 2:
                    if acks == shown:
                        self.port.read_until(rb"\+CDS: [^\r]*\r\n(?:[0-9A-F]+\r\n)?" if pdu_mode else rb"\+CDS: [^\r]*\r\n")
                        shown += 1
                    # The next report may come ahead of the acknowledgement's
                    # answer; it is acknowledged in turn.
                    shown += self.port.cmd("AT+CNMA").count(b"+CDS:")
                    acks += 1
                while acks < shown:
                    self.port.cmd("AT+CNMA")
                    acks += 1
                got = self.client.reports(since=before)
                self.assertEqual([(r["reference"], r["status"]) for r in got],
                                 [(rec["reference"], 0x21), (rec["reference"], 0x00)])
                self.client.set_report_rule("+4915100001", [])


if __name__ == "__main__":
    unittest.main()
