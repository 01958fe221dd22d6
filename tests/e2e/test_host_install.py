"""The gateway as installed on a general Linux host: cmake --install of this
build into a fresh root, laid over the sandbox's /usr (with its own /etc),
smsgw-host-setup, then inboxkeeper and msghub started by their systemd units'
own ExecStart lines with the default host settings (a standard modem at
/dev/ttyUSB0) and a PIN-locked SIM whose PIN is in the PIN file. One send
request reaches the network; one message the network delivers is in the
inbox and at the customer's strict HTTP server; gwctl shows both; the modem
unplugged and plugged in again is picked up again (gwctl fails meanwhile);
SIGTERM stops msghub with status 1, which the unit counts as clean."""
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import request_text  # noqa: E402
from postrelay_support import HTTP_PORT, Appliance, http_customer, wait_until  # noqa: E402
from gwbench import build_dir  # noqa: E402
from inbox_peers import InboxDisplayClient  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402

UNITS = "usr/lib/systemd/system"
SIM_PIN = "4321"
# gwctl of a sanitizer build keeps its own leaks to itself.
GWCTL = ["env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "/usr/bin/gwctl", "status", "--json",
         "--log", "/var/log/syslog.jsonl"]


def exec_start(root, unit):
    with open(os.path.join(root, UNITS, unit)) as f:
        lines = [l.split("=", 1)[1] for l in f.read().splitlines()
                 if l.startswith("ExecStart=")]
    assert len(lines) == 1, lines
    return shlex.split(lines[0])


