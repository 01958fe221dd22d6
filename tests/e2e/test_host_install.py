"""The gateway as installed on a general Linux host: cmake --install of this
build into a fresh root, laid over the sandbox's /usr (with its own /etc),
smsgw-host-setup, then inboxkeeper and msghub started by their systemd units'
own ExecStart lines with the default host settings, the simulated modem's pty
at /dev/ttyUSB0. One send request reaches the network; one message the
network delivers is in the inbox and at the customer's strict HTTP server;
SIGTERM stops msghub with status 1, which the unit counts as clean."""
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

UNITS = "usr/lib/systemd/system"


def exec_start(root, unit):
    with open(os.path.join(root, UNITS, unit)) as f:
        lines = [l.split("=", 1)[1] for l in f.read().splitlines()
                 if l.startswith("ExecStart=")]
    assert len(lines) == 1, lines
    return shlex.split(lines[0])


class HostInstall(unittest.TestCase):
    """One installed host per class; tests run in name order."""

    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="host-install.", dir=build_dir())
        done = subprocess.run(["cmake", "--install", build_dir(), "--prefix", "/usr"], capture_output=True,
                              text=True, env=dict(os.environ, DESTDIR=cls.tree))
        if done.returncode != 0:
            shutil.rmtree(cls.tree, True)
            raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)
        # ttyS0 as well for a msghub that still starts the driver on the
        # appliance's port.
        cls.app = app = Appliance(programs={}, install_root=cls.tree, tty_names=("ttyUSB0", "ttyS0"))
        app.__enter__()
        cls.peers = []
        try:
            rc, out, err = app.run(["/usr/sbin/smsgw-host-setup"])
            if rc != 0:
                raise AssertionError(f"smsgw-host-setup failed ({rc}): {out}{err}")
            app.write("/etc/smsgw/http_server_conf_1",
                      f"hostname=127.0.0.1\nport={HTTP_PORT}\ndefault-page=in/post.php\n")
            cls.web = http_customer(app)
            cls.peers.append(cls.web)
            cls.inbox = app.spawn(exec_start(cls.tree, "inboxkeeper.service"), name="inboxkeeper")
            wait_until(lambda: os.path.exists(app.path("/var/run/SQL_RECVAPI")), "inboxkeeper's sockets", 30)
            cls.hub = app.spawn(exec_start(cls.tree, "msghub.service"), name="msghub")
            wait_until(lambda: app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)
            cls.gui = InboxDisplayClient(app)
            cls.peers.append(cls.gui)
        except BaseException:
            cls.tearDownClass()
            raise

    failed = False

    def tearDown(self):
        result = getattr(self._outcome, "result", None)
        problems = (getattr(result, "errors", []) + getattr(result, "failures", [])) if result else []
        if any(getattr(t, "test_case", t) is self for t, _ in problems):
            type(self).failed = True

    @classmethod
    def tearDownClass(cls):
        for peer in cls.peers:
            peer.close()
        cls.app.close(failed=cls.failed)
        shutil.rmtree(cls.tree, True)

    def test_1_layout_and_default_settings(self):
        app = self.app
        links = {"/var/config": "/etc/smsgw", "/var/Jobs": "/var/lib/smsgw/Jobs",
                 "/var/Inbox": "/var/lib/smsgw/Inbox", "/var/AddressBook": "/var/lib/smsgw/AddressBook"}
        for link, target in links.items():
            self.assertEqual(os.readlink(app.path(link)), target)
        self.assertIn("device=/dev/ttyUSB0\n", app.read("/etc/smsgw/mdm0_initstrings"))
        # The databases are where the host keeps data.
        wait_until(lambda: os.path.exists(app.path("/var/lib/smsgw/Jobs/PendingJobs.db")), "the job database", 30)
        wait_until(lambda: os.path.exists(app.path("/var/lib/smsgw/Inbox/Inbox.db")), "the inbox database", 30)
        # The installed driver runs, started by the installed msghub.
        driver, = app.pids("mdmlink")
        rc, cmdline, _ = app.run(["cat", f"/proc/{driver}/cmdline"])
        self.assertTrue(cmdline.startswith("/bin/mdmlink\0/dev/tty"), cmdline)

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

    def test_4_gwctl_status_is_healthy(self):
        if not os.path.exists(os.path.join(self.tree, "usr/bin/gwctl")):
            self.skipTest("this build installs no gwctl")
        rc, out, err = self.app.run(["/usr/bin/gwctl", "status"])
        self.assertEqual(rc, 0, out + err)

    def test_9_sigterm_stops_msghub_with_status_1(self):
        self.hub.signal(signal.SIGTERM)
        self.assertEqual(self.hub.wait(60), 1)


if __name__ == "__main__":
    unittest.main()
