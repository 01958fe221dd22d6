"""The host install: smsgw-host-setup on a scratch root (the layout, what it
keeps and what it refuses), and the Debian package built by cpack from this
build (contents, maintainer scripts, lintian where installed, systemd's own
check of the units)."""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("GW_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
LINKS = {"var/config": "/etc/smsgw", "var/Jobs": "/var/lib/smsgw/Jobs", "var/Inbox": "/var/lib/smsgw/Inbox",
         "var/AddressBook": "/var/lib/smsgw/AddressBook", "var/Joining": "/var/lib/smsgw/Joining"}
DEFAULTS = ["api.conf", "api_server_conf", "general_conf", "http_server_conf", "http_server_conf_1", "mdm0_initstrings", "version"]
PROGRAMS = ["apigate", "inboxkeeper", "mdmlink", "msghub", "postrelay"]


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def install(dest, prefix="/usr"):
    """cmake --install into dest, a root with merged /usr (/bin -> usr/bin)."""
    os.makedirs(os.path.join(dest, "usr", "bin"), exist_ok=True)
    if not os.path.lexists(os.path.join(dest, "bin")):
        os.symlink("usr/bin", os.path.join(dest, "bin"))
    done = run(["cmake", "--install", BUILD, "--prefix", prefix], env=dict(os.environ, DESTDIR=dest))
    if done.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)


def settings(path):
    """The key=value lines of a settings file, as its readers see them."""
    out = {}
    for line in open(path).read().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            out.setdefault(key, value)
    return out