class HostInstall(WholeSystemCase):
    """One installed host per class; tests run in name order."""

    @classmethod
    def new_appliance(cls):
        cls.tree = tempfile.mkdtemp(prefix="host-install.", dir=build_dir())
        cls.addClassCleanup(shutil.rmtree, cls.tree, True)
        done = subprocess.run(["cmake", "--install", build_dir(), "--prefix", "/usr"], capture_output=True,
                              text=True, env=dict(os.environ, DESTDIR=cls.tree))
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)
        return Appliance(programs={}, install_root=cls.tree, device="/dev/ttyUSB0",
                         personality="standard", sim_pin=SIM_PIN)

    @classmethod
    def start_system(cls):
        app = cls.app
        rc, out, err = app.run(["/usr/sbin/smsgw-host-setup"])
        if rc != 0:
            raise AssertionError(f"smsgw-host-setup failed ({rc}): {out}{err}")
        app.write("/etc/smsgw/http_server_conf_1",
                  f"hostname=127.0.0.1\nport={HTTP_PORT}\ndefault-page=in/post.php\n")
        app.write("/etc/smsgw/mdm0_sim_pin", f"pin={SIM_PIN}\n")
        os.chmod(app.path("/etc/smsgw/mdm0_sim_pin"), 0o600)
        cls.web = cls.close_later(http_customer(app))
        cls.inbox = app.spawn(exec_start(cls.tree, "inboxkeeper.service"), name="inboxkeeper")
        wait_until(lambda: os.path.exists(app.path("/var/run/SQL_RECVAPI")), "inboxkeeper's sockets", 30)
        cls.hub = app.spawn(exec_start(cls.tree, "msghub.service"), name="msghub")
        wait_until(lambda: app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)
        cls.gui = cls.close_later(InboxDisplayClient(app))

    def test_1_layout_and_default_settings(self):
        app = self.app
        links = {"/var/config": "/etc/smsgw", "/var/Jobs": "/var/lib/smsgw/Jobs",
                 "/var/Inbox": "/var/lib/smsgw/Inbox", "/var/AddressBook": "/var/lib/smsgw/AddressBook",
                 "/var/Joining": "/var/lib/smsgw/Joining"}
        for link, target in links.items():
            self.assertEqual(os.readlink(app.path(link)), target)
        self.assertIn("device=/dev/ttyUSB0\n", app.read("/etc/smsgw/mdm0_initstrings"))
        # The databases are where the host keeps data.
        wait_until(lambda: os.path.exists(app.path("/var/lib/smsgw/Jobs/PendingJobs.db")), "the job database", 30)
        wait_until(lambda: os.path.exists(app.path("/var/lib/smsgw/Inbox/Inbox.db")), "the inbox database", 30)
        # The installed driver runs, started by the installed msghub.
        driver, = app.pids("mdmlink")
        rc, cmdline, _ = app.run(["cat", f"/proc/{driver}/cmdline"])
        self.assertEqual(cmdline, "/bin/mdmlink\0/dev/ttyUSB0\0")
        # The standard profile: the PIN went in once, no vendor command went out.
        self.assertEqual(app.modem.settings()["pin_state"], "unlocked")
        sent = app.modem.transcript_bytes("in", 0).decode("latin-1")
        self.assertNotIn("AT+WIND", sent)
        self.assertEqual(sent.count("AT+CPIN=" + SIM_PIN + "\r"), 1)
        self.assertEqual(app.syslog(text=SIM_PIN), [])

    def test_2_send_request_reaches_the_network(self):
        app = self.app
        mark = len(app.modem.submitted())
        app.write("/tmp/hostreq-0-0-2", request_text("from the host", numbers=("+4915100001",)))
        self.assertIn(app.gui_request("send-sms /tmp/hostreq-0-0-2"), ("", "OK"))
        got = wait_until(lambda: app.modem.submitted()[mark:], "the message at the network", 120)
        self.assertEqual([(m["number"], m["text"]) for m in got], [("+4915100001", "from the host")])

    def test_3_delivered_message_in_the_inbox_and_at_the_customer(self):
        app = self.app
        self.assertEqual(app.gui_request("set-sms-http set-sms-status enable "), "SUCCESS")
        wait_until(lambda: app.pids("postrelay"), "postrelay to run", 60)
        app.modem.deliver(sender="+4915112345", text="to-the-host-inbox", scts="26/12/20,12:00:01+04")
        posts = wait_until(lambda: [e for e in self.web.entries() if "to-the-host-inbox" in e.get("body", "")],
                           "the post at the customer's server", 120)
        self.assertEqual((posts[0]["method"], posts[0]["url"]), ("POST", "/in/post.php"))
        self.assertEqual([e for e in self.web.entries() if "clientError" in e], [])
        count, _, _, records = self.gui.display(1, 1)
        self.assertEqual(count, 1)
        self.assertIn("4915112345", records[0][1])
        self.assertEqual(records[0][4], "to-the-host-inbox")

    def gwctl(self):
        rc, out, err = self.app.run(GWCTL)
        return rc, json.loads(out) if out.strip() else None

    def test_4_gwctl_shows_the_sent_and_the_received_message(self):
        got = wait_until(lambda: (lambda r: r if r[0] == 0 and r[1]["inbox"]["stored"] >= 1
                                  and (r[1]["messages"]["sent_total"] or 0) >= 1
                                  and (r[1]["messages"]["received_since_start"] or 0) >= 1 else None)(self.gwctl()),
                         "gwctl to show a healthy gateway with both messages", 90)
        rc, report = got
        self.assertEqual(report["driver"]["device"], "/dev/ttyUSB0")
        self.assertTrue(report["driver"]["running"] and report["modem"]["sim_ready"], report)
        self.assertTrue(report["delivery"]["enabled"], report)

    def test_5_unplug_and_replug_survived(self):
        app = self.app
        app.unplug()
        rc, report = wait_until(lambda: (lambda r: r if r[0] != 0 else None)(self.gwctl()),
                                "gwctl to report the modem gone", 90)
        self.assertIn(rc, (3, 4, 5), report)
        app.replug()
        wait_until(lambda: self.gwctl()[0] == 0, "gwctl to report the gateway healthy again", 120)
        self.assertTrue(self.hub.running())
        mark = len(app.modem.submitted())
        app.write("/tmp/hostreq-0-0-5", request_text("after the replug", numbers=("+4915100002",)))
        self.assertIn(app.gui_request("send-sms /tmp/hostreq-0-0-5"), ("", "OK"))
        got = wait_until(lambda: [m for m in app.modem.submitted()[mark:] if m["text"] == "after the replug"],
                         "the message after the replug at the network", 120)
        self.assertEqual(got[0]["number"], "+4915100002")

    def test_9_sigterm_stops_msghub_with_status_1(self):
        self.hub.signal(signal.SIGTERM)
        self.assertEqual(self.hub.wait(60), 1)


if __name__ == "__main__":
    unittest.main()
