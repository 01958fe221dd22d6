"""Command-line conventions of the gateway's programs, and what they say
when started without root: the built programs, run in the sandbox (a
program that ignored its arguments would otherwise start on the machine)."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "harness"))
from gwbench import Appliance, build_dir  # noqa: E402

PROGRAMS = ["msghub", "mdmlink", "inboxkeeper", "postrelay", "gwctl"]
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# The sanitizer build's runtime must not insist on coming first (faketime is preloaded).
ENV = ["env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"]


def project_version():
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M).group(1)


def path_of(name):
    return os.path.join(build_dir(), name, name)


class Arguments(unittest.TestCase):
    def test_help_version_and_refused_arguments(self):
        version = project_version()
        # (arguments, status, what standard output starts with, standard error)
        cases = [
            (["--help"], 0, "Usage: {name} ", ""),
            (["--version"], 0, "{name} " + version + "\n", ""),
            (["--bogus"], 2, "", "{name}: unknown option '--bogus' (see '{name} --help')\n"),
            (["-h"], 2, "", "{name}: unknown option '-h' (see '{name} --help')\n"),
            (["--help", "--version"], 2, "", "{name}: unknown option '--help' (see '{name} --help')\n"),
        ]
        # The driver takes its device from the last argument and passes over
        # earlier ones, so it has no "one too many".
        extra = {"msghub": ["extra"], "inboxkeeper": ["extra"], "postrelay": ["extra"],
                 "gwctl": ["status", "extra"]}
        with Appliance(modem=False) as app:
            for name in PROGRAMS:
                rows = cases + ([(extra[name], 2, "", "{name}: unexpected argument 'extra' (see '{name} --help')\n")]
                                if name in extra else [])
                for args, status, out, err in rows:
                    rc, got_out, got_err = app.run(ENV + [path_of(name)] + args, timeout=30)
                    what = f"{name} {' '.join(args)}"
                    self.assertEqual(rc, status, what + ": " + got_err)
                    self.assertTrue(got_out.startswith(out.format(name=name)), what + ": " + got_out)
                    self.assertEqual(got_err, err.format(name=name), what)
                    if args == ["--help"]:
                        self.assertTrue(got_out.endswith("\n") and len(got_out.splitlines()) < 60, what)


class WithoutRoot(unittest.TestCase):
    def test_says_what_it_lacks_and_fails(self):
        with Appliance(modem=False, config={"general_conf": "log_level=3\n"}) as app:
            for name in ["msghub", "inboxkeeper", "postrelay"]:
                rc, _, err = app.run(NOBODY + ENV + [path_of(name)], timeout=30)
                self.assertNotEqual(rc, 0, name + ": " + err)
                self.assertRegex(err, rf"(?m)^{name}: needs root: cannot .*: Permission denied$", name)
            self.assertRegex(err, "postrelay: needs root: cannot bind /var/run/UNIXSOCKETHTTP: Permission denied")

    def test_a_driver_without_msghub_says_what_it_misses(self):
        with Appliance(modem=False, config={"general_conf": "log_level=3\n"}) as app:
            rc, _, err = app.run(ENV + [path_of("mdmlink"), "/dev/ttyS0"], timeout=30)
            self.assertEqual(rc, 1, err)
            self.assertRegex(err, r"(?m)^mdmlink: cannot find msghub's job flags \(shared memory key 12; "
                                  r"is msghub running\?\): No such file or directory$")


if __name__ == "__main__":
    unittest.main()
