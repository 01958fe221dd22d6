"""Whole-program tests of encrypted delivery: postrelay in the sandbox posting
over HTTPS (Node's https module) and over TLS-wrapped TCP (Node's tls module),
with a CA and server certificates made for each run with the openssl command."""
import os
import subprocess
import tempfile
import unittest

from postrelay_support import (HTTP_PORT, TCP_PORT, TOOLS, XML, Appliance, Customer, start_relay, target_conf,
                               url_encoded, wait_until)

PASSWORD = "Pa55word"
CA_INSIDE = "/var/config/test-ca.pem"


def run(*argv, cwd):
    subprocess.run(list(argv), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Pki:
    """A test CA, server certificates signed by it and one by a stranger."""

    def __init__(self, where):
        self.dir = where
        self._ca("ca")
        self._ca("stranger")
        self.good = self._server("good", "localhost", "ca")
        self.wrong_name = self._server("wrongname", "elsewhere.example", "ca")
        self.untrusted = self._server("untrusted", "localhost", "stranger")
        # Valid for a month, two years ago and two years from now.
        self.expired = self._server("expired", "localhost", "ca", shift="-730d")
        self.not_yet_valid = self._server("notyetvalid", "localhost", "ca", shift="+730d")
        # For a server named by its address: only an iPAddress entry names it.
        self.address = self._server("address", "127.0.0.1", "ca", san="IP:127.0.0.1")
        self.address_as_dns = self._server("addressasdns", "127.0.0.1", "ca", san="DNS:127.0.0.1")
        self.other_address = self._server("otheraddress", "127.0.0.2", "ca", san="IP:127.0.0.2,DNS:localhost")

    def path(self, name):
        return os.path.join(self.dir, name)

    def _ca(self, name):
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "30", "-subj", f"/CN={name} test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=self.dir)

    def _server(self, name, host, ca, shift=None, san=None):
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", f"/CN={host}", cwd=self.dir)
        with open(self.path(name + ".ext"), "w") as f:
            f.write(f"subjectAltName={san or 'DNS:' + host}\nbasicConstraints=CA:FALSE\n")
        sign = ["openssl", "x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-days", "30", "-extfile", name + ".ext", "-out", name + ".pem"]
        if shift:
            sign = ["faketime", "-f", shift] + sign
        run(*sign, cwd=self.dir)
        return (self.path(name + ".pem"), self.path(name + ".key"))


def tls_customer(app, script, port, cert, mode, name, max_version=None, min_version=None):
    env = {"GW_TLS_CERT": cert[0], "GW_TLS_KEY": cert[1]}
    if max_version:
        env["GW_TLS_MAX"] = max_version
    if min_version:
        env["GW_TLS_MIN"] = min_version
    saved = dict(os.environ)
    os.environ.update(env)
    try:
        return Customer(app, ["/usr/bin/node", os.path.join(TOOLS, script), str(port), mode], name)
    finally:
        os.environ.clear()
        os.environ.update(saved)


class TlsCase(unittest.TestCase):
    protocol = 1
    host = "localhost"
    extra = ""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pki = Pki(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        port = HTTP_PORT if self.protocol == 1 else TCP_PORT
        target = target_conf(host=self.host, port=port, extra=(
            f"tls=enable\ntls-ca-file={CA_INSIDE}\nauthentication=1\nusername=cust\npassword={PASSWORD}\n"
            + self.extra))
        self.app = Appliance(modem=False, config={
            "http_server_conf": f"status=enable\nprotocol={self.protocol}\n", "http_server_conf_1": target,
            "version": "Version : 3.4.5\n", "general_conf": "log_level=5\n"})
        self.app.__enter__()
        self.server = None
        self.addCleanup(self._close)
        with open(self.pki.path("ca.pem")) as f:
            self.app.write(CA_INSIDE, f.read())
        self.relay, self.inbox = start_relay(self.app)

    def _close(self):
        if self.server:
            self.server.close()
        self.inbox.sock.close()
        self.app.close()

    def serve(self, cert, mode="200", max_version=None, plain=False, min_version=None):
        if self.server:
            self.server.close()
        # Each server its own record (and readiness) file.
        self.served = getattr(self, "served", 0) + 1
        if plain:
            self.server = Customer(self.app, ["/usr/bin/node", os.path.join(TOOLS, "customer_server.js"),
                                              str(HTTP_PORT), mode], f"customer_plain{self.served}")
        elif self.protocol == 1:
            self.server = tls_customer(self.app, "customer_server.js", HTTP_PORT, cert, mode, f"customer_https{self.served}",
                                       max_version, min_version)
        else:
            self.server = tls_customer(self.app, "customer_tls_tcp.js", TCP_PORT, cert, mode, f"customer_tls_tcp{self.served}")
        return self.server

    def assert_logged(self, text, count=1):
        wait_until(lambda: len(self.app.syslog(text=text)) >= count, f"{count} log entries with {text!r}", 10)

    def assert_password_never_logged(self):
        self.assertEqual(self.app.syslog(text=PASSWORD), [])


class HttpsDelivery(TlsCase):
    def test_trusted_certificate_gets_the_same_request_as_plain_http(self):
        web = self.serve(self.pki.good)
        body = f"username=cust&password={PASSWORD}&" + XML
        self.assertEqual(self.inbox.post(body), "np_delivery_success")
        [got] = web.entries()
        self.assertEqual(got["method"], "POST")
        self.assertEqual(got["url"], "/in/post.php")
        encoded = url_encoded(body, body.index("XMLDATA=") + len("XMLDATA="))
        self.assertEqual(got["rawHeaders"][:4], ["HOST", f"localhost:{HTTP_PORT}", "User-Agent", "Kestrune/3.4.5"])
        self.assertEqual(got["rawHeaders"][-2:], ["Content-Length", str(len(encoded) + 2)])
        self.assertEqual(got["body"], encoded + "\r\n")
        self.assert_logged("recvlivelog: Non-Polling Receive API Delivery was successful.")
        self.assertEqual(self.app.syslog(text="WARNING: TLS"), [])
        self.assert_password_never_logged()

    def test_servers_of_either_tls_version_get_the_posting_with_the_name_as_sni(self):
        for version in ("TLSv1.2", "TLSv1.3"):
            with self.subTest(version):
                web = self.serve(self.pki.good, min_version=version, max_version=version)
                self.assertEqual(self.inbox.post(XML), "np_delivery_success")
                [got] = web.entries()
                self.assertEqual((got["tlsVersion"], got["servername"]), (version, "localhost"))
                self.assertEqual(got["body"], url_encoded(XML, len("XMLDATA=")) + "\r\n")

    def test_each_tls_failure_is_logged_and_keeps_the_entries(self):
        cases = [
            ("untrusted", dict(cert=self.pki.untrusted), "TLS certificate verification failed: not issued by a trusted CA."),
            ("expired", dict(cert=self.pki.expired), "TLS certificate verification failed: the certificate has expired."),
            ("not yet valid", dict(cert=self.pki.not_yet_valid),
             "TLS certificate verification failed: the certificate is not valid yet."),
            ("wrong name", dict(cert=self.pki.wrong_name),
             "TLS host name check failed: the certificate is not for this host name."),
            ("TLS 1.0 only", dict(cert=self.pki.good, max_version="TLSv1"),
             "TLS version refused: the server offers no TLS 1.2 or later."),
            ("TLS 1.1 only", dict(cert=self.pki.good, max_version="TLSv1.1"),
             "TLS version refused: the server offers no TLS 1.2 or later."),
            # Node's HTTP server drops a connection that opens with a hello.
            ("plain HTTP", dict(cert=None, plain=True), "TLS handshake failed: the server closed the connection."),
        ]
        for name, server, log in cases:
            with self.subTest(name):
                web = self.serve(**server)
                self.assertEqual(self.inbox.post(f"username=cust&password={PASSWORD}&" + XML, timeout=90),
                                 "np_delivery_failed")
                self.assert_logged("NON-POLLING RECEIVE API DELIVERY FAILED: " + log)
                self.assert_logged("HTTP Non-Polling Receive API message that failed:")
                entries = web.entries()
                # Nothing of the posting reached the server, in clear or not.
                self.assertFalse([e for e in entries if "method" in e], entries)
                if name == "plain HTTP":
                    self.assertTrue([e for e in entries if "clientError" in e], entries)
                for e in entries:
                    self.assertNotIn("XMLDATA", e.get("rawPacket", ""))
                    self.assertNotIn(PASSWORD, e.get("rawPacket", ""))
        self.assert_password_never_logged()


class HttpsToAddress(TlsCase):
    host = "127.0.0.1"

    def test_address_matches_only_address_entries_and_goes_without_sni(self):
        refused = "TLS host name check failed: the certificate is not for this host name."
        cases = [
            ("address entry", self.pki.address, True),
            ("name entries only", self.pki.good, False),
            ("the address as a name entry", self.pki.address_as_dns, False),
            ("another address", self.pki.other_address, False),
        ]
        failures = 0
        for name, cert, accepted in cases:
            with self.subTest(name):
                web = self.serve(cert)
                self.assertEqual(self.inbox.post(f"username=cust&password={PASSWORD}&" + XML, timeout=90),
                                 "np_delivery_success" if accepted else "np_delivery_failed")
                requests = [e for e in web.entries() if "method" in e]
                if accepted:
                    [got] = requests
                    self.assertEqual(got["rawHeaders"][:2], ["HOST", f"127.0.0.1:{HTTP_PORT}"])
                    # An address is no host name: RFC 6066 keeps it out of SNI.
                    self.assertIs(got["servername"], False)
                else:
                    failures += 1
                    self.assert_logged("NON-POLLING RECEIVE API DELIVERY FAILED: " + refused, failures)
                    self.assertEqual(requests, [])
        self.assert_password_never_logged()


class HttpsWithoutVerification(TlsCase):
    extra = "tls-verify=disable\n"

    def test_untrusted_certificate_accepted_with_a_warning_at_every_posting(self):
        self.serve(self.pki.untrusted)
        for _ in range(2):
            self.assertEqual(self.inbox.post(XML), "np_delivery_success")
        wait_until(lambda: len(self.app.syslog(text="WARNING: TLS certificate verification is off")) >= 2,
                   "a warning for each posting", 10)


class TlsTcpDelivery(TlsCase):
    protocol = 0

    def test_same_header_block_and_body_inside_tls(self):
        tcp = self.serve(self.pki.good, mode="OK")
        # With credentials on, the body starts with the user name and password lines.
        body = f"cust\r\n{PASSWORD}\r\n" + XML
        self.assertEqual(self.inbox.post(body), "np_delivery_success")
        [got] = tcp.entries()
        data = body + "\r\n"
        self.assertEqual(got["raw"], "From: Kestrune/3.4.5\r\nAuthentication: ON\r\n"
                         f"Data-Length: {len(data)}\r\n\r\n" + data)
        self.assert_password_never_logged()

    def test_untrusted_server_gets_nothing(self):
        tcp = self.serve(self.pki.untrusted, mode="OK")
        self.assertEqual(self.inbox.post(f"cust\r\n{PASSWORD}\r\n" + XML), "np_delivery_failed")
        self.assert_logged("TLS certificate verification failed: not issued by a trusted CA.")
        self.assert_logged("TCP NON-POLLING RECEIVE API DELIVERY FAILED: Failed to connect to TCP Server.")
        self.assertFalse([e for e in tcp.entries() if "raw" in e])
        self.assert_password_never_logged()


if __name__ == "__main__":
    unittest.main()
