"""The simulator's standard-modem personality (no vendor reports or
commands), its PIN-locked SIM and a USB unplug and replug."""

import errno
import os
import select
import time
import unittest

from modemsim_support import AtPort, Simulator

OK = b"\r\nOK\r\n"
BOOTED = 0.2  # real seconds: the boot of one modem second at time scale 1000, and more


class StandardCase(unittest.TestCase):
    sim_args = ["--personality", "standard", "--ack-timeout", "0"]

    def setUp(self):
        self.sim = Simulator(time_scale=1000, args=self.sim_args)
        self.addCleanup(self.sim.stop)
        self.port = AtPort(self.sim.link)
        self.addCleanup(self.port.close)
        self.client = self.sim.client
        self.port.cmd("ATE0")
        self.port.cmd("AT+CMEE=1")

    def answers(self, table):
        for command, answer in table:
            self.assertEqual(self.port.cmd(command), answer, command)


class Personality(StandardCase):
    def test_vendor_commands_refused_and_radio_only_switched(self):
        self.answers([
            ("AT+WIND=9", b"\r\nERROR\r\n"),
            ("AT+WIND?", b"\r\nERROR\r\n"),
            ("AT+WUSS=1", b"\r\nERROR\r\n"),
            ("AT+CPIN?", b"\r\n+CPIN: READY\r\n" + OK),
            ("AT+CREG?", b"\r\n+CREG: 0,1\r\n" + OK),
            ("AT+CEREG?", b"\r\nERROR\r\n"),
            ("AT+CFUN=0", OK),
            ("AT+CSQ", b"\r\n+CSQ: 99,99\r\n" + OK),
            ("AT+CREG?", b"\r\n+CREG: 0,0\r\n" + OK),
        ])
        self.port.write(b"AT+CFUN=1\r")
        self.port.read_final()
        time.sleep(BOOTED)
        # Booted again: echo from the profile, and no +WIND report at all.
        self.assertEqual(self.port.cmd("ATE0", timeout=10), b"ATE0\r" + OK)
        self.assertEqual(self.port.cmd("AT+CREG?"), b"\r\n+CREG: 0,1\r\n" + OK)
        self.assertNotIn(b"+WIND", self.client.transcript_bytes("out"))

    def test_switched_through_the_control_socket(self):
        self.assertEqual(self.client.set_personality("appliance"), "appliance")
        self.answers([("AT+WIND=9", OK), ("AT+WUSS=1", OK)])
        self.client.set_sim("inserted")
        self.assertEqual(self.port.read_until(rb"\+WIND: 1\r\n"), b"\r\n+WIND: 1\r\n")
        self.client.set_personality("standard")
        self.client.set_sim("ready")
        self.assertEqual(self.port.read_until(rb"\+CPIN: READY\r\n"), b"\r\n+CPIN: READY\r\n")
        self.answers([("AT+WIND=9", b"\r\nERROR\r\n")])
        with self.assertRaises(Exception):
            self.client.set_personality("other")


class PinLocked(StandardCase):
    sim_args = StandardCase.sim_args + ["--sim-pin", "1234"]

    def test_right_pin_unlocks_until_the_next_power_up(self):
        self.answers([
            ("AT+CPIN?", b"\r\n+CPIN: SIM PIN\r\n" + OK),
            ("AT+CREG?", b"\r\n+CREG: 0,0\r\n" + OK),
            ('AT+CMGF=1', OK),
            ('AT+CMGS="123"', b"\r\n+CMS ERROR: 310\r\n"),
            ("AT+CPIN=1111", b"\r\n+CME ERROR: 16\r\n"),
            ("AT+CPIN=1234", OK),
            ("AT+CPIN?", b"\r\n+CPIN: READY\r\n" + OK),
            ("AT+CREG?", b"\r\n+CREG: 0,1\r\n" + OK),
            ("AT+CPIN=1234", b"\r\n+CME ERROR: 3\r\n"),  # nothing to unlock
        ])
        self.assertEqual(self.client.settings()["pin_tries"], 3)
        self.client.restart()
        time.sleep(BOOTED)
        self.assertEqual(self.port.cmd("AT+CPIN?", timeout=10).split(b"\r\n")[-4], b"+CPIN: SIM PIN")

    def test_three_wrong_pins_lock_the_sim(self):
        for left in (2, 1):
            self.assertEqual(self.port.cmd("AT+CPIN=0000"), b"\r\n+CME ERROR: 16\r\n")
            self.assertEqual(self.client.settings()["pin_tries"], left)
        self.answers([
            ("AT+CPIN=0000", b"\r\n+CME ERROR: 16\r\n"),
            ("AT+CPIN?", b"\r\n+CPIN: SIM PUK\r\n" + OK),
            ("AT+CPIN=1234", b"\r\n+CME ERROR: 16\r\n"),  # the right PIN no longer helps
            ('AT+CPIN="12345678","4321"', OK),
            ("AT+CPIN?", b"\r\n+CPIN: READY\r\n" + OK),
        ])
        self.assertEqual(self.client.settings()["pin_entries"], 5)

    def test_pin_set_through_the_control_socket(self):
        self.client.set_pin(None)
        self.answers([("AT+CPIN?", b"\r\n+CPIN: READY\r\n" + OK)])
        self.client.set_pin("9999", tries=1)
        self.answers([("AT+CPIN=1234", b"\r\n+CME ERROR: 16\r\n"),
                      ("AT+CPIN?", b"\r\n+CPIN: SIM PUK\r\n" + OK)])


class Unplug(StandardCase):
    def test_unplug_hangs_up_and_replug_makes_a_new_port(self):
        old = os.path.realpath(self.sim.link)
        self.client.unplug()
        self.assertFalse(os.path.lexists(self.sim.link))
        fd = self.port.fd
        p = select.poll()
        p.register(fd, select.POLLIN)
        self.assertTrue(p.poll(2000)[0][1] & select.POLLHUP)
        self.assertEqual(os.read(fd, 100), b"")
        with self.assertRaises(OSError) as cm:
            os.write(fd, b"AT\r")
        self.assertEqual(cm.exception.errno, errno.EIO)
        with self.assertRaises(Exception):
            self.client.unplug()

        new = self.client.replug()
        self.assertEqual(os.path.realpath(self.sim.link), new)
        self.assertTrue(os.path.exists(new))
        self.assertFalse(old == new and not os.path.exists(old))
        port = AtPort(self.sim.link)
        self.addCleanup(port.close)
        time.sleep(BOOTED)
        # A power-up: the profile's echo, no answer during the boot.
        self.assertEqual(port.cmd("AT", timeout=10), b"AT\r" + OK)
        self.assertEqual(port.cmd("ATE0"), b"ATE0\r" + OK)
        self.assertEqual(port.cmd("AT+CREG?"), b"\r\n+CREG: 0,1\r\n" + OK)


if __name__ == "__main__":
    unittest.main()
