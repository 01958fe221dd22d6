"""The web GUI's commands through UDP 20205 against a running msghub under
compressed time: the address book, groups and trigger objects with their
exact replies and response files, save and restart, re-sort, the settings
and device commands, and hostile datagrams."""
import os
import shutil
import signal
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "harness"))
from gwbench import Appliance, BenchError, wait_until  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from wholesystem import WholeSystemCase  # noqa: E402

RF = "/var/run/RESPONSE_FILE"
CONFIG = {
    # The driver is started once at boot and never again.
    "mdm0_initstrings": "initstring1=AT\nstatus=disable\n",
    "http_server_conf": "protocol=1\nstatus=enable\ntimeout=30\n",
    "international_dialing": "int-dialing=enable\nmax-digits=12\n",
    "trigger_broadcast": "", "trigger_ctrl": "", "preconf_sms": "", "authenticate_list": "",
}


def entry(name, number, description=""):
    text = f"^|^{name}^|^{number}^|^{description}^|^"
    return f"{len(text)}{text}"


def trailer(count):
    text = f"^|^MAX_ELEMENTS={count}"
    return f"{len(text)}{text}"


def record(body):
    return f"{len(body) + 3}^|^{body}"


def start_hub(app):
    hub = app.spawn([app.program("msghub")], name="msghub")

    def answers():
        try:
            return app.gui_request("get-sms total-entries phone_book^|^", timeout=1.0).isdigit()
        except (socket.timeout, OSError):
            if not hub.running():
                raise BenchError("msghub ended:\n" + hub.stderr()[-3000:])
            return False
    wait_until(answers, "msghub to answer on 20205", 60)
    # The boot-time driver has no modem here; it is not restarted.
    for pid in app.pids("mdmlink"):
        app.agent("signal", pid=pid, sig=int(signal.SIGKILL))
    wait_until(lambda: not app.pids("mdmlink"), "the driver to be gone", 30)
    return hub


