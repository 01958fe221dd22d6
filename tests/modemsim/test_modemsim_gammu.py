"""An AT client nobody here wrote (gammu) against the simulator."""

import os
import shutil
import subprocess
import unittest

from modemsim_support import Simulator

GAMMU = shutil.which("gammu")


@unittest.skipIf(GAMMU is None, "gammu is not installed (scripts/packages-test.txt)")
class GammuClient(unittest.TestCase):
    def setUp(self):
        # gammu switches the phone on with AT+CFUN=1 and goes straight on;
        # only the box's reset pulse makes that a restart, so the modem
        # runs with plain CFUN semantics here.
        self.sim = Simulator(time_scale=1000, transcript=True, args=["--plain-cfun"])
        self.addCleanup(self.sim.stop)
        self.rc = os.path.join(self.sim.dir, "gammurc")
        with open(self.rc, "w") as f:
            f.write("[gammu]\nconnection = at\ndevice = %s\nuse_locking = no\n" % self.sim.slave_path)

    def gammu(self, *args):
        proc = subprocess.run([GAMMU, "-c", self.rc] + list(args), capture_output=True,
                              timeout=60, stdin=subprocess.DEVNULL)
        out = proc.stdout.decode("utf-8", "replace")
        if proc.returncode != 0:
            dialogue = self.sim.client.transcript_bytes("out")[-2000:]
            self.fail("gammu %s exited %d:\n%s%s\nlast modem output: %r" % (
                " ".join(args), proc.returncode, out, proc.stderr.decode("utf-8", "replace"), dialogue))
        return out

    def test_identify(self):
        out = self.gammu("identify")
        self.assertRegex(out, r"Manufacturer\s*: MODEMSIM")
        self.assertRegex(out, r"IMEI\s*: 356000000000001")
        self.assertRegex(out, r"SIM IMSI\s*: 001010123456789")
        # gammu's opening, and the echo it asked for with ATE1.
        sent = self.sim.client.transcript_bytes("in")
        self.assertTrue(sent.startswith(b"\x1b\rAT\rATE1\r"), sent[:40])
        self.assertIn(b"ATE1\r\r\nOK\r\n", self.sim.client.transcript_bytes("out"))

    def test_sendsms(self):
        text = "Hello from gammu [1] {x} 100\u20ac"
        self.gammu("sendsms", "TEXT", "+4915112345678", "-text", text)
        (rec,) = self.sim.client.submitted()
        self.assertEqual((rec["number"], rec["toa"], rec["text"], rec["coding"]),
                         ("+4915112345678", 0x91, text, "7bit"))

    def test_sendsms_unicode(self):
        text = "\u041f\u0440\u0438\u0432\u0435\u0442"
        self.gammu("sendsms", "TEXT", "0170123456", "-unicode", "-text", text)
        (rec,) = self.sim.client.submitted()
        self.assertEqual((rec["number"], rec["text"], rec["coding"]), ("0170123456", text, "ucs2"))

    def test_getallsms(self):
        self.sim.client.store("+4915112345678", "stored on the SIM", scts="15/12/31,23:59:58+04")
        self.sim.client.store("0170123456", "stored on the phone", scts="16/01/02,03:04:05+00",
                              memory="ME", announce=False)
        out = self.gammu("getallsms")
        self.assertIn("stored on the SIM", out)
        self.assertIn("stored on the phone", out)
        self.assertIn('"+4915112345678"', out)
        self.assertIn("2 SMS parts in 2 SMS sequences", out)


if __name__ == "__main__":
    unittest.main()
