"""The web GUI in a real browser: Debian's chromium, driven by playwright-core
(tests/browser/run.js), inside the appliance sandbox against the whole
gateway under compressed time. The browser runs in real time and trusts
exactly the gateway's self-signed certificate. Elements are found by their
labels, roles and headings, as a person finds them. Screenshots of the main
pages go to <build dir>/browser-shots."""
import csv
import io
import json
import os
import shutil
import socket
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "harness"))
from apigate_support import BASE, CERT, Gateway, wait_until  # noqa: E402
from gwbench import BenchError, build_dir  # noqa: E402
from postrelay_support import Customer  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402

BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser")
RUNNER = os.path.join(os.path.realpath(BROWSER), "run.js")
CUSTOMER_JS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "harness", "customer_server.js")
SOCKET = "/tmp/gui-browser.sock"
PASSWORD = "correct horse battery"
PUSH_PORT = 8081  # not the one in the settings file at the start
# The browser and its driver keep real time: the sandbox's clock would
# make every wait of theirs twenty times shorter.
REAL_TIME = ["env", "-u", "LD_PRELOAD", "-u", "FAKETIME", "-u", "FAKETIME_SHARED"]
ENV = ["env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"]


def admin_password_missing(app):
    """Why the GUI cannot be signed in to with this build, or None."""
    rc, usage, err = app.run(ENV + [app.program("apigate"), "--help"], timeout=600)
    if rc != 0 or "admin-password" not in usage:
        return "this apigate has no 'apigate admin-password' command, so no admin can sign in to the GUI"
    return None


