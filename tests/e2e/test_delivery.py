"""The whole delivery road in the sandbox under compressed time: the simulated
modem delivers, mdmlink and msghub pass the message on, inboxkeeper stores it
and builds the batch, postrelay (started and stopped by msghub's delivery
switch) posts it to the customer's strict HTTP server or raw TCP listener.
Failures keep the entries until the server accepts them."""
import os
import shutil
import signal
import sqlite3
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import start_hub  # noqa: E402
from postrelay_support import HTTP_PORT, TCP_PORT, Appliance, http_customer, tcp_customer, wait_until  # noqa: E402
from inbox_peers import InboxDisplayClient, RecvApiClient, start_inbox  # noqa: E402
from test_postrelay_tls import CA_INSIDE, Pki, tls_customer  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402

SIM = "+4915199999"
VERSION = "4.0.2"
NP_SOCKET = "/var/run/TEMP_UNIXSOCKETHTTP"
SCTS = "26/12/20,12:00:%02d+04"

# Written here from the stated request, not taken from the client's tests.
def header_lines(host):
    return [("HOST", f"{host}:{HTTP_PORT}")] + HEADER_LINES


HEADER_LINES = [
    ("User-Agent", f"Kestrune/{VERSION}"),
    ("Accept", "text/xml, application/xml, application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,image/png, */*"),
    ("Accept-Language", "en-us; en;q=0.50"),
    ("Accept-Encoding", "gzip, deflate"),
    ("Accept-Charset", "ISO-8859-1, utf-8;q=0.7, *;q=0.7"),
    ("Keep-Alive", "300"),
    ("Connection", "keep-alive"),
    ("Content-Type", "application/x-www-form-urlencoded"),
]


def form_encoded(xml):
    """What travels after "XMLDATA=": white space and the 25 reserved
    characters as %XX, everything else as it is."""
    keep = '"$&+,/:;=?@ <>#%{}|[]\\^~`'
    return "".join("%%%02X" % ord(c) if c in keep or c in "\t\n\v\f\r" else c for c in xml)


def xml_entry(sender, second, message):
    return (f"<MessageNotification>\r\n<ModemNumber>1:{SIM}</ModemNumber>\r\n<SenderNumber>{sender}</SenderNumber>\r\n"
            f"<Date>26/12/20</Date>\r\n<Time>12:00:{second:02d}</Time>\r\n<Message>{message}</Message>\r\n"
            "</MessageNotification>\r\n")


class Road(WholeSystemCase):
    """One appliance per class: simulator, msghub (and its mdmlink),
    inboxkeeper and the customer's servers; tests run in name order."""
    protocol = 1
    target = ""
    host = "127.0.0.1"

    # The customer's servers; the TLS classes start their own.
    @classmethod
    def make_web(cls, app, mode="200"):
        return http_customer(app, mode)

    @classmethod
    def make_tcp(cls, app, mode="OK"):
        return tcp_customer(app, mode)

    @classmethod
    def prepare(cls, app):
        pass

    @classmethod
    def new_appliance(cls):
        return Appliance(config={
            "general_conf": "log_level=5\n",
            "mdm0_initstrings": f"initstring1=AT+CREG=1\nstatus=enable\nsim_number={SIM}\n",
            "version": f"Name : gateway\nVersion : {VERSION}\n",
            "http_server_conf": f"status=disable\nprotocol={cls.protocol}\n",
            "http_server_conf_1": cls.target})

    @classmethod
    def start_system(cls):
        app = cls.app
        cls.prepare(app)
        cls.web = cls.close_later(cls.make_web(app))
        cls.tcp = cls.close_later(cls.make_tcp(app))
        cls.inbox = start_inbox(app)
        cls.hub = start_hub(app)
        wait_until(lambda: app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)
        cls.api = cls.close_later(RecvApiClient(app))
        cls.gui = cls.close_later(InboxDisplayClient(app))

    # helpers ----------------------------------------------------------------
    def request(self, text):
        return self.app.gui_request(text)

    def undelivered(self):
        """The rows still waiting, oldest first, as (number, time, text).
        Read from a copy: a reader's lock on the live file would make
        inboxkeeper's next insert fail as busy."""
        path = self.app.path("/var/Inbox/Undelivered.db")
        copy = os.path.join(self.app.state, "undelivered-copy.db")
        for _ in range(50):
            try:
                shutil.copyfile(path, copy)
            except FileNotFoundError:
                return []
            db = sqlite3.connect(copy)
            try:
                return db.execute("select number, iTime, sms_txt from undelivered order by msg_key").fetchall()
            except sqlite3.DatabaseError:
                time.sleep(0.1)  # copied half-way through a commit
            finally:
                db.close()
        raise AssertionError("no consistent copy of the undelivered table")

    def logged(self, text):
        return len(self.app.syslog(text=text))

    def wait_logged(self, text, before=0, timeout=60):
        wait_until(lambda: self.logged(text) > before, f"a log entry with {text!r}", timeout)

    def deliver(self, second, text, sender="+4915112345"):
        self.app.modem.deliver(sender=sender, text=text, scts=SCTS % second)

    def switch(self, state):
        self.assertEqual(self.request(f"set-sms-http set-sms-status {state} "), "SUCCESS")

    def timer(self, seconds):
        self.assertEqual(self.request(f"set-sms-http set-sms-timer {seconds} "), "SUCCESS")

    def switch_on(self):
        starts = self.logged("Starting postrelay.")
        self.switch("enable")
        sock = self.app.path(NP_SOCKET)
        wait_until(lambda: os.path.exists(sock), "the non-polling socket", 30)
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)
        self.wait_logged("Starting postrelay.", starts)
        wait_until(lambda: self.app.pids("postrelay"), "postrelay to run", 30)
        relay_sock = self.app.path("/var/run/UNIXSOCKETHTTP")
        wait_until(lambda: os.path.exists(relay_sock), "postrelay's socket", 30)
        self.assertEqual(stat.S_IMODE(os.stat(relay_sock).st_mode), 0o600)
        # The first request after start finds nothing to send yet.
        self.wait_logged("Deliver Unread Non-Polling Messages.")

    def switch_off_and_poll_again(self, second):
        self.switch("disable")
        wait_until(lambda: not self.app.pids("postrelay"), "postrelay to end", 30)
        self.assertFalse(os.path.exists(self.app.path(NP_SOCKET)))
        before = self.api.querycount()
        self.deliver(second, "for the receive API")
        wait_until(lambda: self.api.querycount() == before + 1, "the message to wait for the receive API", 60)
        (_, _, body), = self.api.recvmsg(form="tcp")
        self.assertIn(b"\r\nfor the receive API\r\n", body)


