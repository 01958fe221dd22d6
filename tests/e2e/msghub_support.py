"""Shared steps of the server's whole-program tests."""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "harness"))
from gwbench import BenchError, wait_until  # noqa: E402

INITSTRINGS = "initstring1=AT+CREG=1\nstatus=%s\n"


def start_hub(app, name="msghub"):
    """Starts msghub and waits until it answers on 20205."""
    hub = app.spawn([app.program("msghub")], name=name)

    def answers():
        try:
            app.gui_request("ping", timeout=1.0)  # any answer will do
            return True
        except (socket.timeout, OSError):
            if not hub.running():
                raise BenchError("msghub ended:\n" + hub.stderr()[-3000:])
            return False
    wait_until(answers, "msghub to answer on 20205", 60)
    return hub


def pid_record(app):
    data = app.read("/var/run/mdmlink_pid_file").encode("latin-1")[:20]
    name = data[:16].split(b"\0", 1)[0].decode("latin-1")
    pid, dialout = struct.unpack("=HH", data[16:20])
    return name, pid, dialout


def request_text(text, numbers=("111",), user="user"):
    listing = "".join(n + "^|^" for n in numbers)
    return f"{user})|(0)|({len(text.encode('latin-1'))})|({text})|(NUMBER:{len(listing)}:{listing})|(NAME::)|(GROUP::"


def job_file(app, line):
    """(text, numbers) of the job file a job line names."""
    path = line.split("\0", 1)[0]
    path = path[len("api "):] if path.startswith("api ") else path
    data = app.read(path).encode("latin-1")
    count, _enc, length = struct.unpack("=iii", data[:12])
    text = data[12:12 + length].decode("latin-1")
    numbers = [data[12 + length + 51 * k:12 + length + 51 * (k + 1)].split(b"\0", 1)[0].decode() for k in range(count)]
    return text, numbers
