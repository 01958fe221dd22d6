"""The examples of the integrator documentation (docs/*.md) run against the
real programs, so the documents and the code cannot drift apart; plus a
cheap check that every settings key and file the code names is documented.

Examples are fenced blocks whose info string starts with "gw-example"; their
step language is described in docs/README.md. All examples run in document
order in one appliance: msghub (with a stand-in for its modem driver),
inboxkeeper, postrelay and the customer's HTTP and TCP servers."""
import glob
import os
import re
import socket
import struct
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DOCS = os.path.join(ROOT, "docs")
sys.path.insert(0, HERE)
from msghub_support import start_hub  # noqa: E402
from postrelay_support import HTTP_PORT, TCP_PORT, Appliance, BenchError, http_customer, tcp_customer, wait_until  # noqa: E402,F401
from gwbench import FakeDriver  # noqa: E402
from inbox_peers import start_inbox  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402

# Pages in the order their examples run: each page's examples build on the
# state the earlier ones left.
PAGES = ["settings.md", "gui-commands.md", "send-api.md", "receive-api.md", "push.md"]
# The settings examples installed before the programs start.
API_STAT_IDS = range(1, 41)


# ---- the examples -------------------------------------------------------------

class Example:
    def __init__(self, page, line, kind, attrs, body):
        self.page, self.line, self.kind, self.attrs, self.body = page, line, kind, attrs, body
        self.name = attrs.get("name", f"{page}:{line}")

    def where(self):
        return f"docs/{self.page}:{self.line} ({self.name})"


def read_examples(page):
    path = os.path.join(DOCS, page)
    out = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```gw-example\s+(\S+)(.*)$", lines[i])
        if not m:
            i += 1
            continue
        start = i + 1
        attrs = dict(re.findall(r"(\S+?)=(\S+)", m.group(2)))
        body = []
        i += 1
        while i < len(lines) and lines[i] != "```":
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise AssertionError(f"docs/{page}:{start}: example block not closed")
        out.append(Example(page, start, m.group(1), attrs, body))
        i += 1
    return out