class HttpRoad(Road):
    target = f"hostname=127.0.0.1\nport={HTTP_PORT}\ndefault-page=in/post.php\n"

    def posts(self):
        return [e for e in self.web.entries() if "clientError" not in e]

    def test_1_delivered_message_is_the_stated_form_post(self):
        self.switch_on()
        self.deliver(1, "a<b & c 100% \"q\"")
        wait_until(lambda: self.posts(), "the post at the customer's server", 90)
        got, = self.posts()
        xml = ('<?xml version="1.0" encoding="ISO-8859-1"?>\r\n<Response>\r\n'
               + xml_entry("+4915112345", 1, "a&lt;b &amp; c 100% &quot;q&quot;") + "</Response>")
        body = "XMLDATA=" + form_encoded(xml) + "\r\n"
        self.assertEqual((got["method"], got["url"], got["httpVersion"]), ("POST", "/in/post.php", "1.1"))
        self.assertEqual(list(zip(got["rawHeaders"][::2], got["rawHeaders"][1::2])),
                         header_lines(self.host) + [("Content-Length", str(len(body)))])
        self.maxDiff = None
        self.assertEqual(got["body"], body)
        self.assertEqual([e for e in self.web.entries() if "clientError" in e], [])
        wait_until(lambda: self.undelivered() == [], "the batch to leave the undelivered table", 30)
        # Pushed, so stored read: the receive API never returns it.
        self.assertEqual(self.gui.display(1, 1)[3][0][4:6], ['a<b & c 100% "q"', "1"])
        self.assertEqual(self.api.querycount(), 0)

    def test_2_failing_server_keeps_every_entry_until_it_answers_200(self):
        failures = self.logged("Failed to send non-polling message. Will attempt to resend later.")
        steps = [  # (server mode, a log entry the failure writes)
            ("500", "HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 500 Internal Server Error"),
            ("close", "NON-POLLING RECEIVE API DELIVERY FAILED: HTTP send failed max number of tries."),
            ("down", "NON-POLLING RECEIVE API DELIVERY FAILED: Unable to Connect to Server."),
            ("silent", "NON-POLLING RECEIVE API: No response from server , Timed out."),
        ]
        texts = []
        for k, (mode, entry) in enumerate(steps):
            with self.subTest(mode=mode):
                before = self.logged(entry)
                if mode == "down":
                    self.web.close()
                else:
                    self.web.set_mode(mode)
                texts.append(f"kept {mode}")
                self.deliver(10 + k, texts[-1])
                self.wait_logged(entry, before, 90)
                self.wait_logged("Failed to send non-polling message. Will attempt to resend later.", failures, 60)
                failures = self.logged("Failed to send non-polling message. Will attempt to resend later.")
                self.assertEqual([r[2] for r in self.undelivered()], texts)
                if mode == "down":
                    type(self).web = self.close_later(self.make_web(self.app, "200"))
        self.assertTrue(self.logged("HTTP Non-Polling Receive API message that failed:\n"))

        self.web.set_mode("200")
        self.timer(1)  # setitimer runs in real time: one real second
        wait_until(lambda: self.undelivered() == [], "every entry to reach the server", 120)
        self.timer(0)
        arrived = [e["body"] for e in self.posts() if e.get("body")]
        for text in texts:
            self.assertTrue(any(form_encoded(text) in b for b in arrived), text)
        self.assertEqual([e for e in self.web.entries() if "clientError" in e], [])

    def test_3_stuck_client_times_out_and_nothing_is_lost(self):
        # postrelay stopped: the hand-over waits in its socket.
        handovers = self.logged("Sending messages to Postrelay to be delivered.")
        self.app.killall("postrelay", signal.SIGSTOP)
        try:
            self.deliver(30, "stuck one")
            self.wait_logged("Sending messages to Postrelay to be delivered.", handovers, 60)
            started = time.monotonic()
            still = self.logged("Non-Polling Message Delivery still being sent by Postrelay.")
            self.deliver(31, "stuck two")
            self.wait_logged("Non-Polling Message Delivery still being sent by Postrelay.", still, 60)
            # 300 program seconds are 15 real ones at x20.
            time.sleep(max(0.0, 17 - (time.monotonic() - started)))
            timeouts = self.logged("Non-polling delivery time out.")
            self.deliver(32, "stuck three")
            self.wait_logged("Non-polling delivery time out.", timeouts, 60)
        finally:
            self.app.killall("postrelay", signal.SIGCONT)
        # The stopped client answers the given-up batch first: that answer
        # settles nothing, the batch now out waits for its own.
        self.wait_logged("Result of a timed-out delivery ignored", 0, 60)
        self.timer(1)
        wait_until(lambda: self.undelivered() == [], "every entry to reach the server", 120)
        self.timer(0)
        arrived = "".join(e.get("body", "") for e in self.posts())
        for text in ("stuck one", "stuck two", "stuck three"):
            self.assertIn(form_encoded(text), arrived)

    def test_4_switch_off_stops_the_client_and_the_inbox_polls_again(self):
        self.switch_off_and_poll_again(40)


