"""Fault suite: inboxkeeper or postrelay killed with SIGKILL at a point of
the mixed load and started again by the test, as the platform would.
Figures of each row go to the test output."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from faults_support import EARLY, LATE, MORE, Gateway  # noqa: E402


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
