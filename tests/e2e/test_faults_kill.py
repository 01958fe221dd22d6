"""Fault suite: one program at a time killed with SIGKILL at a point of the
mixed load, restarted as the platform would (msghub restarts the driver;
the test restarts the others). Figures of each row go to the test output.
Rows are tests of their own, so a row that shows a loss not mended yet is
marked as an expected failure with its reason."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from faults_support import LONG, Gateway  # noqa: E402

# Steps of the load the fault comes before: early (a message arrives
# while the program is away) and later, mid-load.
EARLY, LATE = 1, 5
MORE = (3, 7) if LONG else ()


class DriverAndHubKilled(Gateway):
    @unittest.expectedFailure  # received while no driver reads the modem: never reaches the inbox (see report)
    def test_driver_killed_early(self):
        self.row("drv1", self.kill_driver, EARLY)

    def test_driver_killed_late(self):
        for at in (LATE,) + MORE:
            with self.subTest(at=at):
                self.row(f"drv{at}", self.kill_driver, at)

    def test_hub_killed_early(self):
        self.row("hub1", self.kill_hub, EARLY)

    @unittest.expectedFailure  # a message received just before msghub dies never reaches the inbox (see report)
    def test_hub_killed_late(self):
        self.row("hub5", self.kill_hub, LATE)


class InboxAndRelayKilled(Gateway):
    def test_inbox_killed(self):
        for at in (EARLY, LATE) + MORE:
            with self.subTest(at=at):
                self.row(f"inb{at}", self.kill_inbox, at)

    def test_relay_killed(self):
        for at in (EARLY, LATE) + MORE:
            with self.subTest(at=at):
                self.row(f"rel{at}", self.kill_relay, at)


if __name__ == "__main__":
    unittest.main()