class TcpRoad(Road):
    protocol = 0
    target = (f"hostname=127.0.0.1\nport={TCP_PORT}\nsend-enc=1\nsend_msgindex=1\nmax_msgs=5\n"
              "authentication=1\nusername=gw\npassword=s3cret\n")

    def test_1_delivered_messages_reach_the_tcp_listener(self):
        self.tcp.set_mode("Connected")
        self.switch_on()
        self.deliver(1, "a<b & c")
        wait_until(lambda: self.tcp.entries(), "the listener to get the batch", 90)
        got, = self.tcp.entries()
        data = ("gw\r\ns3cret\r\nMsg_Count: 1\r\nMsg_Index_1\r\n"
                f"1:{SIM}\r\n+4915112345\r\n26/12/20\r\n12:00:01\r\nASCII\r\na<b & c\r\n\r\n")
        self.assertEqual(got["head"], f"From: Kestrune/{VERSION}\r\nAuthentication: ON\r\nData-Length: {len(data)}")
        self.assertEqual(got["data"], data)
        wait_until(lambda: self.undelivered() == [], "the batch to leave the undelivered table", 30)

    def test_2_refused_batch_stays_until_ok(self):
        refused = self.logged("TCP NON-POLLING RECEIVE API DELIVERY FAILED:  TCP Server Responded with: ")
        self.tcp.set_mode("NO")
        self.deliver(2, "first")
        self.deliver(3, "second")
        self.wait_logged("TCP NON-POLLING RECEIVE API DELIVERY FAILED:  TCP Server Responded with: ", refused, 90)
        wait_until(lambda: len(self.undelivered()) == 2, "both entries to stay", 60)
        self.assertTrue(all("s3cret" not in e["text"] for e in self.app.syslog()), "password in the log")
        self.tcp.set_mode("OK")
        self.timer(1)
        wait_until(lambda: self.undelivered() == [], "both entries to reach the listener", 90)
        self.timer(0)
        last = self.tcp.entries()[-1]["data"]
        self.assertIn("Msg_Count: 2\r\n", last)
        self.assertIn("Msg_Index_2\r\n", last)

    def test_3_switch_off(self):
        self.switch_off_and_poll_again(4)


class TlsRoad:
    """The same road over TLS: the target names the server by host name, the
    appliance trusts the test CA, and the servers speak HTTPS or TLS."""
    host = "localhost"
    tls_target = f"tls=enable\ntls-ca-file={CA_INSIDE}\n"

    @classmethod
    def new_appliance(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.pki = Pki(cls.tmp.name)
        cls.target = cls.target.replace("hostname=127.0.0.1", "hostname=localhost") + cls.tls_target
        return super().new_appliance()

    @classmethod
    def prepare(cls, app):
        with open(cls.pki.path("ca.pem")) as f:
            app.write(CA_INSIDE, f.read())

    @classmethod
    def make_web(cls, app, mode="200"):
        cls.served = getattr(cls, "served", 0) + 1
        return tls_customer(app, "customer_server.js", HTTP_PORT, cls.pki.good, mode, f"customer_https{cls.served}")

    @classmethod
    def make_tcp(cls, app, mode="OK"):
        return tls_customer(app, "customer_tls_tcp.js", TCP_PORT, cls.pki.good, mode, "customer_tls_tcp")


class HttpsRoad(TlsRoad, HttpRoad):
    pass


class TlsTcpRoad(TlsRoad, TcpRoad):
    pass


if __name__ == "__main__":
    unittest.main()
