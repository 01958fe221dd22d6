"""One sandboxed appliance per test class: brought up once before the class's
tests, closed after them, its logs kept when set-up or a test failed."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "harness"))
from gwbench import Appliance  # noqa: E402,F401


class WholeSystemCase(unittest.TestCase):
    """A class says which system it needs in new_appliance() (an Appliance,
    or anything entered and left like one that holds it as .app) and what
    runs on it in start_system(); stop_system() lets go of what
    start_system() took (only after a set-up that went through)."""

    @classmethod
    def new_appliance(cls):
        raise NotImplementedError

    @classmethod
    def start_system(cls):
        pass

    @classmethod
    def stop_system(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.failed = False
        cls.system = cls.new_appliance().__enter__()
        cls.app = getattr(cls.system, "app", cls.system)
        try:
            cls.start_system()
        except unittest.SkipTest:
            cls.system.__exit__(None, None, None)
            raise
        except BaseException:
            cls.system.__exit__(*sys.exc_info())
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stop_system()
        finally:
            cls.system.__exit__(AssertionError if cls.failed else None, None, None)

    def run(self, result=None):
        # Counted before and after: the result may already hold other
        # classes' failures.
        before = len(result.failures) + len(result.errors) if result is not None else 0
        result = super().run(result)
        if result is not None and len(result.failures) + len(result.errors) > before:
            type(self).failed = True
        return result
