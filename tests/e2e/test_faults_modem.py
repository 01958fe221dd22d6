"""Fault suite: the modem silent or restarting while messages are being
sent, during the mixed load; every accepted request still reaches the
network and every delivered message the inbox."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from faults_support import Gateway  # noqa: E402


class ModemFaults(Gateway):
    def test_modem_faults(self):
        # Step 2 comes right after a request was accepted: its messages are
        # on their way to the modem.
        for tag, fault in [("mdmsilent", self.modem_silent), ("mdmsubmit", self.modem_swallows_submits),
                           ("mdmreset", self.modem_resets)]:
            with self.subTest(tag):
                self.row(tag, fault, 2)
                # The fault met the driver: nothing of it is left armed.
                self.assertEqual(self.app.modem.faults(), [])


if __name__ == "__main__":
    unittest.main()
