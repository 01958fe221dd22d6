"""Every injectable fault, seen from the terminal side of the pty."""

import re
import unittest

from modemsim_support import AtPort, Simulator, submit_pdu

OK = b"\r\nOK\r\n"
ERROR = b"\r\nERROR\r\n"
CSQ = b"\r\n+CSQ: 21,99\r\n" + OK
PROMPT = b"\r\n> "
SENT = re.compile(rb"\r\n\+CMGS: \d+\r\n\r\nOK\r\n")
HEXPDU, N = submit_pdu("12345", "0123456789")
CMGS = b"AT+CMGS=%d\r" % N
BODY = HEXPDU + b"\x1a"


def deliver(text):
    return lambda client: client.deliver("12345", text, scts="15/12/31,23:59:58+00")


def clear(client):
    client.clear_faults()


# (name, fault(kind, count, prefix, params), steps, submitted results)
# A step is (bytes written, answer expected: bytes or regex), or an action
# on the control client, or ("urc-before", bytes written, answer) for a
# slow answer that an unsolicited line overtakes.
FAULTS = [
    ("ERROR twice", ("error", 2, None, {}),
     [(b"AT+CSQ\r", ERROR), (b"AT\r", ERROR), (b"AT+CSQ\r", CSQ)], []),
    ("busy twice, only AT+CPMS", ("cme", 2, "AT+CPMS", {"code": 515}),
     [(b"AT+CSQ\r", CSQ), (b"AT+CPMS?\r", b"\r\n+CME ERROR: 515\r\n"),
      (b"AT+CPMS?\r", b"\r\n+CME ERROR: 515\r\n"),
      (b"AT+CPMS?\r", b'\r\n+CPMS: "SM",0,30,"SM",0,30,"SM",0,30\r\n' + OK)], []),
    ("busy instead of the prompt", ("cme", 1, "AT+CMGS", {"code": 515, "stage": "command"}),
     [(CMGS, b"\r\n+CME ERROR: 515\r\n"), (CMGS, PROMPT), (BODY, SENT)], ["ok"]),
    ("ERROR after the message", ("error", 1, "AT+CMGS", {}),
     [(CMGS, PROMPT), (BODY, ERROR), (CMGS, PROMPT), (BODY, SENT)], ["fault:error", "ok"]),
] + [
    ("congestion %d" % code, ("cms", 2, "AT+CMGS", {"code": code}),
     [(CMGS, PROMPT), (BODY, b"\r\n+CMS ERROR: %d\r\n" % code),
      (CMGS, PROMPT), (BODY, b"\r\n+CMS ERROR: %d\r\n" % code),
      (CMGS, PROMPT), (BODY, SENT)], ["fault:cms", "fault:cms", "ok"])
    for code in (42, 512, 513)
] + [
    # A silent command leaves no trace: the next command's answer comes alone.
    ("silence once", ("silence", 1, None, {}),
     [(b"AT+CSQ\rAT\r", OK), (b"AT+CSQ\r", CSQ)], []),
    ("silence until cleared, only AT+CMGS", ("silence", None, "AT+CMGS", {}),
     [(CMGS + b"AT\r", OK), (CMGS + b"AT\r", OK), (b"AT+CSQ\r", CSQ), clear,
      (CMGS, PROMPT), (BODY, SENT)], ["ok"]),
    ("silence after the message", ("silence", 1, "AT+CMGS", {"stage": "submit"}),
     [(CMGS, PROMPT), (BODY + b"AT\r", OK)], ["fault:silence"]),
    # Without the prompt the driver gives up with ESC; nothing is sent.
    ("no prompt", ("no_prompt", 1, None, {}),
     [(CMGS + b"\x1bAT\r", OK), (CMGS, PROMPT), (BODY, SENT)], ["ok"]),
    ("lost detailed header", ("lose_csdh", 1, None, {}),
     [(b"AT+CMGF=1\r", OK), (b"AT+CSDH=1\r", OK), (b"AT+CSDH?\r", b"\r\n+CSDH: 0\r\n" + OK),
      deliver("short"), (None, b'\r\n+CMT: "12345",,"15/12/31,23:59:58+00"\r\nshort\r\n'),
      (b"AT+CNMA\r", OK), (b"AT+CSDH=1\r", OK), (b"AT+CSDH?\r", b"\r\n+CSDH: 1\r\n" + OK)], []),
    # 1000 modem seconds at time scale 1000: one real second.
    ("slow answer", ("slow", 1, "AT+CSQ", {"delay": 1000}),
     [("urc-before", b"AT+CSQ\r", CSQ), (b"AT+CSQ\r", CSQ)], []),
    # The network's answer late, the prompt at once: a report sent meanwhile
    # comes ahead of the result only.
    ("slow result after the message", ("slow", 1, "AT+CMGS", {"delay": 1000, "stage": "submit"}),
     [(CMGS, PROMPT), ("urc-before", BODY, None)], ["ok"]),
    ("split answer", ("split", 1, None, {"chunk": 3, "gap": 0.01}),
     [(b"AT+CSQ\r", CSQ), (b"AT+CSQ\r", CSQ)], []),
]