class HostSetup(unittest.TestCase):
    """Each test lays out a fresh scratch root with the installed files."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="hostsetup.", dir=BUILD)
        self.addCleanup(shutil.rmtree, self.root, True)

    def setup_script(self, *args, prefix="/usr"):
        return run([os.path.join(self.root + prefix, "sbin", "smsgw-host-setup"), "--root", self.root] + list(args))

    def at(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_layout_defaults_and_links(self):
        install(self.root)
        done = self.setup_script()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(self.at("/etc/smsgw"))), DEFAULTS)
        for d in ("Jobs", "Inbox", "AddressBook", "Joining"):
            self.assertTrue(os.path.isdir(self.at("/var/lib/smsgw/" + d)), d)
        for link, target in LINKS.items():
            self.assertEqual(os.readlink(self.at(link)), target, link)
        modem = settings(self.at("/etc/smsgw/mdm0_initstrings"))
        self.assertEqual((modem["device"], modem["modem-profile"], modem["status"]),
                         ("/dev/ttyUSB0", "standard", "enable"))
        # No comment line may become an AT command: the driver sends every
        # line that contains the word.
        self.assertFalse([line for line in open(self.at("/etc/smsgw/mdm0_initstrings")) if "initstring" in line])
        self.assertEqual(settings(self.at("/etc/smsgw/general_conf")), {"log_level": "3"})
        self.assertEqual(settings(self.at("/etc/smsgw/http_server_conf"))["status"], "disable")
        self.assertIn("Version : 1.", open(self.at("/etc/smsgw/version")).read())

    def test_settings_are_never_overwritten_and_a_second_run_changes_nothing(self):
        install(self.root)
        self.assertEqual(self.setup_script().returncode, 0)
        with open(self.at("/etc/smsgw/api.conf"), "w") as f:
            f.write("pdu-status=disable\n")
        os.unlink(self.at("/etc/smsgw/http_server_conf_1"))
        done = self.setup_script()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(open(self.at("/etc/smsgw/api.conf")).read(), "pdu-status=disable\n")
        self.assertTrue(os.path.exists(self.at("/etc/smsgw/http_server_conf_1")))

    def test_refuses_what_it_would_have_to_replace(self):
        cases = [  # (what is at /var/Inbox, refused)
            ("empty directory", False),
            ("directory with a file", True),
            ("plain file", True),
            ("link elsewhere", True),
            ("our link", False),
        ]
        for what, refused in cases:
            with self.subTest(what=what):
                shutil.rmtree(self.root)
                os.makedirs(self.root)
                install(self.root)
                inbox = self.at("/var/Inbox")
                os.makedirs(self.at("/var"), exist_ok=True)
                if what.startswith("empty"):
                    os.mkdir(inbox)
                elif what.startswith("directory"):
                    os.mkdir(inbox)
                    open(os.path.join(inbox, "Inbox.db"), "w").close()
                elif what == "plain file":
                    open(inbox, "w").close()
                elif what == "link elsewhere":
                    os.symlink("/srv/inbox", inbox)
                else:
                    os.symlink("/var/lib/smsgw/Inbox", inbox)
                done = self.setup_script()
                if refused:
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(inbox, done.stderr)
                    # A refusal changes nothing.
                    self.assertFalse(os.path.exists(self.at("/etc/smsgw")))
                    self.assertFalse(os.path.lexists(self.at("/var/config")))
                else:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(os.readlink(inbox), "/var/lib/smsgw/Inbox")

    def test_another_prefix_names_the_programs_in_general_conf(self):
        usr = {"driver-program": "/usr/bin/mdmlink", "postrelay-program": "/usr/bin/postrelay"}
        cases = [  # (prefix, /bin is a link to usr/bin, lines expected in general_conf)
            ("/usr", True, {}),
            ("/usr", False, usr),
            ("/opt/smsgw", True, {"driver-program": "/opt/smsgw/bin/mdmlink",
                                  "postrelay-program": "/opt/smsgw/bin/postrelay"}),
        ]
        for prefix, merged, expected in cases:
            with self.subTest(prefix=prefix, merged=merged):
                shutil.rmtree(self.root)
                os.makedirs(self.at("/usr/bin"))
                if not merged:
                    os.makedirs(self.at("/bin"))
                install(self.root, prefix)
                done = self.setup_script(prefix=prefix)
                self.assertEqual(done.returncode, 0, done.stderr)
                got = settings(self.at("/etc/smsgw/general_conf"))
                self.assertEqual({k: v for k, v in got.items() if k != "log_level"}, expected)
                # Run again: no second line.
                self.setup_script(prefix=prefix)
                lines = open(self.at("/etc/smsgw/general_conf")).read().splitlines()
                self.assertEqual(len([l for l in lines if l.startswith("driver-program=")]), 1 if expected else 0)

    def test_remove_takes_settings_data_and_only_its_own_links(self):
        install(self.root)
        self.assertEqual(self.setup_script().returncode, 0)
        os.unlink(self.at("/var/AddressBook"))
        os.symlink("/srv/book", self.at("/var/AddressBook"))  # the admin's
        done = self.setup_script("--remove")
        self.assertEqual(done.returncode, 0, done.stderr)
        for gone in ("/etc/smsgw", "/var/lib/smsgw", "/var/config", "/var/Jobs", "/var/Inbox", "/var/Joining"):
            self.assertFalse(os.path.lexists(self.at(gone)), gone)
        self.assertEqual(os.readlink(self.at("/var/AddressBook")), "/srv/book")


class Package(unittest.TestCase):
    """cpack from this build into a scratch directory, then the checks."""

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="cpack.", dir=BUILD)
        done = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.out])
        if done.returncode != 0:
            raise AssertionError("cpack failed:\n" + done.stdout + done.stderr)
        debs = [f for f in os.listdir(cls.out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.out, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_contents_and_control(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = {line.split()[-1].lstrip(".") for line in listing if not line.startswith("d")}
        expected = ({"/usr/bin/" + p for p in PROGRAMS}
                    | {"/usr/share/smsgw/config/" + f for f in DEFAULTS}
                    | {"/usr/lib/systemd/system/msghub.service", "/usr/lib/systemd/system/inboxkeeper.service",
                       "/usr/lib/systemd/system/apigate.service",
                       "/usr/sbin/smsgw-host-setup", "/usr/share/doc/smsgw/copyright",
                       "/usr/share/doc/smsgw/changelog.gz", "/usr/share/doc/smsgw/README.md",
                       "/usr/share/man/man8/smsgw-host-setup.8.gz"}
                    | {f"/usr/share/man/man1/{p}.1.gz" for p in PROGRAMS + ["gwctl"]})
        self.assertTrue(expected <= files, sorted(expected - files))
        # Only the host's programs: no test or benchmark program, nothing in /etc.
        extra = {f for f in files - expected if not f.startswith("/usr/bin/gwctl")}
        self.assertEqual(extra, set())
        self.assertTrue(all(" root/root " in line for line in listing), listing)
        self.assertEqual(self.field("Package"), "smsgw")
        depends = self.field("Depends")
        for dep in ("libsqlite3-0", "libc6", "psmisc"):
            self.assertIn(dep, depends)
        control = tempfile.mkdtemp(dir=self.out)
        run(["dpkg-deb", "-e", self.deb, control])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)
        self.assertIn("smsgw-host-setup", open(os.path.join(control, "postinst")).read())
        self.assertIn("rm -rf \"$root/etc/smsgw\"", open(os.path.join(control, "postrm")).read())

    def test_lintian_reports_no_error(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/package-test.sh installs it)")
        done = run(["lintian", "--no-tag-display-limit", self.deb])
        errors = [line for line in done.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], done.stdout)

    def test_systemd_accepts_the_units(self):
        root = tempfile.mkdtemp(dir=self.out)
        run(["dpkg-deb", "-x", self.deb, root])
        units = [os.path.join(root, "usr/lib/systemd/system", u) for u in ("msghub.service", "inboxkeeper.service", "apigate.service")]
        for unit in units:
            text = open(unit).read()
            exec_start = [l.split("=", 1)[1] for l in text.splitlines() if l.startswith("ExecStart=")]
            self.assertEqual(len(exec_start), 1)
            self.assertTrue(shlex.split(exec_start[0])[0].startswith("/usr/bin/"), exec_start)
            self.assertTrue(os.access(root + shlex.split(exec_start[0])[0], os.X_OK))
        self.assertIn("SuccessExitStatus=1", open(units[0]).read())
        # The check wants the programs at their installed paths: the
        # package's bin directory laid over /usr/bin in a private mount
        # namespace.
        script = (f"mount --make-rprivate / && mount -t overlay overlay -o lowerdir={root}/usr/bin:/usr/bin /usr/bin"
                  f" && exec systemd-analyze verify {' '.join(units)}")
        done = run(["unshare", "--mount", "sh", "-c", script])
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
