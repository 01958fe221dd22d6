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
    start_system() took (only after a set-up that went through). What
    close_later() was given is closed before the appliance, also when the
    set-up failed half-way. What must outlive the appliance (a tree it is
    made from) goes to addClassCleanup()."""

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
    def close_later(cls, thing):
        """thing (a customer's server, a client socket: anything with
        close()) for the class's end; returns it."""
        cls.to_close.append(thing)
        return thing

    @classmethod
    def setUpClass(cls):
        cls.failed = False
        cls.to_close = []
        cls.system = cls.new_appliance().__enter__()
        cls.app = getattr(cls.system, "app", cls.system)
        try:
            cls.start_system()
        except unittest.SkipTest:
            cls.close_system(None, None, None)
            raise
        except BaseException:
            cls.close_system(*sys.exc_info())
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stop_system()
        finally:
            cls.close_system(AssertionError if cls.failed else None, None, None)

    @classmethod
    def close_system(cls, *exc_info):
        try:
            for thing in cls.to_close:
                thing.close()
        finally:
            cls.system.__exit__(*exc_info)

    def run(self, result=None):
        # Counted before and after: the result may already hold other
        # classes' failures.
        before = len(result.failures) + len(result.errors) if result is not None else 0
        result = super().run(result)
        if result is not None and len(result.failures) + len(result.errors) > before:
            type(self).failed = True
        return result