class Browser:
    """The runner in the sandbox, one chromium for the whole class; each
    scenario is one request on its socket."""

    def __init__(self, app, shots):
        self.app = app
        config = {"base": BASE, "cert": CERT, "shots": shots, "user": "admin", "password": PASSWORD}
        self.proc = app.spawn(REAL_TIME + ["/usr/bin/node", RUNNER, json.dumps(config), "--serve", SOCKET],
                              name="browser")

        def up():
            if not self.proc.running():
                raise BenchError("the browser runner ended:\n" + self.proc.stderr()[-3000:])
            return "serving on" in app.read_log("browser.out")
        wait_until(up, "the browser to start", 120, interval=0.1)

    def run(self, scenario, **params):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(300)
            s.connect(self.app.path(SOCKET))
            s.sendall((json.dumps({"scenario": scenario, "params": params}) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    raise BenchError("the browser runner closed the connection:\n" + self.proc.stderr()[-3000:])
                data += chunk
        return json.loads(data)

    def close(self):
        if self.proc.running():
            try:
                self.run("quit")
            except (OSError, BenchError):
                pass


class GuiInBrowser(WholeSystemCase):
    """Tests share one gateway and one browser; each makes its own data."""

    @classmethod
    def new_appliance(cls):
        cls.gw = Gateway(config={"http_server_conf_1": "hostname=127.0.0.1\nport=8080\ndefault-page=sms/incoming\n"})
        return cls.gw

    @classmethod
    def start_system(cls):
        missing = admin_password_missing(cls.app)
        if missing:
            raise unittest.SkipTest(missing)
        # The hash is slow by design, slower still in the sanitizer build;
        # the time-outs are on the sandbox's compressed clock.
        rc, out, err = cls.app.run(ENV + [cls.app.program("apigate"), "admin-password"], input=PASSWORD + "\n",
                                   timeout=1200)
        if rc != 0:
            raise BenchError(f"apigate admin-password: {rc} {err}")
        cls.shots = os.path.join(build_dir(), "browser-shots")
        shutil.rmtree(cls.shots, ignore_errors=True)
        cls.browser = Browser(cls.app, cls.shots)

    @classmethod
    def stop_system(cls):
        cls.browser.close()

    def scenario(self, name, **params):
        """The scenario's result; fails the test with what the browser saw."""
        got = self.browser.run(name, **params)
        if not got.get("ok"):
            self.fail(f"browser scenario {name} failed: {got.get('error')}\n"
                      f"dialogs: {got.get('dialogs')}\nCSP: {got.get('csp')}\nconsole: {got.get('console')}\n"
                      f"page:\n{got.get('page_text', '')}")
        return got["result"]

    def api(self, method, path, body=None):
        status, _, answer = self.gw.one(method, path, body)
        self.assertLess(status, 300, (method, path, answer))
        return answer

    def unread(self):
        return self.api("GET", "/api/v1/inbox/count")["unread"]

    def test_sign_in(self):
        got = self.scenario("signin")
        self.assertEqual(got["wrong_status"], 401)
        self.assertTrue(got["wrong_alert"], "a wrong password is said on the page")
        self.assertEqual(got["cookie"], [{"httpOnly": True, "secure": True, "sameSite": "Strict", "path": "/"}])
        self.assertFalse(got["script_sees_cookie"])

    def test_every_page_opens_without_an_error(self):
        pages = [("Dashboard", "dashboard"), ("Send", "send"), ("Sent", "sent"), ("Inbox", "inbox"),
                 ("Address book", "contacts"), ("Groups", "groups"), ("Triggers", "triggers"),
                 ("Settings", "settings"), ("Events", "events")]
        got = self.scenario("tour", pages=pages)
        self.assertEqual(got["alerts"], {name: [] for name, _ in pages})
        self.assertLessEqual(got["phone_scroll_width"], 380, "the send page fits a phone's width")
        for _, shot in pages:
            self.assertTrue(os.path.getsize(os.path.join(self.shots, shot + ".png")) > 0)

    def test_sends_to_a_number_a_contact_and_a_group_reach_sent(self):
        self.api("POST", "/api/v1/contacts", {"name": "Gui Ann", "number": "+4915100201"})
        self.api("POST", "/api/v1/contacts", {"name": "Gui Bob", "number": "+4915100202"})
        self.api("POST", "/api/v1/groups", {"name": "Gui Crew", "members": [{"name": "Gui Bob", "number": "+4915100202"}]})
        got = self.scenario("send", number="+4915100200", contact="Gui Ann", group="Gui Crew")
        for one, number, text in zip(got["sent"], ["+4915100200", "+4915100201", "+4915100202"],
                                     ["GUI to a number", "GUI to a contact", "GUI to a group"]):
            self.assertEqual(self.api("GET", f"/api/v1/messages/{one['id']}")["state"], "sent", one)
            recs = [r for r in self.app.modem.submitted() if r["number"] == number]
            self.assertEqual([r["text"] for r in recs], [text])

    def test_a_received_sms_is_on_the_inbox_page_and_counted_on_the_dashboard(self):
        texts = ["Inbox check one", "Inbox check \u00e9t\u00e9 \u0416"]
        before = self.unread()
        self.app.modem.deliver(sender="+4915112301", text=texts[0], scts="26/12/20,12:00:01+04")
        self.app.modem.deliver(sender="+4915112302", text=texts[1], coding="ucs2", scts="26/12/20,12:00:02+04")
        wait_until(lambda: self.unread() == before + 2, "the two messages in the inbox", 120, interval=0.2)
        got = self.scenario("inbox", texts=texts, dashboard={"Unread": before + 2})
        senders = {row[0] for row in got["rows"]}
        self.assertTrue({"4915112301", "4915112302"} <= {s.lstrip("+") for s in senders}, got["rows"])

    def test_contact_and_group_added_edited_and_deleted(self):
        contact = {"name": "Gui Cara", "number": "+4915100301", "description": "first",
                   "new_number": "+4915100302", "new_description": "moved"}
        group = {"name": "Gui Team", "new_name": "Gui Squad", "member": {"name": "Gui Dan", "number": "+4915100303"}}
        self.api("POST", "/api/v1/contacts", group["member"])
        got = self.scenario("addressbook", contact=contact, group=group)
        self.assertIn(["Gui Cara", "+4915100301", "first"], [r[:3] for r in got["added"]])
        self.assertIn(["Gui Cara", "+4915100302", "moved"], [r[:3] for r in got["edited"]])
        self.assertNotIn("Gui Cara", [r[0] for r in got["deleted"]])
        self.assertIn("Gui Squad", [r[0] for r in got["renamed"]])
        self.assertNotIn("Gui Team", [r[0] for r in got["renamed"]])
        self.assertIn(["Gui Dan", "+4915100303"], [r[:2] for r in got["members"]])
        self.assertEqual(got["completed"], "+4915100303", "a known contact's number is filled in")
        self.assertNotIn("Gui Squad", [r[0] for r in got["groups_after"]])
        # The server agrees.
        self.assertEqual(self.api("GET", "/api/v1/contacts?search=Gui%20Cara")["total"], 0)
        self.assertNotIn("Gui Squad", [g["name"] for g in self.api("GET", "/api/v1/groups?limit=100")["groups"]])

    def test_csv_import_with_columns_in_another_order_and_export(self):
        text = "Number,Full name,Note\r\n+4915100401,Csv Eve,from the file\r\n+4915100402,\"Csv Fay, Jr\",second\r\n"
        got = self.scenario("csv", csv=text, columns={"name": 1, "number": 0, "description": 2})
        self.assertEqual(got["imported"]["status"], 200, got["imported"])
        found = {c["name"]: (c["number"], c["description"])
                 for c in self.api("GET", "/api/v1/contacts?search=Csv")["contacts"]}
        self.assertEqual(found, {"Csv Eve": ("+4915100401", "from the file"), "Csv Fay, Jr": ("+4915100402", "second")})
        self.assertIn("Csv Eve", [r[0] for r in got["rows"]])
        self.assertTrue(got["filename"].endswith(".csv"), got["filename"])
        # The export's own layout: the name split at its first blank.
        exported = list(csv.reader(io.StringIO(got["exported"])))
        self.assertEqual(exported[0], ["Firstname", "Lastname", "Description", "Phone-Number"])
        self.assertIn(["Csv", "Eve", "from the file", "+4915100401"], exported)
        self.assertIn("+4915100402", [row[-1] for row in exported])

    def test_push_delivery_switched_on_in_the_page_reaches_the_customer_server(self):
        customer = Customer(self.app, ["/usr/bin/node", CUSTOMER_JS, str(PUSH_PORT), "200"], "customer_http")
        self.addCleanup(customer.close)
        delivery = {"Delivery mode": "push", "Protocol": "http", "Server host name": "127.0.0.1",
                    "Server port": PUSH_PORT, "Page": "gui/incoming"}
        got = self.scenario("settings", forms=[{"heading": "Delivery", "fields": delivery, "save": "save delivery"}])
        self.assertEqual(got["shown"]["Delivery/Server port"], str(PUSH_PORT))
        self.assertEqual(got["shown"]["Delivery/Delivery mode"], "push")
        wait_until(lambda: self.app.pids("postrelay"), "msghub to start the delivery client", 60)
        self.app.modem.deliver(sender="+4915112401", text="Pushed after the GUI switched it on",
                               scts="26/12/20,12:01:00+04")
        posts = wait_until(lambda: [e for e in customer.entries()
                                    if "Pushed after the GUI" in urllib.parse.unquote(e.get("body", ""))],
                           "the push at the customer's server", 120, interval=0.2)
        self.assertEqual((posts[0]["method"], posts[0]["url"]), ("POST", "/gui/incoming"))
        self.assertNotIn("clientError", json.dumps(customer.entries()))
        self.scenario("settings", forms=[{"heading": "Delivery", "fields": {"Delivery mode": "polling"},
                                          "save": "save delivery"}])
        wait_until(lambda: not self.app.pids("postrelay"), "msghub to stop the delivery client", 60)

    def test_a_setting_changed_in_the_page_is_picked_up(self):
        got = self.scenario("settings", forms=[{"heading": "Log", "fields": {"Log level": 5}, "save": "save log"}])
        self.assertEqual(got["shown"]["Log/Log level"], "5")
        conf = self.app.read("/var/config/general_conf")
        self.assertIn("log_level=5", conf.splitlines())
        # The programs read the level again as they trace.
        wait_until(lambda: "Read configured log level value: 5." in self.gw.api.stderr()
                   or "Read configured log level value: 5." in self.app.read_log("msghub.err"),
                   "a program to read the new level", 120, interval=0.2)
        self.scenario("settings", forms=[{"heading": "Log", "fields": {"Log level": 3}, "save": "save log"}])

    def test_hostile_texts_are_shown_as_text_and_run_nothing(self):
        sms = "<script>alert(1)</script>"
        self.app.modem.deliver(sender="+4915112501", text=sms, scts="26/12/20,12:02:00+04")
        wait_until(lambda: self.api("GET", "/api/v1/inbox/count?sender=4915112501")["unread"] == 1,
                   "the hostile message in the inbox", 120, interval=0.2)
        self.scenario("xss", sms=sms, contact="<img src=x onerror=alert(1)>", number="+4915100501")
        found = self.api("GET", "/api/v1/contacts?search=%3Cimg")["contacts"]
        self.assertEqual([c["name"] for c in found], ["<img src=x onerror=alert(1)>"])

    def test_a_change_without_the_csrf_token_is_refused(self):
        got = self.scenario("csrf", contact={"name": "Csrf Gil", "number": "+4915100601"})
        self.assertEqual(got["none"]["status"], 403, got)
        self.assertEqual(got["none"]["body"]["error"]["code"], "csrf")
        self.assertEqual(got["wrong"]["status"], 403, got)
        self.assertEqual(got["read"], 200)
        self.assertEqual(got["right"]["status"], 201, got)
        self.assertEqual(self.api("GET", "/api/v1/contacts?search=Csrf")["total"], 1)

    def test_wrong_passwords_are_limited(self):
        got = self.scenario("ratelimit", tries=6)
        self.assertEqual([a["status"] for a in got["answers"]], [401] * 5 + [429], got)
        self.assertGreater(int(got["answers"][-1]["retry_after"]), 0)
        self.assertTrue(got["alert"], "the page says why")
        # The right password waits out the block too (five minutes of the
        # gateway's compressed time).
        login = {"user": "admin", "password": PASSWORD}
        self.assertEqual(self.gw.one("POST", "/gui/login", login, key=False)[0], 429)
        wait_until(lambda: self.gw.one("POST", "/gui/login", login, key=False)[0] == 200,
                   "the sign-in limit to pass", 120, interval=1)

    def test_the_live_sms_count(self):
        cases = [  # text, characters, parts, encoding
            ("a" * 160, 160, 1, "GSM 7-bit"),
            ("a" * 161, 161, 2, "GSM 7-bit"),
            ("a" * 306, 306, 2, "GSM 7-bit"),
            ("a" * 307, 307, 3, "GSM 7-bit"),
            ("^", 2, 1, "GSM 7-bit"),  # the extension table: escape + code
            ("[" * 80, 160, 1, "GSM 7-bit"),
            ("[" * 81, 162, 2, "GSM 7-bit"),  # a part never splits escape and code
            ("\u00e9t\u00e9", 3, 1, "GSM 7-bit"),
            ("\u20ac", 1, 1, "UCS2"),  # in the GSM tables, but the server sends it as UCS2
            ("\u00e7a", 2, 1, "UCS2"),  # ISO-8859-1, not GSM
            ("\U0001F600", 2, 1, "UCS2"),  # two UTF-16 units
            ("\u0416" * 70, 70, 1, "UCS2"),
            ("\u0416" * 71, 71, 2, "UCS2"),
            ("\u0416" * 134, 134, 2, "UCS2"),
            ("\u0416" * 135, 135, 3, "UCS2"),
        ]
        got = self.scenario("count", cases=[c[0] for c in cases], typed="Hello \u20ac")
        if got["table"] is None:
            self.skipTest("the page does not expose window.GW.countSms")
        for (text, chars, parts, encoding), counted in zip(cases, got["table"]):
            with self.subTest(text=text[:12], length=len(text)):
                self.assertEqual((counted["characters"], counted["parts"], counted["encoding"]), (chars, parts, encoding))
        self.assertRegex(got["live"], r"\b7 characters\b.*\b1 parts?\b.*UCS2")

    def test_sign_out_ends_the_session(self):
        got = self.scenario("signout")
        self.assertEqual(got["session_after"], 401)


if __name__ == "__main__":
    unittest.main()
