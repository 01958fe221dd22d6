"""Whole-program tests of the delivery client: postrelay in the sandbox under
compressed time, the customer's strict HTTP server and raw TCP listener, and
the test in inboxkeeper's place."""
import os
import struct
import time
import unittest

from postrelay_support import (BODY_FILE, HTTP_PORT, TCP_PORT, XML, Appliance, http_customer, start_relay,
                               target_conf, tcp_customer, url_encoded, wait_until)

CONF = "status=enable\nprotocol=1\n"
EXPECTED_HEADERS = [
    "HOST", f"127.0.0.1:{HTTP_PORT}",
    "User-Agent", "Kestrune/3.4.5",
    "Accept", "text/xml, application/xml, application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,image/png, */*",
    "Accept-Language", "en-us; en;q=0.50",
    "Accept-Encoding", "gzip, deflate",
    "Accept-Charset", "ISO-8859-1, utf-8;q=0.7, *;q=0.7",
    "Keep-Alive", "300",
    "Connection", "keep-alive",
    "Content-Type", "application/x-www-form-urlencoded",
]


def record_entry(text):
    data = text.encode("latin-1") + b"\0"
    return struct.pack("=i", len(data)) + data


class RelayCase(unittest.TestCase):
    conf = CONF
    target = target_conf()

    def setUp(self):
        self.app = Appliance(modem=False, config={
            "http_server_conf": self.conf, "http_server_conf_1": self.target,
            "version": "Version : 3.4.5\n", "general_conf": "log_level=5\n"})
        self.app.__enter__()
        self.addCleanup(self._close)
        self.web = http_customer(self.app)
        self.tcp = tcp_customer(self.app)
        self.relay, self.inbox = start_relay(self.app)

    def _close(self):
        result = getattr(self._outcome, "result", None)
        problems = (getattr(result, "errors", []) + getattr(result, "failures", [])) if result else []
        failed = any(getattr(t, "test_case", t) is self for t, _ in problems)
        for c in (getattr(self, "web", None), getattr(self, "tcp", None)):
            if c:
                c.close()
        if getattr(self, "inbox", None):
            self.inbox.sock.close()
        self.app.close(failed=failed)

    def syslog(self, text):
        return self.app.syslog(text=text)

    def assert_logged(self, text):
        wait_until(lambda: self.syslog(text), f"a log entry with {text!r}", 10)

    def assert_no_client_errors(self):
        errors = [e for e in self.web.entries() if "clientError" in e]
        self.assertEqual(errors, [])


class StartAndTimer(RelayCase):
    def test_first_request_then_ticks_of_the_new_interval(self):
        self.assertEqual(self.inbox.first, "req_sms_data 0")
        self.assertIsNone(self.inbox.quiet(1.5))  # no timer without "timeout"
        # setitimer runs in real time under libfaketime: a short real interval.
        self.inbox.send("set-sms-timer  1^|^\0")
        self.assertEqual(self.inbox.next(10), "req_sms_data 1")
        start = time.monotonic()
        for _ in range(3):
            self.assertEqual(self.inbox.next(10), "req_sms_data 1")
        self.assertLess(time.monotonic() - start, 10)
        self.assertTrue(self.relay.running())
        self.inbox.send("set-sms-timer 0^|^\0")
        # A tick may still come in between.
        wait_until(lambda: self.inbox.next(10) == "req_sms_data 0", "the stop's request", 20)
        wait_until(lambda: self.inbox.quiet(2.5) is None, "the timer to stop", 20)

    def test_sigterm_removes_the_body_file(self):
        self.app.write(BODY_FILE, "left over")
        self.relay.signal(15)
        self.assertEqual(self.relay.wait(30), 1)
        self.assertIsNone(self.app.read(BODY_FILE))

    def test_status_change_away_from_enable_ends_it(self):
        self.inbox.send("set-sms 1 status enable^|^\0")
        time.sleep(0.5)
        self.assertTrue(self.relay.running())
        self.app.write(BODY_FILE, "left over")
        self.inbox.send("set-sms 1 status disable^|^\0")
        self.assertEqual(self.relay.wait(30), 1)
        self.assertIsNone(self.app.read(BODY_FILE))


class DisabledAtStart(RelayCase):
    conf = "status=disable\n"

    def setUp(self):
        self.app = Appliance(modem=False, config={"http_server_conf": self.conf})
        self.app.__enter__()
        self.addCleanup(self._close)
        self.relay, self.inbox = start_relay(self.app, expect_start=False)

    def test_ends_at_start(self):
        self.assertEqual(self.relay.wait(30), 1)


