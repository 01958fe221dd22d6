"""The web GUI's JSON endpoints on the whole system in the sandbox under
compressed time: a received message on the inbox page and in the event
list (read from the sandbox's syslog capture through the event-log
setting), a preconfigured message through msghub's trigger files, a CSV
import and export through msghub's importer, a settings change, and the
inbox cleared. The endpoints need a signed-in session; until apigate offers sign-in
(apigate admin-password, POST /gui/login) the class is skipped."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from apigate_support import Gateway, wait_until  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402

CAPTURE = "/var/log/syslog.jsonl"
PASSWORD = "correct horse battery"
API_CONF = f"request-timeout=300\nevent-log={CAPTURE}\n"


class GuiEndpoints(WholeSystemCase):
    @classmethod
    def new_appliance(cls):
        cls.gw = Gateway(config={"api_server_conf": API_CONF, "general_conf": "log_level=3\n"})
        return cls.gw

    @classmethod
    def start_system(cls):
        rc, _, err = cls.app.run(["env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                  cls.app.program("apigate"), "admin-password"], input=PASSWORD + "\n")
        if rc != 0 and "unexpected argument" in err:
            raise unittest.SkipTest("apigate has no GUI sign-in yet (apigate admin-password)")
        if rc != 0:
            raise AssertionError(f"apigate admin-password: {err}")
        status, headers, body = cls.gw.call({"method": "POST", "path": "/gui/login", "unchecked": True,
                                             "body": {"user": "admin", "password": PASSWORD}}, key=False)[0]
        assert status == 200, (status, body)
        cls.cookie = headers["set-cookie"].split(";")[0]
        cls.csrf = body["csrf"]


    def gui(self, method, path, body=None, query=""):
        r = {"method": method, "path": "/api/v1/gui/" + path + (("?" + query) if query else ""), "unchecked": True,
             "headers": {"Cookie": self.cookie, "X-CSRF-Token": self.csrf}}
        if body is not None:
            r["body"] = body
        return self.gw.call(r, key=False)[0]

    def test_the_gui_endpoints_on_the_running_system(self):
        # A message from the network: on the inbox page and in the event list.
        self.app.modem.deliver("+4917", "<script>alert(1)</script>", scts="15/12/31,23:59:58+04", route="cmt")

        def page():
            status, _, body = self.gui("GET", "inbox", query="start=1")
            return body if status == 200 and body["total"] == 1 else None
        body = wait_until(page, "the message on the inbox page", 90)
        m = body["messages"][0]
        self.assertEqual((m["sender"], m["date"], m["text"], m["status"]),
                         ("4917", "2015-12-31", "<script>alert(1)</script>", "unread"))  # PDU mode: no plus

        def received():
            status, _, body = self.gui("GET", "events", query="kind=received&q=script")
            return body["entries"] if status == 200 and body["entries"] else None
        entries = wait_until(received, "the received message in the event list", 60)
        self.assertEqual((entries[0]["kind"], entries[0]["peer"]), ("received", "4917"))

        # The dashboard is gwctl's status JSON.
        status, _, dash = self.gui("GET", "dashboard")
        self.assertEqual(status, 200)
        self.assertTrue(dash["msghub"]["running"])

        # A preconfigured message through msghub's own trigger files.
        self.assertEqual(self.gui("POST", "preconf", {"message": "Back at 5", "groups": []})[0], 201)
        status, _, body = self.gui("GET", "preconf")
        self.assertEqual(body, {"messages": [{"id": 1, "message": "Back at 5", "groups": []}]})
        self.assertEqual(self.gui("POST", "preconf", {"message": "x^|^y"})[0], 400)

        # CSV in and out through msghub's importer and exporter.
        status, _, body = self.gui("POST", "contacts/import", {
            "csv": "Phone,Name\n+4915100001,Ann Lee\n+4915100002,Bob\n", "header": True,
            "columns": {"name": 1, "number": 0}})
        self.assertEqual((status, body), (200, {"imported": 2, "rejected": 0}))
        status, headers, text = self.gui("GET", "contacts.csv")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/csv"))
        self.assertIn("Ann,Lee,,+4915100001\r\n", text)

        # A setting, written into its file with the other lines kept.
        status, _, body = self.gui("PUT", "settings/log", {"log_level": 4})
        self.assertEqual((status, body["log_level"]), (200, 4))
        self.assertEqual(self.app.read("/var/config/general_conf"), "log_level=4\n")

        self.assertEqual(self.gui("POST", "inbox/clear")[0], 200)
        wait_until(lambda: self.gui("GET", "inbox")[2]["total"] == 0, "the inbox to be cleared", 60)


if __name__ == "__main__":
    unittest.main()
