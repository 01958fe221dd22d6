"""Hostile input against the running system: msghub with the real mdmlink,
inboxkeeper and postrelay, the simulated modem, in the sandbox under
compressed time. Each channel gets a bounded burst of generated and mutated
input from a seeded random.Random (the seed is printed; GW_HOSTILE_SEED
replays it), then known-good requests that must get their normal answers,
then every program must still run and no sanitizer may have reported.

GW_HOSTILE_SECONDS sets the real seconds of each burst (default 4)."""
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import request_text  # noqa: E402
from gwbench import BenchError, wait_until  # noqa: E402
from faults_support import WholeSystem, db_copy  # noqa: E402

SECONDS = float(os.environ.get("GW_HOSTILE_SECONDS", "4"))
SEEDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "seeds")
# Sanitizer reports go to files of their own as well, so that a program
# whose output is thrown away (postrelay as msghub starts it) is seen too.
SANITIZER_LOG = "/var/log/sanitizer"
SANITIZER_ENV = {"ASAN_OPTIONS": f"verify_asan_link_order=0:detect_leaks=0:log_path={SANITIZER_LOG}",
                 "UBSAN_OPTIONS": f"print_stacktrace=1:log_path={SANITIZER_LOG}"}
REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer")
BIG_NUMBERS = [b"-1", b"0", b"2147483647", b"2147483648", b"-2147483649", b"4294967296", b"99999999999999999999"]
DELIMS = [b")|(", b"^|^", b"]|[", b"\0", b"\r\n", b" "]


def seeds(target):
    """The fuzz seeds of a target, split into their parts (0xFF between)."""
    out = []
    folder = os.path.join(SEEDS, target)
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out += [p for p in f.read().split(b"\xff") if p]
    return out