def lost_setting_behind_the_back(client):
    client.set_settings(csdh=0)


class Faults(unittest.TestCase):
    def run_steps(self, sim, port, steps):
        for step in steps:
            if callable(step):
                step(sim.client)
                continue
            if step[0] == "urc-before":
                _, data, answer = step
                port.write(data)
                sim.client.unsolicited("+WIND: 7")
                got = port.read_until(rb"OK\r\n")
                if answer is None:  # a message's result
                    self.assertRegex(got, rb"^\r\n\+WIND: 7\r\n" + SENT.pattern)
                else:
                    self.assertEqual(got, b"\r\n+WIND: 7\r\n" + answer)
                continue
            data, answer = step
            if data is not None:
                port.write(data)
            if answer is SENT:
                self.assertRegex(port.read_final(), SENT)
            elif data is None:
                self.assertEqual(port.read_until(re.escape(answer)), answer)
            else:
                self.assertEqual(port.read_final(), answer)

    def test_fault_table(self):
        for name, (kind, count, prefix, params), steps, results in FAULTS:
            with self.subTest(name), Simulator(time_scale=1000, args=["--ack-timeout", "0"]) as sim:
                port = AtPort(sim.slave_path)
                try:
                    port.init(pdu_mode=True)
                    mark = len(sim.client.transcript())
                    sim.client.fault(kind, count=count, prefix=prefix, **params)
                    self.run_steps(sim, port, steps)
                    got = [r["result"] for r in sim.client.submitted(include_refused=True)]
                    self.assertEqual(got, results)
                    if kind == "split":
                        outs = [e["data"].encode("latin-1") for e in sim.client.transcript(mark)
                                if e["dir"] == "out"]
                        self.assertEqual(b"".join(outs), CSQ + CSQ)
                        first = outs[:-1]          # the second answer is whole again
                        self.assertTrue(all(len(o) <= 3 for o in first), outs)
                        self.assertEqual(outs[-1], CSQ)
                    if count is not None:
                        self.assertEqual(sim.client.faults(), [], "fault used up")
                finally:
                    port.close()

    def test_settings_lost_behind_the_back(self):
        with Simulator(time_scale=1000) as sim:
            port = AtPort(sim.slave_path)
            self.addCleanup(port.close)
            port.init(pdu_mode=False)
            lost_setting_behind_the_back(sim.client)
            self.assertEqual(port.cmd("AT+CSDH?"), b"\r\n+CSDH: 0\r\n" + OK)

    def test_unknown_fault_is_refused(self):
        with Simulator(time_scale=1000) as sim:
            with self.assertRaisesRegex(Exception, "unknown fault"):
                sim.client.fault("gremlins")


if __name__ == "__main__":
    unittest.main()
