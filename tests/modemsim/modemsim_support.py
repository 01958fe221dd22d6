"""Helpers for the modem simulator tests: start a simulator, talk AT on its pty."""

import os
import re
import select
import sys
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "modemsim"))

import client  # noqa: E402
import pdu     # noqa: E402

Simulator = client.Simulator

FINAL = re.compile(rb"\r\n(OK|ERROR|\+CM[ES] ERROR: [^\r\n]*)\r\n|\r\n> ")


class AtPort:
    """The terminal side of the simulator's pty, as a driver sees it."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.buf = b""

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def write(self, data):
        os.write(self.fd, data)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no answer from the simulator; got so far %r" % self.buf)
        r, _, _ = select.select([self.fd], [], [], left)
        if r:
            self.buf += os.read(self.fd, 4096)

    def read_until(self, pattern, timeout=5.0):
        """Bytes up to and including the first match of pattern (bytes regex)."""
        rx = re.compile(pattern) if isinstance(pattern, bytes) else pattern
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.buf)
            if m:
                out, self.buf = self.buf[:m.end()], self.buf[m.end():]
                return out
            self._fill(deadline)

    def read_final(self, timeout=5.0):
        """One answer, up to its final result code or the "> " prompt."""
        return self.read_until(FINAL, timeout)

    def cmd(self, line, timeout=5.0):
        self.write(line.encode("latin-1") + b"\r" if isinstance(line, str) else line + b"\r")
        return self.read_final(timeout)

    def init(self, pdu_mode=True):
        """The driver's initialisation, echo off; returns the answers."""
        answers = [self.cmd("ATE0")]
        for c in ("AT+CMEE=1", "AT+CMGF=%d" % (0 if pdu_mode else 1), "AT+CSDH=1",
                  "AT+CSMS=1", "AT+CNMI=2,2,0,0,0"):
            answers.append(self.cmd(c))
        return answers


def submit_pdu(number, text, **kw):
    """An SMS-SUBMIT as the driver builds it: no SCA, hex, and its length."""
    raw = pdu.encode_submit(number, text=text, **kw)
    return raw.hex().upper().encode(), len(raw) - 1