class HttpPostings(RelayCase):
    target = target_conf(extra="authentication=1\nusername=cust\npassword=Pa55&word\n")

    def test_accepted_posting_as_the_customer_sees_it(self):
        body = "username=cust&password=Pa55word&" + XML
        self.assertEqual(self.inbox.post(body), "np_delivery_success")
        self.assertIsNone(self.app.read(BODY_FILE))
        [got] = self.web.entries()
        self.assertEqual(got["method"], "POST")
        self.assertEqual(got["url"], "/in/post.php")
        self.assertEqual(got["httpVersion"], "1.1")
        encoded = url_encoded(body, body.index("XMLDATA=") + len("XMLDATA="))
        self.assertEqual(got["rawHeaders"], EXPECTED_HEADERS + ["Content-Length", str(len(encoded) + 2)])
        self.assertEqual(got["body"], encoded + "\r\n")
        self.assertTrue(got["body"].startswith("username=cust&password=Pa55word&XMLDATA=%3C%3Fxml%20version"))
        self.assertIn("a%26lt%3Bb%20%26amp%3B%20c", got["body"])
        self.assert_logged("recvlivelog: Non-Polling Receive API Delivery was successful.")
        self.assert_no_client_errors()
        # The password travels, but no log line shows it.
        self.assertEqual(self.syslog("Pa55word"), [])
        self.assertIn("Pa55word", got["body"])

    def test_refusals_and_broken_servers(self):
        cases = [
            ("403", ["HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 403 Forbidden"]),
            ("500", ["HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 500 Internal Server Error"]),
            ("garbage", ["Got a non-HTTP response. The first line was: to my server",
                         "HTTP NON-POLLING RECEIVE API DELIVERY FAILED: Invalid Response"]),
            ("close", ["NON-POLLING RECEIVE API DELIVERY FAILED: HTTP send failed max number of tries."]),
            ("megabytes", ["NON-POLLING RECEIVE API DELIVERY FAILED: Error reading response from server."]),
            ("silent", ["NON-POLLING RECEIVE API: No response from server , Timed out.",
                        "NON-POLLING RECEIVE API DELIVERY FAILED: HTTP send failed max number of tries."]),
        ]
        for mode, texts in cases:
            with self.subTest(mode=mode):
                self.web.set_mode(mode)
                self.assertEqual(self.inbox.post("username=cust&password=x&" + XML, timeout=90),
                                 "np_delivery_failed")
                for text in texts:
                    self.assert_logged(text)
                self.assert_logged("recvfaillog: HTTP Non-Polling Receive API message that failed:")
                self.assertIsNone(self.app.read(BODY_FILE))
        wait_until(lambda: len(self.syslog("recvlivelog: NON-POLLING RECEIVE API: No data read.")) == 4,
                   "four empty reads", 10)
        self.assertEqual(self.syslog("password=x&"), [])
        self.assertTrue(self.relay.running())

    def test_big_body_and_a_trickling_server(self):
        # Over 64000 bytes before encoding, about three times that after.
        text = "".join(f"<Message>entry {i} & more &lt; text</Message>\r\n" for i in range(1600))
        body = XML.replace("</Response>", text + "</Response>")
        self.assertGreater(len(body), 64000)
        self.assertEqual(self.inbox.post(body), "np_delivery_success")
        got = self.web.entries()[-1]
        self.assertEqual(got["body"], url_encoded(body, len("XMLDATA=")) + "\r\n")
        self.web.set_mode("trickle:1000")
        self.assertEqual(self.inbox.post(XML, timeout=90), "np_delivery_success")
        self.assert_no_client_errors()

    def test_unresolvable_host_and_bad_port(self):
        self.inbox.send("set-sms 1 hostname no-such-host.invalid^|^\0")
        self.assertEqual(self.inbox.post(XML), "np_delivery_failed")
        self.assert_logged("NON-POLLING RECEIVE API DELIVERY FAILED: Unknown HOST, Unable to resolve hostname.")
        self.inbox.send("set-sms 1 hostname 127.0.0.1^|^\0")
        self.inbox.send("set-sms 1 port 1^|^\0")
        self.assertEqual(self.inbox.post(XML), "np_delivery_failed")
        self.inbox.send("set-sms 1 port http^|^\0")
        self.assertEqual(self.inbox.post(XML), "np_delivery_failed")
        refused = "recvfaillog: NON-POLLING RECEIVE API DELIVERY FAILED: Unable to Connect to Server."
        wait_until(lambda: len(self.syslog(refused)) == 2, "two refused connections", 10)
        self.assertEqual(self.web.entries(), [])

    def test_set_sms_keys(self):
        self.inbox.send("set-sms 1 default_page ]NULL[^|^\0")
        self.inbox.send("set-sms 1 authentication 0^|^\0")
        self.inbox.send("set-sms 2 hostname 10.9.9.9^|^\0")  # ignored: one target
        self.assertEqual(self.inbox.post(XML), "np_delivery_success")
        self.assertEqual(self.web.entries()[-1]["url"], "/")
        self.assert_logged("set-sms for target 2 ignored")
        self.inbox.send("set-sms 1 default_page other/page^|^\0")
        self.inbox.send("set-sms 1 port 9090^|^\0")
        self.inbox.send("set-sms 1 protocol 0^|^\0")
        self.tcp.set_mode("OK")
        self.assertEqual(self.inbox.post("x"), "np_delivery_success")
        self.assertEqual(len(self.tcp.entries()), 1)

    def test_hostile_datagrams_and_paths(self):
        junk = [b"", b"\xff" * 600, b"post-sms-modem", b"post-sms-modem 3 ", b"set-sms 1", b"\0\0\0",
                b"post-sms-modem 3 /etc/passwd]|[", b"post-sms-modem 3 /var/run/../../etc/passwd]|[",
                b"post-sms-modem 2 /etc/shadow]|[", b"set-sms-timer -5^|^", bytes(range(256))]
        for data in junk:
            self.inbox.send(data)
        results = []
        while (got := self.inbox.quiet(3)) is not None:
            results.append(got)
        self.assertEqual([r for r in results if not r.startswith(b"req_sms_data")], [b"np_delivery_failed\0"] * 2)
        self.assertTrue(os.path.exists("/etc/passwd"))
        os.symlink("/etc/passwd", self.app.path(BODY_FILE))
        self.inbox.send(f"post-sms-modem 3 {BODY_FILE}]|[\0")
        self.assertEqual(self.inbox.next(), "np_delivery_failed")
        self.assertTrue(os.path.islink(self.app.path(BODY_FILE)))
        os.unlink(self.app.path(BODY_FILE))
        self.assertEqual(self.inbox.post(XML), "np_delivery_success")
        self.assertTrue(self.relay.running())
        self.assertEqual(len(self.web.entries()), 1, self.web.entries())