def mutate(rng, data, limit=65000):
    """One to three of: truncation, byte flips, a huge field, NULs,
    delimiters sprinkled in, a slice repeated or removed, a number
    replaced by an extreme one."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(8)
        at = rng.randint(0, len(data))
        if op == 0:
            del data[at:]
        elif op == 1 and data:
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        elif op == 2:
            data[at:at] = bytes([rng.choice(b"A9^|(\xff ")]) * rng.choice([100, 600, 5000, 40000])
        elif op == 3:
            data[at:at] = b"\0" * rng.randint(1, 8)
        elif op == 4:
            for _ in range(rng.randint(1, 5)):
                p = rng.randint(0, len(data))
                data[p:p] = rng.choice(DELIMS[:3])
        elif op == 5 and data:
            end = rng.randint(at, len(data))
            data[at:at] = data[at:end] * rng.randint(2, 20)
        elif op == 6:
            del data[at:rng.randint(at, len(data))]
        else:
            digits = [i for i, c in enumerate(data) if chr(c).isdigit()]
            if digits:
                p = rng.choice(digits)
                e = p
                while e < len(data) and chr(data[e]).isdigit():
                    e += 1
                data[p:e] = rng.choice(BIG_NUMBERS)
    return bytes(data[:limit])


class HostileCase(WholeSystem):
    """One whole system per class; a test class's test runs one burst."""

    log_level = 2

    @classmethod
    def new_appliance(cls):
        cls.seed = int(os.environ.get("GW_HOSTILE_SEED") or random.SystemRandom().randrange(1 << 32))
        cls.rng = random.Random(cls.seed)
        print(f"\n{cls.__name__}: seed {cls.seed} (GW_HOSTILE_SEED={cls.seed} replays it), "
              f"burst {SECONDS:g}s", file=sys.stderr)
        return super().new_appliance()

    @classmethod
    def settings(cls):
        return {**cls.extra_config(cls.rng),
                "trigger_broadcast": "", "trigger_ctrl": "", "preconf_sms": "", "authenticate_list": ""}

    @classmethod
    def start_system(cls):
        cls.known = 0
        super().start_system()

    @classmethod
    def extra_config(cls, rng):
        """Settings files a channel chooses (from the run's seed)."""
        return {}

    @classmethod
    def start_program(cls, start):
        """start(app) with the sanitizer settings in the program's
        environment (msghub's driver and postrelay inherit them)."""
        app = cls.app
        original = app.spawn

        def spawn(argv, name=None, env=None):
            return original(argv, name=name, env={**SANITIZER_ENV, **(env or {})})
        app.spawn = spawn
        try:
            return start(app)
        finally:
            del app.spawn

    # the burst -----------------------------------------------------------
    def burst(self, step):
        """Calls step(rng) until the burst's time is up; returns the counts
        step reported (a dict of name -> number)."""
        counts = {}
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            for key, n in step(self.rng).items():
                counts[key] = counts.get(key, 0) + n
            if not self.hub.running():
                raise AssertionError(f"msghub ended during the burst (seed {self.seed}):\n" + self.hub.stderr()[-3000:])
        print(f"{type(self).__name__}: seed {self.seed}, sent " +
              ", ".join(f"{k} {v}" for k, v in sorted(counts.items())), file=sys.stderr)
        type(self).burst_end = time.monotonic()
        type(self).laps = []
        return counts

    def lap(self, what):
        self.laps.append(f"{what} {time.monotonic() - self.burst_end:.1f}s")

    # known-good requests ---------------------------------------------------
    def known_gui(self):
        app = self.app
        type(self).known += 1
        before = app.gui_request("get-sms total-entries phone_book^|^", timeout=30)
        self.assertTrue(before.isdigit(), before)
        reply = app.gui_request(f"add-sms phone_book Known{self.known}x{self.seed}^|^5550{self.known:03d}^|^^|^", timeout=30)
        self.assertEqual(reply, "SUCCESS")
        self.assertEqual(app.gui_request("get-sms total-entries phone_book^|^", timeout=30), str(int(before) + 1))
        self.lap("GUI")

    def known_send(self):
        """Two requests back to back: the second waits for the first's job,
        so it is answered "OK"; both reach the network."""
        app = self.app
        type(self).known += 1
        mark = len(app.modem.submitted())
        wanted, replies = [], []
        for i in range(2):
            text = f"known good {self.known}.{i}"
            number = f"+49160{self.known:03d}{i}"
            path = f"/tmp/known{self.known}x{i}-0-0-2"
            app.write(path, request_text(text, [number]))
            replies.append(app.gui_request("send-sms " + path, timeout=30))
            if replies[-1] in ("OK", ""):
                wanted.append((number, text))
        self.assertIn("OK", replies)
        self.assertEqual(len(wanted), 2, replies)

        def reached():
            got = {(m["number"], m["text"]) for m in app.modem.submitted()[mark:]}
            return set(wanted) <= got
        wait_until(reached, "the known-good requests at the network", 120)
        self.lap("sent")

    def known_delivery(self):
        app = self.app
        type(self).known += 1
        text = f"known delivery {self.known} {self.seed}"
        app.modem.deliver(sender="+4917000001", text=text, scts="26/12/21,04:00:%02d+04" % (self.known % 60))

        def in_inbox():
            db = db_copy(app, "/var/Inbox/Inbox.db", "inbox-known.db")
            if db is None:
                return False
            try:
                return text in [r[0] for r in db.execute("select sms_txt from inbox")]
            finally:
                db.close()
        # A report the driver could not hand over comes back with the
        # storage sweep (1200 program seconds, a minute at x20).
        wait_until(in_inbox, f"{text!r} in the inbox", 120)
        self.lap("in the inbox")
        # and, with non-polling on, at the customer's server
        wait_until(lambda: text.replace(" ", "%20") in "".join(e.get("body", "") for e in self.web.entries()),
                   f"{text!r} at the customer's server", 90)
        self.lap("at the customer")

    # the checks -----------------------------------------------------------
    def check_programs(self, relay_may_stop=False):
        app = self.app
        print(f"{type(self).__name__}: known-good answers after the burst: {', '.join(self.laps)}; "
              f"{len(app.modem.submitted())} messages at the network in all", file=sys.stderr)
        self.assertTrue(self.hub.running(), "msghub ended:\n" + self.hub.stderr()[-3000:])
        self.assertTrue(self.inbox.running(), "inboxkeeper ended:\n" + self.inbox.stderr()[-3000:])
        # msghub starts the driver again itself when it ends.
        wait_until(lambda: app.pids("mdmlink"), "a running driver", 60)
        if not relay_may_stop:
            self.assertTrue(app.pids("postrelay"), "postrelay ended")
        logdir = os.path.join(app.state, "var", "log")
        for name in sorted(os.listdir(logdir)):
            if not (name.endswith(".err") or name.startswith("sanitizer")):
                continue
            text = app.read_log(name)
            for report in REPORTS:
                at = text.find(report)
                self.assertEqual(at, -1, f"sanitizer report in {name} (seed {self.seed}):\n{text[max(0, at - 200):at + 4000]}")
        for inside in ("/var/Inbox/Inbox.db", "/var/Jobs/PendingJobs.db"):
            db = db_copy(app, inside, "check.db")
            if db is not None:
                try:
                    self.assertEqual(db.execute("pragma integrity_check").fetchall(), [("ok",)], inside)
                finally:
                    db.close()


__all__ = ["HostileCase", "mutate", "seeds", "request_text", "BenchError", "wait_until", "SECONDS"]
