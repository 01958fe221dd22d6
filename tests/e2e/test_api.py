"""The HTTP API end to end in the sandbox under compressed time: sends over
HTTPS reach the simulated network and their status follows them, received
messages come out as JSON byte for byte, contacts and groups made through
the API are used as recipients, and every refusal is a 4xx with a JSON body
that reaches nothing behind the front end. Clients: curl and Python's
http.client, both checking the server's certificate."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from apigate_support import CERT, SIM, Gateway, wait_until  # noqa: E402
from gwbench import PYTHON  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402


class GatewayCase(WholeSystemCase):
    config = None

    @classmethod
    def new_appliance(cls):
        cls.gw = Gateway(config=cls.config)
        return cls.gw

    def send(self, body, **kw):
        return self.gw.one("POST", "/api/v1/messages", body, **kw)

    def submitted_to(self, numbers, timeout=120):
        """Waits until the network has had a message for every number; the records."""
        def got():
            recs = self.app.modem.submitted(include_refused=True)
            seen = {r["number"]: r for r in recs}
            return [seen[n] for n in numbers] if all(n in seen for n in numbers) else None
        return wait_until(got, f"messages to {numbers}", timeout, interval=0.1)


class Sending(GatewayCase):
    def test_a_send_over_https_reaches_the_network_and_is_followed_to_sent(self):
        # curl, as the README's first example does.
        rc, out, err = self.gw.curl("-w", "\n%{http_code}", "-H", "X-API-Key: " + self.gw.key,
                                    "-H", "Content-Type: application/json",
                                    "-d", json.dumps({"to": ["+4915100001"], "text": "Hello from curl"}),
                                    "https://localhost:8443/api/v1/messages")
        self.assertEqual(rc, 0, err)
        body, code = out.rsplit("\n", 1)
        self.assertEqual(code, "202")
        answer = json.loads(body)
        self.assertIn(answer["state"], ("queued", "dispatched"))
        [rec] = self.submitted_to(["+4915100001"])
        self.assertEqual((rec["text"], rec["coding"]), ("Hello from curl", "7bit"))
        final = self.gw.wait_state(answer["id"], ("sent",))
        self.assertEqual(final["status_code"], 0)
        self.assertRegex(final["created"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        # Another client, a long text in UCS2 and a priority.
        text = "Привет, " + "мир! " * 20 + "\U0001F600"
        status, _, answer = self.send({"to": ["+4915100002"], "text": text, "priority": 3})
        self.assertEqual(status, 202, answer)
        self.gw.wait_state(answer["id"], ("sent",))
        parts = [r for r in self.app.modem.submitted() if r["number"] == "+4915100002"]
        self.assertGreater(len(parts), 1)
        self.assertEqual({p["coding"] for p in parts}, {"ucs2"})
        self.assertEqual("".join(p["text"] for p in sorted(parts, key=lambda p: p["concat"]["seq"])), text)

        # While the driver is busy the next requests wait in msghub's job
        # store: "queued", then sent in turn. (The network is slow to answer.)
        self.app.modem.fault("slow", count=4, prefix="AT+CMGS", delay=3, stage="submit")
        burst = self.gw.call(*[{"method": "POST", "path": "/api/v1/messages", "fresh": False,
                                "body": {"to": [f"+49151000{40 + i}"], "text": f"burst {i}"}} for i in range(4)])
        self.assertEqual([b[0] for b in burst], [202] * 4, burst)
        self.assertIn("queued", [b[2]["state"] for b in burst])
        for b in burst:
            self.gw.wait_state(b[2]["id"], ("sent",))

        # They appear in the list, newest first.
        status, _, listing = self.gw.one("GET", "/api/v1/messages?start=4&limit=2")
        self.assertEqual(status, 200)
        self.assertEqual([m["id"] for m in listing["messages"]], [answer["id"], answer["id"] - 1])
        self.assertGreaterEqual(listing["total"], 6)

    def test_a_recipient_the_network_refuses_is_reported(self):
        self.app.modem.refuse_numbers(["+4915100666"])
        self.addCleanup(self.app.modem.refuse_numbers, [])
        status, _, one = self.send({"to": ["+4915100666"], "text": "nobody home"})
        self.assertEqual(status, 202, one)
        final = self.gw.wait_state(one["id"], ("failed",), timeout=300)
        self.assertEqual(final["status_code"], 4)
        self.assertTrue(final["reason"])
        status, _, two = self.send({"to": ["+4915100666", "+4915100667"], "text": "half home"})
        self.assertEqual(status, 202, two)
        final = self.gw.wait_state(two["id"], ("partly_failed",), timeout=300)
        self.assertEqual(final["status_code"], 1)

    def test_a_retried_call_with_the_same_idempotency_key_sends_once(self):
        body = {"to": ["+4915100010"], "text": "exactly once"}
        first = self.send(body, headers={"Idempotency-Key": "order-77"})
        again = self.send(body, headers={"Idempotency-Key": "order-77"})
        self.assertEqual(first[0], 202)
        self.assertEqual((again[0], again[2]), (first[0], first[2]))
        self.assertEqual(again[1].get("idempotent-replayed"), "true")
        other = self.send({"to": ["+4915100010"], "text": "something else"}, headers={"Idempotency-Key": "order-77"})
        self.assertEqual((other[0], other[2]["error"]["code"]), (409, "idempotency_conflict"))
        self.gw.wait_state(first[2]["id"], ("sent",))
        # Another key's same idempotency key is its own.
        second_key = self.gw.make_key("other")
        third = self.gw.one("POST", "/api/v1/messages", body, headers={"Idempotency-Key": "order-77"}, key=second_key)
        self.assertEqual(third[0], 202)
        self.assertNotEqual(third[2]["id"], first[2]["id"])
        self.gw.wait_state(third[2]["id"], ("sent",))
        self.assertEqual(len([r for r in self.app.modem.submitted() if r["number"] == "+4915100010"]), 2)

    def test_contacts_and_groups_made_through_the_api_are_recipients(self):
        gw = self.gw
        for name, number in (("Ann Lee", "+4915100021"), ("Bob", "+4915100022")):
            status, _, body = gw.one("POST", "/api/v1/contacts", {"name": name, "number": number, "description": "x"})
            self.assertEqual(status, 201, body)
        status, _, body = gw.one("POST", "/api/v1/groups", {"name": "Team", "members": [{"name": "Bob", "number": "+4915100022"}]})
        self.assertEqual(status, 201, body)
        status, _, page = gw.one("GET", "/api/v1/contacts?search=Ann")
        self.assertEqual((status, [c["name"] for c in page["contacts"]]), (200, ["Ann Lee"]))
        status, _, members = gw.one("GET", "/api/v1/groups/Team/members")
        self.assertEqual((status, [c["number"] for c in members["members"]]), (200, ["+4915100022"]))

        status, _, answer = self.send({"contacts": ["Ann Lee"], "groups": ["Team"], "text": "to the team"})
        self.assertEqual(status, 202, answer)
        self.submitted_to(["+4915100021", "+4915100022"])
        self.gw.wait_state(answer["id"], ("sent",))

        status, _, answer = self.send({"contacts": ["Nobody"], "text": "lost"})
        self.assertEqual((status, answer["error"]["code"]), (422, "unknown_recipient"))
        self.assertEqual(self.gw.one("GET", f"/api/v1/messages/{answer['id']}")[2]["state"], "failed")

        status, _, body = gw.one("PUT", "/api/v1/contacts?name=Bob&number=%2B4915100022",
                                 {"name": "Bob", "number": "+4915100023", "description": "moved"})
        self.assertEqual(status, 200, body)
        status, _, members = gw.one("GET", "/api/v1/groups/Team/members")
        self.assertEqual([c["number"] for c in members["members"]], ["+4915100023"])  # kept in the group
        self.assertEqual(gw.one("DELETE", "/api/v1/contacts?name=Bob&number=%2B4915100023")[0], 200)
        self.assertEqual(gw.one("DELETE", "/api/v1/contacts?name=Bob&number=%2B4915100023")[0], 404)
        self.assertEqual(gw.one("DELETE", "/api/v1/groups/Team")[0], 200)
        self.assertEqual(gw.one("GET", "/api/v1/groups")[2]["total"], 0)


class Receiving(GatewayCase):
    def test_received_messages_are_fetched_as_json_byte_for_byte(self):
        gw = self.gw
        scts = "26/12/20,12:00:0%d+04"
        hostile = "Hi 'you' & <them>? 100% ]|[ \"q\" \\ {}[]~"
        self.app.modem.deliver(sender="+4915112345", text=hostile, scts=scts % 1)
        self.app.modem.deliver(sender="+4915112346", text="h\u00e9llo \u0416 \U0001F600", coding="ucs2", scts=scts % 2)
        self.app.modem.deliver(sender="+4915112347", data=bytes([1, 0x25, 0x7F, 0x80, 0xFF]), coding="8bit",
                               scts=scts % 3)
        wait_until(lambda: gw.one("GET", "/api/v1/inbox/count")[2]["unread"] == 3, "three unread messages", 120)
        self.assertEqual(gw.one("GET", "/api/v1/inbox/count?sender=4915112346")[2]["unread"], 1)

        status, _, got = gw.one("POST", "/api/v1/inbox/fetch", {"max": 2})
        self.assertEqual(status, 200, got)
        self.assertEqual(got["count"], 2)
        first, second = got["messages"]
        self.assertEqual((first["sender"], first["date"], first["time"], first["encoding"], first["text"]),
                         ("4915112345", "2026-12-20", "12:00:01", "gsm7", hostile))
        self.assertEqual(bytes.fromhex(first["data_hex"]), hostile.encode("latin-1"))
        self.assertEqual(first["sim_number"], SIM)
        self.assertEqual((second["encoding"], second["text"]), ("ucs2", "h\u00e9llo \u0416 \U0001F600"))
        self.assertEqual(bytes.fromhex(second["data_hex"]), "h\u00e9llo \u0416 \U0001F600".encode("utf-16-be"))
        status, _, got = gw.one("POST", "/api/v1/inbox/fetch", raw="", headers={})
        self.assertEqual(status, 200, got)
        [third] = got["messages"]
        self.assertEqual((third["encoding"], third["text"], third["data_hex"]), ("8bit", None, "01257F80FF"))
        self.assertEqual(gw.one("GET", "/api/v1/inbox/count")[2]["unread"], 0)
        self.assertEqual(gw.one("POST", "/api/v1/inbox/fetch", {})[2], {"messages": [], "count": 0})


class Described(GatewayCase):
    def test_every_documented_operation_answers_as_described(self):
        """Each operation once with success; every answer of this class is
        checked against docs/openapi.json by the client (apigate_support)."""
        gw = self.gw
        steps = [
            ("GET", "/api/v1/health", None), ("POST", "/api/v1/contacts", {"name": "Cy", "number": "+4915100031"}),
            ("PUT", "/api/v1/contacts?name=Cy&number=%2B4915100031", {"name": "Cy", "number": "+4915100032", "description": "d"}),
            ("GET", "/api/v1/contacts?start=1&limit=5", None),
            ("POST", "/api/v1/groups", {"name": "Crew"}), ("GET", "/api/v1/groups", None),
            ("POST", "/api/v1/groups/Crew/members", {"members": [{"name": "Cy", "number": "+4915100032"}]}),
            ("GET", "/api/v1/groups/Crew/members", None),
            ("POST", "/api/v1/messages", {"groups": ["Crew"], "text": "described"}),
            ("GET", "/api/v1/messages", None), ("GET", "/api/v1/messages/1", None),
            ("GET", "/api/v1/inbox/count", None), ("POST", "/api/v1/inbox/fetch", {"max": 1}),
            ("DELETE", "/api/v1/groups/Crew/members?name=Cy&number=%2B4915100032", None),
            ("PUT", "/api/v1/groups/Crew", {"name": "Crew2"}), ("DELETE", "/api/v1/groups/Crew2", None),
            ("DELETE", "/api/v1/contacts?name=Cy&number=%2B4915100032", None),
        ]
        for method, path, body in steps:
            status, _, answer = gw.one(method, path, body)
            self.assertLess(status, 300, (method, path, answer))
        documented = {(m.upper(), t) for t, ops in gw.description.doc["paths"].items() for m in ops if m != "parameters"}
        succeeded = {(m, t) for m, t, status in gw.description.seen if status < 300}
        self.assertEqual(documented - succeeded, set())


class Refusals(GatewayCase):
    """Every refusal: a 4xx with a JSON error body, nothing behind the front end."""

    def nothing_reached_msghub(self, before):
        self.assertEqual(self.app.modem.submitted(include_refused=True), before)
        leftovers = [n for n in os.listdir(self.app.path("/var/tmp/")) if n.startswith("api")]
        self.assertEqual(leftovers, [])

    def test_refused_requests_get_a_json_error_and_reach_nothing(self):
        key = {"X-API-Key": self.gw.key}
        long_text = "x" * 6000
        forged = self.gw.key[:-1] + ("A" if self.gw.key[-1] != "A" else "B")
        wait_until(lambda: self.app.modem.submitted(), "the driver's loop-back message")
        before = self.app.modem.submitted(include_refused=True)
        cases = [  # (request, status, code)
            ({"method": "GET", "path": "/api/v1/messages", "headers": {}}, 401, "unauthorized"),
            ({"method": "GET", "path": "/api/v1/messages", "headers": {"X-API-Key": forged}}, 401, "unauthorized"),
            ({"method": "GET", "path": "/api/v1/messages", "headers": {"Authorization": "Bearer nonsense"}}, 401, "unauthorized"),
            ({"method": "POST", "path": "/api/v1/messages", "raw": "{\"to\": [\"1\"], ", "headers": dict(key, **{"Content-Type": "application/json"})}, 400, "invalid_json"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"to": "+4915100001", "text": "x"}, "headers": key}, 400, "wrong_type"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"to": ["+4915100001"], "text": "x", "cc": []}, "headers": key}, 400, "unknown_field"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"to": ["+4915100001"]}, "headers": key}, 400, "missing_field"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"text": "x"}, "headers": key}, 400, "no_recipients"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"to": ["+4915100001"], "text": long_text}, "headers": key}, 422, "text_too_long"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"to": ["+49151^|^00001"], "text": "x"}, "headers": key}, 400, "invalid_number"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"to": ["1; reboot"], "text": "x"}, "headers": key}, 400, "invalid_number"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"to": ["+" + "1" * 21], "text": "x"}, "headers": key}, 400, "invalid_number"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"to": [str(n) for n in range(101)], "text": "x"}, "headers": key}, 400, "too_many_recipients"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"contacts": ["a)|(b"], "text": "x"}, "headers": key}, 400, "invalid_name"),
            ({"method": "POST", "path": "/api/v1/messages", "body": {"to": ["1"], "text": "x)|(y"}, "headers": key}, 400, "invalid_text"),
            ({"method": "POST", "path": "/api/v1/messages", "raw": "x" * 20000, "headers": dict(key, **{"Content-Type": "application/json"})}, 413, "body_too_large"),
            ({"method": "POST", "path": "/api/v1/messages", "raw": "{}", "headers": dict(key, **{"Content-Type": "text/plain"})}, 415, "unsupported_media_type"),
            ({"method": "DELETE", "path": "/api/v1/messages", "headers": key}, 405, "method_not_allowed"),
            ({"method": "GET", "path": "/api/v1/nothing", "headers": key}, 404, "not_found"),
            ({"method": "GET", "path": "/api/v1/messages/0", "headers": key}, 404, "not_found"),
            ({"method": "GET", "path": "/api/v1/messages/99999999999", "headers": key}, 404, "not_found"),
            ({"method": "GET", "path": "/api/v1/messages?limit=1000", "headers": key}, 400, None),
            ({"method": "GET", "path": "/api/v1/messages?start=1x", "headers": key}, 400, None),
            ({"method": "GET", "path": "/api/v1/contacts?colour=red", "headers": key}, 400, "unknown_parameter"),
            ({"method": "POST", "path": "/api/v1/contacts", "body": {"name": "<img src=x onerror=alert(1)>", "number": "1", "description": "a^|^b"}, "headers": key}, 400, "invalid_value"),
        ]
        for request, status, code in cases:
            with self.subTest(request=json.dumps(request)[:120]):
                [(got, headers, body)] = self.gw.call(request, key=False)
                self.assertEqual(got, status, body)
                self.assertTrue(headers.get("content-type", "").startswith("application/json"), headers)
                self.assertIsInstance(body, dict, body)
                if code:
                    self.assertEqual(body["error"]["code"], code, body)
                self.assertTrue(body["error"]["message"])
        self.nothing_reached_msghub(before)
        self.assertFalse(os.path.exists(self.app.path("/var/config/api_stat.st")) and
                         os.path.getsize(self.app.path("/var/config/api_stat.st")) > 4)

    def test_what_the_http_library_refuses_is_answered_in_json_too(self):
        script = r'''
import json, socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[1])
for data in (b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n",
             b"NONSENSE\r\n\r\n",
             # A body far beyond any limit is refused unread, and the server goes on.
             b"POST /api/v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n{"):
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", 8443)), server_hostname="localhost") as s:
        s.sendall(data)
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(65536)
        head, _, body = got.partition(b"\r\n\r\n")
        length = int([h.split(b":")[1] for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")][0])
        while len(body) < length:
            body += s.recv(65536)
        print(json.dumps([head.split(b" ")[1].decode(), body.decode()]))
'''
        rc, out, err = self.app.run([PYTHON, "-c", script, CERT])
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        for line in lines:
            status, body = json.loads(line)
            self.assertTrue(status.startswith("4"), line)
            self.assertIn("code", json.loads(body)["error"])
        self.assertEqual(self.gw.one("GET", "/api/v1/health", key=False)[0], 200)

    def test_key_commands_refuse_bad_names_and_unknown_keys(self):
        def key(*args):
            return self.app.run(["env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                 self.app.program("apigate"), "key", *args])
        for name in ("", "n" * 65, "tab\there", "del\x7f"):
            with self.subTest(name=name):
                rc, out, err = key("create", name)
                self.assertEqual((rc, out), (2, ""))
                self.assertIn("apigate: a key name is 1 to 64 printable characters", err)
        rc, out, _ = key("create", "n" * 64)
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"^gw_")
        rc, out, err = key("revoke", "gw_nosuchkey")
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("apigate: no key gw_nosuchkey", err)
        rc, out, _ = key("list")
        self.assertEqual(rc, 0)
        self.assertIn("\tactive\t" + "n" * 64 + "\n", out)

    def test_health_needs_no_key_and_says_nothing_more(self):
        status, headers, body = self.gw.one("GET", "/api/v1/health", key=False)
        self.assertEqual((status, body), (200, {"status": "up", "programs": "up", "modem": "up"}))

    def test_failed_keys_are_limited_per_address_and_no_secret_is_logged(self):
        wrong = "gw_00000000_" + "A" * 43
        # From an address of its own, so the other tests are not held back.
        answers = self.gw.call(*[{"method": "GET", "path": "/api/v1/messages", "fresh": False, "source": "127.0.0.9"}] * 11,
                               key=wrong)
        self.assertEqual([a[0] for a in answers], [401] * 10 + [429])
        self.assertTrue(int(answers[-1][1]["retry-after"]) > 0)
        log = json.dumps(self.app.syslog()) + self.gw.api.stderr()
        self.assertNotIn(self.gw.key, log)
        self.assertNotIn(self.gw.key[12:], log)
        self.assertNotIn("A" * 43, log)

    def test_the_gui_signs_in_with_a_password_and_a_session_needs_its_csrf_token(self):
        apigate = ["env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", self.app.program("apigate")]
        rc, out, err = self.app.run(apigate + ["admin-password"], input="7 chars\n")
        self.assertNotEqual(rc, 0, out)
        rc, out, err = self.app.run(apigate + ["admin-password"], input="right-password-1\n")
        self.assertEqual(rc, 0, err)
        # Each part from an address of its own, so the limits hold back nothing else.
        wrong = {"method": "POST", "path": "/gui/login", "body": {"user": "admin", "password": "wrong-password"},
                 "source": "127.0.0.10"}
        right = {"method": "POST", "path": "/gui/login", "body": {"user": "admin", "password": "right-password-1"}}
        page, *refused = self.gw.call({"method": "GET", "path": "/", "unchecked": True}, *[wrong] * 5,
                                      dict(right, source="127.0.0.10"), key=False)
        self.assertEqual(page[0], 200)
        self.assertEqual(page[1]["content-type"], "text/html; charset=utf-8")
        self.assertEqual(page[1]["content-security-policy"],
                         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                         "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'")
        self.assertEqual(page[1]["x-frame-options"], "DENY")
        self.assertEqual([a[0] for a in refused], [401] * 5 + [429])
        self.assertTrue(int(refused[-1][1]["retry-after"]) > 0)

        [(status, headers, body)] = self.gw.call(dict(right, source="127.0.0.11"), key=False)
        self.assertEqual(status, 200, body)
        self.assertEqual(set(body), {"user", "csrf"})
        cookie = headers["set-cookie"].split(";")[0]
        answers = self.gw.call(
            {"method": "GET", "path": "/api/v1/messages", "headers": {"Cookie": "theme=x; " + cookie}},
            {"method": "POST", "path": "/api/v1/contacts", "body": {"name": "Csrf Test", "number": "1"},
             "headers": {"Cookie": cookie}, "unchecked": True}, key=False)
        answers += self.gw.call({"method": "GET", "path": "/api/v1/gui/dashboard", "unchecked": True})  # a key
        self.assertEqual([a[0] for a in answers], [200, 403, 403], answers)
        self.assertEqual(answers[1][2]["error"]["code"], "csrf")
        log = json.dumps(self.app.syslog()) + self.gw.api.stderr()
        self.assertNotIn("right-password-1", log)
        self.assertNotIn(cookie.split("=", 1)[1], log)

    def test_the_certificate_is_checked_and_its_fingerprint_logged(self):
        rc, out, err = self.app.run(["curl", "-sS", "https://localhost:8443/api/v1/health"])
        self.assertNotEqual(rc, 0)  # not trusted without the certificate
        rc, out, err = self.app.run(["openssl", "x509", "-in", CERT, "-noout", "-fingerprint", "-sha256"])
        self.assertEqual(rc, 0, err)
        fingerprint = out.strip().split("=", 1)[1]
        self.assertIn("fingerprint: " + fingerprint, self.gw.api.stderr())
        # Plain HTTP on the TLS port gets no answer.
        rc, out, err = self.app.run(["curl", "-sS", "-m", "10", "http://localhost:8443/api/v1/health"])
        self.assertNotEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