class TcpPostings(RelayCase):
    conf = "status=enable\nprotocol=0\n"
    target = target_conf(port=TCP_PORT)

    def test_answers(self):
        body = "\r\n1\r\n+4915112345\r\n26/12/21\r\n01:02:03\r\na<b\r\n"
        for mode, result in [("OK", "np_delivery_success"), ("Connected", "np_delivery_success"),
                             ("OKAY then", "np_delivery_success"), ("NO", "np_delivery_failed"),
                             ("close", "np_delivery_failed")]:
            with self.subTest(mode=mode):
                self.tcp.set_mode(mode)
                self.assertEqual(self.inbox.post(body), result)
        got = self.tcp.entries()[0]
        self.assertEqual(got["head"], f"From: Kestrune/3.4.5\r\nAuthentication: OFF\r\nData-Length: {len(body) + 2}")
        self.assertEqual(got["data"], body + "\r\n")
        self.assert_logged("TCP NON-POLLING RECEIVE API DELIVERY FAILED:  TCP Server Responded with: NO")
        self.assert_logged("livelog: TCP Server to Kestrune\n Connected")


class RecordPostings(RelayCase):
    def test_five_records_go_as_two_two_one(self):
        records = b"".join(record_entry(f"1:+49170^|^+10{i}^|^26/12/21^|^01:02:0{i}^|^text {i} <&>^|^0^|^")
                           for i in range(1, 6))
        self.app.write("/tmp/records", records)
        self.inbox.send("post-sms-modem 2 /tmp/records]|[\0")
        self.assertEqual(self.inbox.next(), "req_sms_data 0")
        posts = self.web.entries()
        self.assertEqual([p["body"].count("%3CMessageNotification%3E") for p in posts], [2, 2, 1])
        self.assertIn("text%205%20%26lt%3B%26amp%3B%26gt%3B", posts[2]["body"])
        self.assertIsNone(self.app.read("/tmp/records"))
        self.assert_no_client_errors()

    def test_single_record_and_connected(self):
        self.inbox.send("post-sms-modem 1 1:+49170^|^+4915112345^|^26/12/21^|^01:02:03^|^hello^|^]|[\0")
        wait_until(lambda: self.web.entries(), "the kind-1 posting", 30)
        body = self.web.entries()[0]["body"]
        self.assertTrue(body.startswith("XMLDATA=%3C%3Fxml"))
        self.assertIn("%3CMessage%3Ehello%3C%2FMessage%3E%0D%0A%3CDate%3E", body)
        # Over TCP "Connected" refuses a single record and accepts a batch.
        self.inbox.send(f"set-sms 1 port {TCP_PORT}^|^\0")
        self.inbox.send("set-sms 1 protocol 0^|^\0")
        self.tcp.set_mode("Connected")
        self.inbox.send("post-sms-modem 1 1^|^+1^|^d^|^t^|^one^|^]|[\0")
        wait_until(lambda: self.syslog("FAILED:  TCP Server Responded with Connected"), "kind-1 refusal", 30)
        self.app.write("/var/tmp/records", record_entry("1^|^+2^|^d^|^t^|^two^|^0^|^"))
        self.inbox.send("post-sms-modem 2 /var/tmp/records]|[\0")
        self.assertEqual(self.inbox.next(), "req_sms_data 0")
        self.assert_logged("recvlivelog: TCP send was successful")
        self.assertEqual(len(self.tcp.entries()), 2)


if __name__ == "__main__":
    unittest.main()
