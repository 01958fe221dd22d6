"""The delivery client's whole-program tests: postrelay in the sandbox, the
customer's HTTP server (Node's http module) and raw TCP listener in the
sandbox's network namespace, and the test in inboxkeeper's place on
/var/run/TEMP_UNIXSOCKETHTTP."""
import json
import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools", "harness")
sys.path.insert(0, TOOLS)
from gwbench import Appliance, BenchError, wait_until  # noqa: E402,F401

HTTP_PORT = 8080
TCP_PORT = 9090
BODY_FILE = "/var/run/inbox_sms_post_1"
XML = ('XMLDATA=<?xml version="1.0" encoding="ISO-8859-1"?>\r\n<Response>\r\n<MessageNotification>\r\n'
       '<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+4915112345</SenderNumber>\r\n<Date>26/12/21</Date>\r\n'
       '<Time>01:02:03</Time>\r\n<Message>a&lt;b &amp; c</Message>\r\n</MessageNotification>\r\n</Response>')

# The reserved characters the client percent-encodes after "XMLDATA=".
RESERVED = set(b'"$&+,/:;=?@ <>#%{}|[]\\^~`')


def url_encoded(text, prefix):
    out = text[:prefix].encode("latin-1")
    for b in text[prefix:].encode("latin-1"):
        if b < 0x80 and (b in RESERVED or chr(b).isspace()):
            out += b"%%%02X" % b
        else:
            out += bytes([b])
    return out.decode("latin-1")


class Customer:
    """One of the customer's servers in the sandbox's network, in real time."""

    def __init__(self, app, argv, name):
        self.app = app
        self.record = os.path.join(app.state, name + ".jsonl")
        self.mode_file = os.path.join(app.state, name + ".mode")
        self.set_mode(argv[-1])
        self.err = open(self.record + ".err", "wb")
        try:  # a server started again must not pass for ready on its predecessor's mark
            os.unlink(self.record + ".ready")
        except FileNotFoundError:
            pass
        self.proc = subprocess.Popen(
            ["nsenter", f"--net=/proc/{app.init_pid}/ns/net"] + argv[:-1] + [self.record, self.mode_file],
            stdout=subprocess.DEVNULL, stderr=self.err, start_new_session=True)
        wait_until(lambda: os.path.exists(self.record + ".ready") or self.proc.poll() is not None, name, 20)
        if self.proc.poll() is not None:
            raise BenchError(f"{name} ended: " + open(self.record + ".err").read())

    def set_mode(self, mode):
        with open(self.mode_file, "w") as f:
            f.write(mode)

    def entries(self):
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def close(self):
        self.proc.kill()
        self.proc.wait(10)
        self.err.close()


def http_customer(app, mode="200"):
    return Customer(app, ["/usr/bin/node", os.path.join(TOOLS, "customer_server.js"), str(HTTP_PORT), mode],
                    "customer_http")


def tcp_customer(app, mode="OK"):
    return Customer(app, ["/usr/bin/python3", os.path.join(TOOLS, "customer_tcp.py"), str(TCP_PORT), mode],
                    "customer_tcp")


class Inbox:
    """The test in inboxkeeper's place."""

    def __init__(self, app):
        self.app = app
        self.sock = app.unix_dgram("/var/run/TEMP_UNIXSOCKETHTTP")

    def send(self, text):
        data = text.encode("latin-1") if isinstance(text, str) else text
        self.sock.sendto(data, self.app.path("/var/run/UNIXSOCKETHTTP"))

    def next(self, timeout=30.0):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1024)
        except socket.timeout:
            raise BenchError(f"nothing from postrelay within {timeout:.0f}s")
        if not data.endswith(b"\0"):
            raise BenchError(f"datagram without its NUL: {data!r}")
        return data[:-1].decode("latin-1")

    def quiet(self, seconds):
        self.sock.settimeout(seconds)
        try:
            return self.sock.recv(1024)
        except socket.timeout:
            return None

    def post(self, body, timeout=60.0):
        """Hands a prepared body over as inboxkeeper does; the result."""
        self.app.write(BODY_FILE, body + "\0")
        self.send(f"post-sms-modem 3 {BODY_FILE}]|[\0")
        return self.next(timeout)


def target_conf(host="127.0.0.1", port=HTTP_PORT, page="in/post.php", extra=""):
    return f"hostname={host}\nport={port}\ndefault-page={page}\n{extra}"


def start_relay(app, expect_start=True):
    """Starts postrelay; with expect_start, waits for its first request."""
    inbox = Inbox(app)
    relay = app.spawn(["/bin/postrelay"], name="postrelay")
    if expect_start:
        got = inbox.next(30)
        if not got.startswith("req_sms_data "):
            raise BenchError(f"first datagram: {got!r}")
        inbox.first = got
    return relay, inbox
