"""Fault suite: one program at a time killed with SIGKILL at a point of the
mixed load, restarted as the platform would (msghub restarts the driver;
the test restarts the others). Figures of each row go to the test output."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from faults_support import LONG, Gateway  # noqa: E402

POINTS = (1, 4, 7) if LONG else (1, 5)  # steps of the load the fault comes after


class DriverAndHubKilled(Gateway):
    def test_driver_killed(self):
        for at in POINTS:
            with self.subTest(at=at):
                self.row(f"drv{at}", self.kill_driver, at)

    def test_hub_killed(self):
        for at in POINTS:
            with self.subTest(at=at):
                self.row(f"hub{at}", self.kill_hub, at)


class InboxAndRelayKilled(Gateway):
    def test_inbox_killed(self):
        for at in POINTS:
            with self.subTest(at=at):
                self.row(f"inb{at}", self.kill_inbox, at)

    def test_relay_killed(self):
        for at in POINTS:
            with self.subTest(at=at):
                self.row(f"rel{at}", self.kill_relay, at)


if __name__ == "__main__":
    unittest.main()