class GuiCommands(WholeSystemCase):
    @classmethod
    def new_appliance(cls):
        return Appliance(modem=False, config=CONFIG)

    @classmethod
    def start_system(cls):
        cls.hub = start_hub(cls.app)

    def request(self, payload):
        return self.app.gui_request(payload)

    def run_table(self, steps):
        for step in steps:
            command, reply = step[0], step[1]
            with self.subTest(command=command[:80]):
                self.assertEqual(self.request(command), reply)
                if len(step) > 2:
                    self.assertEqual(self.app.read(RF), step[2])

    # The tests run in name order and share one server.
    def test_1_contacts_and_groups(self):
        self.run_table([
            ("get-sms phone_book 1^|^", RF, trailer(0)),
            ("add-sms phone_book Ann Lee^|^555^|^neighbour^|^", "SUCCESS"),
            ("add-sms phone_book Ann Lee^|^555^|^again^|^", "ERROR:Duplicates exits already"),
            ("add-sms groups Friends^|^", "SUCCESS"),
            ("add-sms groups Work^|^Ann Lee^|^555^|^", "SUCCESS"),
            ("add-sms phone_book Bob^|^556^|^^|^Friends^|^", "SUCCESS"),
            ("add-sms group Friends^|^Ann Lee^|^555^|^", "SUCCESS"),
            ("add-sms group Friends^|^Ann Lee^|^999^|^", "ERROR"),
            ("get-sms group Friends^|^1^|^", RF, entry("Ann Lee", "555", "neighbour") + entry("Bob", "556") + trailer(2)),
            ("get-sms groups ", RF, "Friends\nWork\nMAX_ELEMENTS=2\n"),
            ("get-sms phone_book An^|^1^|^", RF, entry("Ann Lee", "555", "neighbour") + trailer(1)),
            ("get-sms phone_book Jo^|^1^|^", "ERROR"),
            ("get-sms phone_book Al^|^1^|^", "ERROR:Search is Unsuccesful."),
            ("get-sms phone_number 556^|^", RF, "Bob^|^556^|^^|^\n"),
            ("get-sms phone_number 000^|^", "ERROR"),
            ("edit-sms phone_book Bob^|^556^|^Bob^|^556^|^new text^|^", "SUCCESS"),
            ("edit-sms phone_book Bob^|^556^|^Bobby^|^559^|^moved^|^", "SUCCESS"),
            ("edit-sms phone_book Bobby^|^559^|^Ann Lee^|^555^|^x^|^", "ERROR:Edit Failed"),
            ("get-sms group Friends^|^1^|^", RF, entry("Ann Lee", "555", "neighbour") + entry("Bobby", "559", "moved") + trailer(2)),
            ("edit-sms groups Work^|^Team^|^", "SUCCESS"),
            ("edit-sms groups Nope^|^Other^|^", "ERROR:Group Doesnot Exist"),
            ("del-sms group Team^|^Ann Lee^|^555^|^", "SUCCESS"),
            ("get-sms group Team^|^1^|^", RF, trailer(0)),
            ("del-sms groups Team^|^", "SUCCESS"),
            ("get-sms group Team^|^1^|^", "SUCCESS", trailer(0)),
            ("del-sms phone_book Nobody^|^1^|^", "ERROR:Element Not Found"),
            ("get-sms total-entries phone_book^|^", "2"),
            ("get-sms total-entries groups^|^", "1"),
        ])
        # Pages of ten with the book's total.
        for i in range(21):
            self.assertEqual(self.request(f"add-sms phone_book Zed{i:02d}^|^7{i:02d}^|^^|^"), "SUCCESS")
        self.assertEqual(self.request("get-sms phone_book 11^|^"), RF)
        self.assertEqual(self.app.read(RF), "".join(entry(f"Zed{i:02d}", f"7{i:02d}") for i in range(8, 18)) + trailer(23))
        self.assertEqual(self.request("get-sms phone_book Zed^|^1^|^"), RF)
        self.assertTrue(self.app.read(RF).endswith(trailer(21)))
        self.assertEqual(self.request("get-sms phone_book Zed^|^21^|^"), RF)
        self.assertEqual(self.app.read(RF), entry("Zed20", "720") + trailer(21))
        pairs = "".join(f"Zed{i:02d}^|^7{i:02d}^|^" for i in range(21))
        self.assertEqual(self.request("del-sms phone_book " + pairs), "SUCCESS")
        self.assertEqual(self.request("get-sms total-entries phone_book^|^"), "2")

    def test_2_trigger_objects(self):
        app = self.app
        self.run_table([
            ("add-sms trigger sms enc=0^|^2^|^Meet^|^at six^|^Friends]|[^|^YES^|^Bobby]|[559]|[^|^", "SUCCESS"),
            ("add-sms trigger sms enc=0^|^1^|^meet^|^x^|^Friends]|[^|^NO^|^[null]]|[^|^",
             "ERROR:Broadcast Trigger Already Exists."),
            ("get-sms trigger sms^|^", "/var/config/trigger_broadcast"),
            ("get-sms total-entries trigger^|^sms^|^", "1"),
            ("get-sms total-entries trigger^|^ctrl_data^|^", "5"),
            ("edit-sms trigger sms 1^|^enc=0^|^3^|^Meet^|^at seven^|^Friends]|[^|^YES^|^Bobby]|[559]|[^|^",
             "ERROR: SUCCESS"),
            ("add-sms trigger preconf_sms enc=0^|^Hello^|^Friends]|[^|^", "SUCCESS"),
            ("add-sms trigger preconf_sms enc=0^|^HELLO^|^[null]]|[^|^", "ERROR:Pre Configured message already exists."),
            ("edit-sms trigger preconf_sms 1^|^enc=0^|^Hi^|^Friends]|[^|^", "ERROR: SUCCESS"),
            ("get-sms total-entries trigger^|^preconf_sms^|^", "1"),
            ("add-sms trigger auth-list Bobby^|^559^|^", "SUCCESS"),
            ("add-sms trigger auth-list bobby^|^559^|^", "Authenticate user already exists."),
            ("add-sms trigger auth-list Al^|^1^|^", "SUCCESS"),
            ("del-sms trigger auth-list Al^|^1^|^", "SUCCESS"),
        ])
        self.assertEqual(app.read("/var/config/authenticate_list"), record("Bobby^|^559^|^"))
        # Contact and group changes reach the trigger files.
        self.assertEqual(self.request("edit-sms phone_book Bobby^|^559^|^Rob^|^559^|^moved^|^"), "SUCCESS")
        self.assertEqual(self.request("edit-sms groups Friends^|^Pals^|^"), "SUCCESS")
        self.assertEqual(app.read("/var/config/trigger_broadcast"),
                         record("enc=0^|^3^|^Meet^|^at seven^|^Pals]|[^|^YES^|^Rob]|[559]|[^|^"))
        self.assertEqual(app.read("/var/config/authenticate_list"), record("Rob^|^559^|^"))
        self.assertEqual(app.read("/var/config/preconf_sms"), record("enc=0^|^Hi^|^Pals]|[^|^"))
        self.run_table([
            ("del-sms trigger sms 1^|^", "SUCCESS"),
            ("del-sms trigger sms 1^|^", "ERROR"),
            ("del-sms trigger preconf_sms 7^|^", "ERROR"),
            ("del-sms trigger preconf_sms 1^|^", "SUCCESS"),
            ("del-sms trigger auth-list Rob^|^559^|^", "SUCCESS"),
            ("get-sms total-entries trigger^|^sms^|^", "0"),
        ])

    def test_3_save_restart_and_resort(self):
        app = self.app
        self.assertEqual(self.request("save-address-book"), "Invalid String to Parse")
        self.assertEqual(self.request("save-address-book ^|^"), "SUCCESS")
        listing = entry("Ann Lee", "555", "neighbour") + entry("Rob", "559", "moved") + trailer(2)
        self.hub.signal(signal.SIGTERM)
        self.hub.wait(30)
        type(self).hub = start_hub(app)
        self.assertEqual(self.request("get-sms phone_book 1^|^"), RF)
        self.assertEqual(app.read(RF), listing)
        self.assertEqual(self.request("get-sms group Pals^|^1^|^"), RF)
        self.assertEqual(app.read(RF), entry("Ann Lee", "555", "neighbour") + entry("Rob", "559", "moved") + trailer(2))
        # Keyed by number: the listing order follows the numbers.
        self.assertEqual(self.request("add-sms phone_book Aaron^|^999^|^^|^"), "SUCCESS")
        self.assertEqual(self.request("sort-address-book sort 1?x^|^"), "SUCCESS")
        self.assertEqual(self.request("sort-address-book sort 1^|^"), "ERROR")
        self.assertEqual(self.request("get-sms phone_book 1^|^"), RF)
        self.assertEqual(app.read(RF), entry("Ann Lee", "555", "neighbour") + entry("Rob", "559", "moved")
                         + entry("Aaron", "999") + trailer(3))
        self.run_table([
            ("get-sms phone_book 55^|^1^|^", RF, entry("Ann Lee", "555", "neighbour") + entry("Rob", "559", "moved") + trailer(2)),
            ("edit-sms phone_book Aaron^|^999^|^Aaron^|^100^|^^|^", "SUCCESS"),
            ("del-sms phone_book Aaron^|^100^|^", "SUCCESS"),
            ("get-sms group Pals^|^1^|^", RF, entry("Ann Lee", "555", "neighbour") + entry("Rob", "559", "moved") + trailer(2)),
            ("sort-address-book sort 0^|^", "SUCCESS"),
            ("get-sms phone_book 1^|^", RF, listing),
        ])

    def test_4_settings_and_device_commands(self):
        app = self.app
        driver = app.udp(40403)
        listener = app.udp(32000)
        client = app.unix_dgram("/var/run/UNIXSOCKETHTTP")
        driver.settimeout(30)
        listener.settimeout(30)
        client.settimeout(30)
        try:
            self.assertEqual(self.request("sms-modem-reset 1"), "SUCCESS")
            self.assertEqual(driver.recv(200), b"cmd reset_modem".ljust(100, b"\0"))

            self.assertEqual(self.request("get-sms international-dialing dialing^|^"), "checked")
            self.assertEqual(self.request("add-sms international-dialing max-digits^|^15^|^"), "SUCCESS")
            self.assertEqual(driver.recv(200), b"cmd set_international_num_dial 15".ljust(100, b"\0"))
            self.assertEqual(app.read("/var/config/international_dialing"), "int-dialing=enable\nmax-digits=15\n")
            self.assertEqual(self.request("add-sms international-dialing dialing^|^disable^|^"), "SUCCESS")
            self.assertEqual(driver.recv(200), b"cmd set_international_num_dial 0".ljust(100, b"\0"))
            self.assertEqual(app.read("/var/config/international_dialing"), "int-dialing=disable\nmax-digits=0\n")
            self.assertEqual(self.request("get-sms international-dialing dialing^|^"), "")

            self.assertEqual(self.request("add-sms modem x AT+CSQ 1"), "SUCCESS")
            self.assertEqual(listener.recv(200), b"set signal_strength_cmd 1 AT+CSQ\0")
            self.assertEqual(driver.recv(200), b"cmd signal_strength_cmd AT+CSQ".ljust(100, b"\0"))

            self.assertEqual(self.request("set-sms-http set-sms-timer 120 "), "SUCCESS")
            self.assertEqual(client.recv(200), b"set-sms-timer  120^|^\0")
            self.assertEqual(app.read("/var/config/http_server_conf"), "protocol=1\nstatus=enable\ntimeout=120\n")
        finally:
            driver.close()
            listener.close()
            client.close()

        # The delivery switch: a running client is stopped, and started again.
        fake = "/tmp/postrelay"
        shutil.copy("/bin/sleep", app.path(fake))
        relay = app.spawn([fake, "1000"], name="relay")
        wait_until(lambda: app.pids("postrelay"), "the stand-in client to run", 30)
        self.assertEqual(self.request("set-sms-http set-sms-status disable "), "SUCCESS")
        self.assertEqual(relay.wait(30), -signal.SIGTERM)
        self.assertEqual(app.read("/var/config/http_server_conf"), "protocol=1\nstatus=disable\ntimeout=120\n")
        self.assertEqual(self.request("set-sms-http set-sms-status enable "), "SUCCESS")
        app.wait_for(lambda: app.syslog(text="Starting postrelay."), "the delivery client to start")
        self.assertEqual(app.read("/var/config/http_server_conf"), "protocol=1\nstatus=enable\ntimeout=120\n")

    def test_5_job_cancel(self):
        app = self.app
        for n, priority in enumerate([1, 2, 2, 3]):
            path = f"/tmp/request-{n + 1}-0-{priority}"
            app.write(path, "user)|(0)|(2)|(hi)|(NUMBER:6:111^|^)|(NAME::)|(GROUP::")
            self.assertEqual(self.request("send-sms " + path), "OK")
        app.wait_for(lambda: (app.read("/var/run/job_stats_file") or "").startswith("4\n"), "four stored jobs")
        self.assertEqual(self.request("sms-jobs-cancel 2"), "SUCCESS")
        self.assertEqual(app.read("/var/run/job_stats_file").split("\n")[:4], ["2", "1", "0", "1"])
        app.wait_for(lambda: any(c["argv"] == ["2"] for c in app.standin_calls("api_stats_cleanup")),
                     "the statistics clean-up")
        self.assertEqual(self.request("sms-jobs-cancel -1"), "ERROR")
        self.assertEqual(self.request("sms-jobs-cancel 0"), "SUCCESS")
        self.assertEqual(app.read("/var/run/job_stats_file").split("\n")[:4], ["0", "0", "0", "0"])

    def test_6_hostile_datagrams(self):
        app = self.app
        before = self.request("get-sms total-entries phone_book^|^")
        long_name = "N" * 600
        self.run_table([
            ("nospaces", "Invalid String to Parse"),
            ("", "Invalid String to Parse"),
            ("add-sms phone_book", "Invalid String to Parse"),
            ("add-sms phone_book Ann^|^", "Invalid String to Parse"),
            ("edit-sms phone_book Ann^|^", "ERROR"),
            ("add-sms phone_book A]|[B^|^1^|^^|^", "ERROR"),
            ("add-sms groups X]|[Y^|^", "ERROR"),
            ("add-sms phone_book " + long_name[:580] + "^|^", "Invalid String to Parse"),
            ("get-sms phone_book " + long_name[:570] + "^|^1^|^", "ERROR"),
            ("sms-jobs-cancel", "Invalid String to Parse"),
            ("set-sms-http set-sms-status enable\nhostname=evil ", "ERROR"),
        ])
        # Binary bytes and a 600-byte payload.
        self.assertEqual(self.request(b"add-sms phone_book \x01\xff^|^\x02\x03^|^\x80^|^"), "SUCCESS")
        self.assertEqual(self.request(b"del-sms phone_book \x01\xff^|^\x02\x03^|^"), "SUCCESS")
        self.assertIn(self.request(("add-sms phone_book " + "x" * 600)[:600]), ("Invalid String to Parse",))

        # Length datagrams that lie: too short, too long, not a number.
        with app.udp() as s:
            s.settimeout(5)
            for length, payload in ((b"5", b"get-sms total-entries phone_book^|^"), (b"500", b"get-sms x"),
                                    (b"abc", b"get-sms total-entries groups^|^"), (b"-7", b"x")):
                s.sendto(length, ("127.0.0.1", 20205))
                s.sendto(payload, ("127.0.0.1", 20205))
                try:
                    s.recv(65536)
                except socket.timeout:
                    pass
        self.assertTrue(self.hub.running())
        self.assertEqual(self.request("get-sms total-entries phone_book^|^"), before)
        self.assertEqual(self.request("save-address-book ^|^"), "SUCCESS")
        book = app.read("/var/AddressBook/Address_Book")
        self.assertEqual(len(book.splitlines()), int(before))


if __name__ == "__main__":
    unittest.main()