def unescape(text):
    """The examples' escapes: \\n \\r \\t \\0 \\\\ and \\xHH."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n in "nrt0\\":
                out.append({"n": "\n", "r": "\r", "t": "\t", "0": "\0", "\\": "\\"}[n])
                i += 2
                continue
            if n == "x":
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 4
                continue
        out.append(c)
        i += 1
    return "".join(out)


def pattern(expected):
    """A regular expression for an expected text: "{{name}}" matches any
    text (non-greedy), everything else itself."""
    parts = re.split(r"\{\{[^}]*\}\}", expected)
    return re.compile("".join(re.escape(p) + ("(?s:.*?)" if k < len(parts) - 1 else "")
                              for k, p in enumerate(parts)) + r"\Z", re.S)


def steps(example):
    """(verb, argument, text) per step; multi-line texts ("<<" ... "<<")
    joined with the block's line end (CR LF unless eol=lf), a last line
    ending in \\c has none."""
    eol = "\n" if example.attrs.get("eol", "crlf") == "lf" else "\r\n"
    body, out, i = example.body, [], 0
    while i < len(body):
        line = body[i]
        i += 1
        if not line.strip() or line.startswith("#"):
            continue
        text = None
        if line.endswith("<<"):
            line = line[:-2].rstrip()
            chunk = []
            while i < len(body) and body[i] != "<<":
                chunk.append(body[i])
                i += 1
            if i == len(body):
                raise AssertionError(f"{example.where()}: multi-line text not closed")
            i += 1
            joined = ""
            for piece in chunk:
                joined += piece[:-2] if piece.endswith("\\c") else piece + eol
            text = unescape(joined)
        m = re.match(r"^(\S+?)(?:\s+(.*?))?(?:(?::\s|:$)(.*))?$", line) if not line.startswith((">", "<")) else None
        if line.startswith("recv> "):
            out.append(("recv>", None, unescape(line[6:])))
        elif line.startswith(">"):
            out.append((">", None, unescape(line[2:]) if text is None else text))
        elif line.startswith("<"):
            out.append(("<", None, unescape(line[2:]) if text is None else text))
        elif m:
            verb, arg, rest = m.group(1), m.group(2), m.group(3)
            out.append((verb, arg, text if text is not None else (unescape(rest) if rest is not None else None)))
        else:
            raise AssertionError(f"{example.where()}: cannot read step {line!r}")
    return out


def read_page(page):
    with open(os.path.join(DOCS, page), encoding="utf-8") as f:
        return f.read()


def settings_lines(example):
    return [line for line in example.body if line.strip()]


# ---- the cheap check: every settings name is documented -----------------------

def code_files():
    for top in ("common", "msghub", "mdmlink", "inboxkeeper", "postrelay", "apigate"):
        for path in glob.glob(os.path.join(ROOT, top, "**", "*.[ch]*"), recursive=True):
            yield path


def settings_names_in_code():
    """Keys (from Setting{...} and the TARGET_/MODEM_ key constants) and the
    /var/config file paths the code names."""
    keys, files = set(), set()
    for path in code_files():
        with open(path, encoding="latin-1") as f:
            text = f.read()
        for m in re.finditer(r'Setting\s*\w*\s*\{\s*[^,]+,\s*"([^"]+)"', text):
            keys.add(m.group(1))
        for m in re.finditer(r'\b(?:TARGET|MODEM)_\w+\s*=\s*"([^"]+)"', text):
            keys.add(m.group(1))
        for m in re.finditer(r'"(/var/config/[^"%\s]+)"', text):
            files.add(m.group(1))
        for m in re.finditer(r'"((?:int-dialing|max-digits)=)"', text):
            keys.add(m.group(1).rstrip("="))
    return keys, files


HOST_INSTALL_KEYS = {"driver-program", "postrelay-program", "device", "modem-profile", "init-replace", "pin"}
HOST_INSTALL_FILES = {"/var/config/mdm0_sim_pin"}


class SettingsNamed(unittest.TestCase):
    def test_every_key_and_file_in_code_is_in_settings_md(self):
        text = read_page("settings.md")
        keys, files = settings_names_in_code()
        self.assertGreater(len(keys), 20)
        self.assertGreater(len(files), 10)
        for key in sorted(keys | HOST_INSTALL_KEYS):
            with self.subTest(key=key):
                self.assertTrue(f"`{key}`" in text or f"`{key}=" in text, f"settings key {key!r} is not in docs/settings.md")
        for name in sorted(files | HOST_INSTALL_FILES):
            with self.subTest(file=name):
                self.assertTrue(name in text, f"settings file {name!r} is not in docs/settings.md")

    def test_settings_examples_use_documented_keys_the_code_reads(self):
        text = read_page("settings.md")
        keys, _ = settings_names_in_code()
        examples = [e for page in PAGES for e in read_examples(page) if e.kind == "settings"]
        self.assertGreater(len(examples), 5)
        for e in examples:
            with self.subTest(example=e.where()):
                self.assertIn("file", e.attrs)
                if e.attrs.get("scanned") == "yes":  # read line by line for a text, not key=value
                    continue
                for line in settings_lines(e):
                    self.assertRegex(line, r"^[^=\s]+=", f"{e.where()}: not a key=value line")
                    key = line.split("=", 1)[0]
                    if key.startswith("initstring"):
                        continue
                    self.assertTrue(f"`{key}`" in text or f"`{key}=" in text, f"{e.where()}: {key} is not documented")
                    self.assertIn(key, keys | HOST_INSTALL_KEYS, f"{e.where()}: no program reads {key}")

    def test_every_page_of_the_index_exists(self):
        index = read_page("README.md")
        for page in PAGES:
            self.assertIn(f"({page})", index)
            self.assertTrue(read_examples(page), f"docs/{page} has no examples")


# ---- the examples against the programs ------------------------------------------

class DocExamples(WholeSystemCase):
    @classmethod
    def new_appliance(cls):
        cls.examples = [e for page in PAGES for e in read_examples(page)]
        config = {}
        for e in cls.examples:
            if e.kind == "settings" and e.attrs.get("installed") == "yes":
                config[os.path.basename(e.attrs["file"])] = "".join(line + "\n" for line in settings_lines(e))
        for name in ("trigger_broadcast", "trigger_ctrl", "preconf_sms", "authenticate_list"):
            config.setdefault(name, "")
        # The send API front end's status file: a header, then one zeroed
        # record per message id from 1.
        config["api_stat.st"] = b"\0" * 4 + b"".join(struct.pack("=i", i) + b"\0" * 68 for i in API_STAT_IDS)
        return Appliance(modem=False, config=config)

    @classmethod
    def start_system(cls):
        app = cls.app
        cls.web = cls.close_later(http_customer(app))
        cls.tcp = cls.close_later(tcp_customer(app))
        cls.inbox = start_inbox(app)
        cls.hub = cls.start_hub()
        cls.driver = cls.close_later(FakeDriver(app))
        cls.recv_sock = cls.close_later(app.unix_dgram("/var/run/SQL_RECVAPI_TEMP"))
        cls.hub_sock = cls.close_later(app.unix_dgram())

    @classmethod
    def start_hub(cls):
        app = cls.app
        hub = start_hub(app)
        # Its driver has no modem here and is not restarted; the test
        # plays the driver.
        for pid in app.pids("mdmlink"):
            app.agent("signal", pid=pid, sig=9)
        wait_until(lambda: not app.pids("mdmlink"), "the driver to be gone", 30)
        return hub

    # -- the steps ------------------------------------------------------------
    def check(self, example, what, got, expected):
        if not pattern(expected).match(got):
            self.fail(f"{example.where()}: {what}\n  expected: {expected!r}\n  got:      {got!r}")

    def run_example(self, e):
        app = self.app
        log_mark = len(app.syslog())
        pending = None  # the request whose reply comes next
        for verb, arg, text in steps(e):
            if verb == ">":
                pending = app.gui_request(text)
            elif verb == "<":
                if pending is None:
                    self.fail(f"{e.where()}: a reply without a request")
                self.check(e, "the reply", pending, text)
                pending = None
            elif verb == "write":
                app.write(arg, text)
            elif verb == "then":
                def holds(arg=arg, text=text):
                    return pattern(text).match(app.read(arg, ""))
                try:
                    wait_until(holds, f"{arg} to hold the text", 10)
                except BenchError:
                    self.check(e, f"the file {arg}", app.read(arg, "<missing>"), text)
            elif verb == "status":
                self.check_api_status(e, int(arg), text.strip())
            elif verb == "driver":
                if arg == "idle":
                    self.driver_idle()
                elif arg == "gets":
                    self.check(e, "the job line at the driver", self.driver.next_job(), text)
                else:
                    self.fail(f"{e.where()}: unknown driver step {arg!r}")
            elif verb == "sms-in":
                self.sms_in(e, arg, text)
            elif verb == "recv>":
                self.recv_request(text)
            elif verb == "recv<":
                self.recv_answer(e, int(arg), text)
            elif verb == "delivery":
                self.start_delivery(arg)
            elif verb == "server":
                (self.web if arg == "http" else self.tcp).set_mode(text.strip())
            elif verb == "http-request":
                self.check_http_request(e, text)
            elif verb == "tcp-request":
                self.check_tcp_request(e, text)
            elif verb == "log":
                def logged(text=text):
                    return any(text in entry["text"] for entry in app.syslog()[log_mark:])
                try:
                    wait_until(logged, f"the log entry {text!r}", 60)
                except BenchError:
                    self.fail(f"{e.where()}: no log entry {text!r}")
            elif verb == "kept":
                self.check_kept(e, int(arg))
            else:
                self.fail(f"{e.where()}: unknown step {verb!r}")
        if pending is not None:
            self.fail(f"{e.where()}: a request without its reply")

    def check_api_status(self, e, message_id, expected):
        data = app_read_bytes(self.app, "/var/config/api_stat.st")
        first = struct.unpack("=i", data[4:8])[0]
        offset = 4 + (message_id - first) * 72
        word = struct.unpack("=H", data[offset + 4:offset + 6])[0]
        self.check(e, f"the API status of message {message_id}", str(word >> 6), expected)

    def driver_idle(self):
        """The driver asks for its next job until none waits."""
        for _ in range(50):
            self.driver.report("P_JB")
            try:
                self.driver.next_job(timeout=1.5)
            except BenchError:
                return
        self.fail("the job store never ran empty")

    def sms_in(self, e, arg, text):
        sender, date, clock, enc = arg.split()
        record = "SMSG0^|^%s^|^%s^|^%s^|^%s^|^%s^|^" % (sender, date, clock, text, enc.split("=", 1)[1])
        body = record.encode("latin-1") + b"\0"
        target = self.app.path("/var/run/INBOXSQL_SMS")
        before = self.inbox_count()
        self.hub_sock.sendto(struct.pack("=ii", 1, len(body)), target)
        self.hub_sock.sendto(body, target)
        try:
            wait_until(lambda: self.inbox_count() > before, "the message in the inbox", 30)
        except BenchError:
            self.fail(f"{e.where()}: the message did not reach the inbox")

    def inbox_count(self):
        """Messages of modem 1 in the inbox, from the count file the GUI reads
        (the driver of the first modem reports "SMSG0")."""
        data = (self.app.read("/var/run/inbox_count") or "").encode("latin-1")
        return struct.unpack("=i", data[:4])[0] if len(data) >= 4 else 0

    def recv_request(self, text):
        self.recv_sock.settimeout(30)
        self.recv_answers = []
        self.recv_sock.sendto(text.encode("latin-1"), self.app.path("/var/run/SQL_RECVAPI"))

    def recv_answer(self, e, status, text):
        self.recv_sock.settimeout(30)
        try:
            header = self.recv_sock.recv(16)
            body = self.recv_sock.recv(70000)
        except socket.timeout:
            self.fail(f"{e.where()}: no answer from the receive API")
        got_status, length = struct.unpack("=ii", header)
        self.check(e, "the answer's status", str(got_status), str(status))
        expected_length = len(body) - (1 if body.endswith(b"\0") else 0)
        self.assertEqual(length, expected_length, f"{e.where()}: the length word")
        self.check(e, "the answer's text", body.decode("latin-1"), text)

    def start_delivery(self, arg):
        """postrelay (re)started on the settings the example wrote;
        inboxkeeper's delivery switched on."""
        app = self.app
        if app.pids("postrelay"):
            app.killall("postrelay")
            wait_until(lambda: not app.pids("postrelay"), "postrelay to end", 30)
        app.spawn(["/bin/postrelay"], name="postrelay")
        wait_until(lambda: os.path.exists(app.path("/var/run/UNIXSOCKETHTTP")) and app.pids("postrelay"),
                   "postrelay's socket", 30)
        self.hub_sock.sendto(struct.pack("=ii", 4, 1), app.path("/var/run/INBOXSQL_SMS"))
        self.web_seen = len(self.web.entries())
        self.tcp_seen = len(self.tcp.entries())

    def next_post(self, customer, seen_attr, e):
        seen = getattr(self, seen_attr)
        try:
            wait_until(lambda: len(customer.entries()) > seen, "a post at the customer's server", 90)
        except BenchError:
            self.fail(f"{e.where()}: nothing reached the customer's server")
        entry = customer.entries()[seen]
        setattr(self, seen_attr, seen + 1)
        return entry

    def check_http_request(self, e, text):
        got = self.next_post(self.web, "web_seen", e)
        raw = got["rawHeaders"]
        head = f"{got['method']} {got['url']} HTTP/{got['httpVersion']}\r\n" + "".join(
            f"{raw[k]}: {raw[k + 1]}\r\n" for k in range(0, len(raw), 2)) + "\r\n"
        body = got["body"]
        # The document readable: the form value after "XMLDATA=" decoded.
        self.assertTrue(body.endswith("\r\n"), f"{e.where()}: the body does not end in CR LF")
        body = body[:-2]
        at = body.find("XMLDATA=")
        self.assertGreaterEqual(at, 0, f"{e.where()}: no XMLDATA= in the body")
        prefix, value = body[:at + 8], body[at + 8:]
        decoded = urllib.parse.unquote(value, encoding="latin-1")
        self.assertEqual(form_encode(decoded), value, f"{e.where()}: the value is not encoded as stated")
        self.check(e, "the HTTP request", head + prefix + decoded, text)

    def check_tcp_request(self, e, text):
        got = self.next_post(self.tcp, "tcp_seen", e)
        self.check(e, "the TCP request", got["raw"], text)

    def check_kept(self, e, count):
        import sqlite3
        import shutil
        path = self.app.path("/var/Inbox/Undelivered.db")
        copy = os.path.join(self.app.state, "undelivered-copy.db")

        def rows():
            shutil.copyfile(path, copy)
            db = sqlite3.connect(copy)
            try:
                return db.execute("select count(*) from undelivered").fetchone()[0]
            except sqlite3.DatabaseError:
                return None
            finally:
                db.close()
        try:
            wait_until(lambda: rows() == count, f"{count} entries kept", 30)
        except BenchError:
            self.fail(f"{e.where()}: {rows()} entries kept, not {count}")

    def test_examples_in_document_order(self):
        ran = 0
        for e in self.examples:
            if e.kind == "settings":
                continue
            with self.subTest(example=e.where()):
                self.run_example(e)
                ran += 1
        self.assertGreater(ran, 10)


def app_read_bytes(app, inside):
    with open(app.path(inside), "rb") as f:
        return f.read()


def form_encode(text):
    """The encoding of the form value: white space and the 25 reserved
    characters as %XX, everything else as it is."""
    keep = '"$&+,/:;=?@ <>#%{}|[]\\^~`'
    return "".join("%%%02X" % ord(c) if (c in keep or c in "\t\n\v\f\r") else c for c in text)


if __name__ == "__main__":
    unittest.main()
