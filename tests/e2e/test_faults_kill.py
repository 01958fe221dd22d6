"""Fault suite: the driver or msghub killed with SIGKILL at a point of the
mixed load (msghub restarts the driver; the test restarts msghub). Figures
of each row go to the test output."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from faults_support import EARLY, LATE, MORE, Gateway  # noqa: E402


class DriverAndHubKilled(Gateway):
    def test_driver_killed_early(self):
        self.row("drv1", self.kill_driver, EARLY)

    def test_driver_killed_late(self):
        for at in (LATE,) + MORE:
            with self.subTest(at=at):
                self.row(f"drv{at}", self.kill_driver, at)

    def test_hub_killed(self):
        for at in (EARLY, LATE) + MORE:
            with self.subTest(at=at):
                self.row(f"hub{at}", self.kill_hub, at)


if __name__ == "__main__":
    unittest.main()
