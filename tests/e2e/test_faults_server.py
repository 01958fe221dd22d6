"""Fault suite: the customer's server down, slow, answering 500 or garbage
for a while during the mixed load; nothing received is lost on the way to it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from faults_support import Gateway  # noqa: E402


class CustomerServerFaults(Gateway):
    def test_server_faults(self):
        for tag, fault in [("srv500", self.server_mode("500")), ("srvgarbage", self.server_mode("garbage")),
                           ("srvslow", self.server_mode("slow:3000")),
                           ("srvdown", self.server_down)]:
            with self.subTest(tag):
                self.row(tag, fault, 2)


if __name__ == "__main__":
    unittest.main()
