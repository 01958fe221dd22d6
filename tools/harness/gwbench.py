"""Test library for whole-program tests: an appliance sandbox with the
simulated modem, compressed time, the syslog capture and clients for every
peer socket of the system.

    with Appliance() as app:
        app.spawn(["/bin/mdmlink", "/dev/ttyS0"])
        app.wait_for(lambda: app.syslog(text="modem driver"), "driver start-up trace")

Every wait has a bound; on failure the sandbox's logs are printed (and kept
under $GW_TEST_LOGS when set). Paths inside the sandbox ("/var/run/X") map
to the host with app.path().
"""
import contextlib
import ctypes
import json
import os
import select
import shutil
import signal as signals
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANDBOX = os.path.join(ROOT, "tools", "sandbox")
MODEMSIM = os.path.join(ROOT, "tools", "modemsim")
PYTHON = "/usr/bin/python3"
CLONE_NEWNET = 0x40000000
CLONE_NEWIPC = 0x08000000
IPC_CREAT = 0o1000
STANDINS = ["/usr/bin/msntp", "/usr/sbin/create_address_book_tar", "/usr/sbin/boa", "/usr/bin/flash",
            "/usr/bin/api_stats_cleanup"]

LOG_USER, LOG_LOCAL0 = 1, 16
LOG_INFO, LOG_DEBUG = 6, 7

_libc = ctypes.CDLL(None, use_errno=True)


class BenchError(AssertionError):
    pass


def build_dir():
    return os.environ.get("GW_BUILD_DIR", os.path.join(ROOT, "build"))


def wait_until(predicate, what, timeout=30.0, interval=0.02):
    """Polls predicate until it returns something true; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise BenchError(f"timed out after {timeout:.0f}s waiting for {what}")
        time.sleep(interval)


class Proc:
    def __init__(self, app, pid, name):
        self.app, self.pid, self.name = app, pid, name

    def status(self):
        return self.app.agent("status", pid=self.pid)

    def running(self):
        return self.status()["running"]

    def wait(self, timeout=30.0):
        """Exit code (negative: the signal that ended it)."""
        st = wait_until(lambda: (lambda s: s if not s["running"] else None)(self.status()),
                        f"{self.name} to exit", timeout)
        return st["code"]

    def signal(self, sig):
        self.app.agent("signal", pid=self.pid, sig=int(sig))

    def stderr(self):
        return self.app.read_log(self.name + ".err")


def _refuse_covered_paths(paths):
    """The sandbox mounts its own /tmp and /var before it starts anything from
    the host: programs and tools kept there would vanish inside it."""
    for what, path in paths.items():
        real = os.path.realpath(path)
        for covered in ("/tmp", "/var"):
            if real == covered or real.startswith(covered + "/"):
                raise BenchError(f"{what} is at {real}, under {covered}, which the appliance sandbox covers "
                                 f"with its own; move it elsewhere (e.g. under /work, /srv or $HOME)")


class Appliance:
    """A sandboxed appliance. faketime is a libfaketime time format ('+0 x20') or
    None for real time; modem starts the simulator, its pty bound at device
    (a path under /dev, default "/dev/ttyS0"; "/dev/ttyUSB0" for a USB
    modem on a host), with the simulator's personality ("standard": a plain
    27.005/27.007 modem) and a PIN-locked SIM (sim_pin) when given.
    unplug() and replug() pull the modem out and put it back. small_var
    ("2m", a tmpfs size) puts the data directories of /var (SMALL_VAR_DIRS)
    on one small file system that fill_storage() fills up. install_root (a
    cmake --install DESTDIR tree, prefix /usr) lays the installed programs and
    files over /usr, with a private /etc."""

    SMALL_VAR_DIRS = ("Inbox", "Jobs")

    def __init__(self, faketime="+0 x20", modem=True, programs=None, config=None, small_var=None,
                 install_root=None, device="/dev/ttyS0", personality=None, sim_pin=None):
        if not device.startswith("/dev/") or ".." in device.split("/"):
            raise ValueError(f"the modem's device path {device!r} must be under /dev")
        self.device = device
        self.personality = personality
        self.sim_pin = sim_pin
        self.small_var = small_var
        self.install_root = install_root
        self.faketime = faketime
        self.speed = _speed_of(faketime)
        self.want_modem = modem
        bdir = build_dir()
        self.programs = programs if programs is not None else {
            "mdmlink": os.path.join(bdir, "mdmlink", "mdmlink"),
            "postrelay": os.path.join(bdir, "postrelay", "postrelay"),
        }
        self.build = bdir
        self.config = config or {}
        self.state = None
        self.sandbox = None
        self.sim = None
        self.modem = None
        self.init_pid = None
        self._attached = []

    # -- life cycle -------------------------------------------------------
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close(failed=True)
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close(failed=exc_type is not None)
        return False

    def start(self):
        _refuse_covered_paths({"the checkout": ROOT, "the build directory": self.build,
                               "GW_SANDBOX_BASE": os.environ.get("GW_SANDBOX_BASE", "/run")})
        # Not under /tmp or /var: the sandbox mounts its own over those.
        self.state = tempfile.mkdtemp(prefix="gwsb.", dir=os.environ.get("GW_SANDBOX_BASE", "/run"))
        os.makedirs(os.path.join(self.state, "var", "config"))
        for name, content in self.config.items():
            self.write("/var/config/" + name, content)
        tty = None
        if self.want_modem:
            tty = self._start_modem()
        cfg = {"state": self.state, "tty": tty, "device": self.device, "faketime": self.faketime, "programs": self.programs,
               "standins": STANDINS}
        if self.install_root:
            cfg["install_root"] = self.install_root
        if self.small_var:
            cfg["small_var"] = {"size": self.small_var, "dirs": list(self.SMALL_VAR_DIRS)}
        with open(os.path.join(self.state, "sandbox.out"), "wb") as out:
            self.sandbox = subprocess.Popen(
                ["unshare", "--mount", "--net", "--pid", "--ipc", "--fork", "--mount-proc", "--kill-child",
                 PYTHON, os.path.join(SANDBOX, "sandbox_init.py"), json.dumps(cfg)],
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(lambda: os.path.exists(os.path.join(self.state, "agent.sock")) or self._sandbox_died(),
                   "the sandbox to come up", 30)
        if self._sandbox_died():
            raise BenchError("sandbox did not start:\n" + self._read(os.path.join(self.state, "sandbox.out")))
        self.init_pid = self._find_init_pid()

    def _sandbox_died(self):
        return self.sandbox.poll() is not None

    def _find_init_pid(self):
        children = []
        for task in os.listdir(f"/proc/{self.sandbox.pid}/task"):
            with open(f"/proc/{self.sandbox.pid}/task/{task}/children") as f:
                children += [int(p) for p in f.read().split()]
        if not children:
            raise BenchError("sandbox has no init process")
        return children[0]

    def _start_modem(self):
        sys.path.insert(0, MODEMSIM)
        import client as modem_client  # noqa: E402  (the simulator's own client)
        link = os.path.join(self.state, "ttyS0")
        control = os.path.join(self.state, "modem.ctl")
        argv = [PYTHON, os.path.join(MODEMSIM, "modemsim.py"), "--link", link, "--control", control,
                "--transcript", os.path.join(self.state, "var", "log", "modem.transcript"),
                "--time-scale", str(self.speed)]
        if self.personality:
            argv += ["--personality", self.personality]
        if self.sim_pin:
            argv += ["--sim-pin", self.sim_pin]
        os.makedirs(os.path.join(self.state, "var", "log"), exist_ok=True)
        with open(os.path.join(self.state, "modemsim.out"), "wb") as out:
            self.sim = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(lambda: (os.path.exists(control) and os.path.islink(link)) or self.sim.poll() is not None,
                   "the modem simulator", 20)
        if self.sim.poll() is not None:
            raise BenchError("modem simulator ended:\n" + self._read(os.path.join(self.state, "modemsim.out")))
        self.modem = modem_client.ModemSimClient(control)
        return os.path.realpath(link)

    def close(self, failed=False):
        for addr in self._attached:
            _libc.shmdt(ctypes.c_void_p(addr))
        self._attached = []
        if self.sandbox is not None:
            # --kill-child ends the sandbox's init, and with it the whole
            # PID namespace; the mounts go with the mount namespace.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.sandbox.pid, signals.SIGKILL)
            with contextlib.suppress(Exception):
                self.sandbox.wait(10)
            self.sandbox = None
        if self.sim is not None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.sim.pid, signals.SIGKILL)
            with contextlib.suppress(Exception):
                self.sim.wait(10)
            self.sim = None
        if self.state:
            if failed:
                self.dump_logs()
            shutil.rmtree(self.state, ignore_errors=True)
            self.state = None

    def dump_logs(self):
        keep = os.environ.get("GW_TEST_LOGS")
        if keep:
            dest = os.path.join(keep, os.path.basename(self.state))
            shutil.copytree(self.state, dest, ignore=_not_kept, symlinks=True, ignore_dangling_symlinks=True,
                            dirs_exist_ok=True)
            print(f"sandbox logs kept in {dest}", file=sys.stderr)
        logdir = os.path.join(self.state, "var", "log")
        names = sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []
        for name in names + ["../../sandbox.out", "../../modemsim.out"]:
            path = os.path.normpath(os.path.join(logdir, name))
            if os.path.isfile(path):
                text = self._read(path)
                print(f"----- {os.path.basename(path)} (last 60 lines)", file=sys.stderr)
                print("\n".join(text.splitlines()[-60:]), file=sys.stderr)

    # -- processes inside -------------------------------------------------
    def agent(self, op, **args):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(120)
            s.connect(os.path.join(self.state, "agent.sock"))
            s.sendall((json.dumps({"op": op, **args}) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        reply = json.loads(data)
        if "error" in reply:
            raise BenchError(f"sandbox agent: {reply['error']}")
        return reply

    def spawn(self, argv, name=None, env=None):
        """Starts a program inside; its stdout and stderr go to
        /var/log/<name>.out and .err."""
        name = name or os.path.basename(argv[0])
        env = dict(env or {})
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")
        reply = self.agent("spawn", argv=argv, name=name, env=env)
        return Proc(self, reply["pid"], name)

    def run(self, argv, timeout=60, input=""):
        """Runs a command inside to its end; (rc, stdout, stderr)."""
        r = self.agent("run", argv=argv, timeout=timeout, input=input)
        return r["rc"], r["out"], r["err"]

    def at(self, *commands, device=None, settle=2.0):
        """Talks to the modem from inside, as a terminal would: writes each
        command with CR and returns what came back."""
        rc, out, err = self.run([PYTHON, "-c", _AT_CLIENT, device or self.device, str(settle)] + list(commands),
                                timeout=60)
        if rc != 0:
            raise BenchError(f"AT exchange failed: {err}")
        return out

    def unplug(self):
        """Pulls the USB modem out: the simulator closes its pty (a driver
        holding the port sees a hang-up, then EIO) and the device path goes
        away inside the sandbox."""
        self.modem.unplug()
        rc, _, err = self.run(["sh", "-c", 'umount -l "$1" && rm -f "$1"', "unplug", self.device])
        if rc != 0:
            raise BenchError(f"removing {self.device} failed: {err}")

    def replug(self):
        """Puts the modem back: a new pty, bound at the same device path.
        Returns the new pty's path."""
        slave = self.modem.replug()
        rc, _, err = self.run(["sh", "-c", ': > "$1" && mount --bind "$2" "$1"', "replug", self.device, slave])
        if rc != 0:
            raise BenchError(f"binding {slave} at {self.device} failed: {err}")
        return slave

    def killall(self, name, sig=signals.SIGTERM):
        return self.agent("signal", name=name, sig=int(sig))["sent"]

    def pids(self, name):
        return self.agent("pids", name=name)["pids"]

    def program(self, name):
        """Path of a built program for spawn()."""
        if name in self.programs:
            return "/bin/" + name
        return os.path.join(self.build, name, name)

    # -- files ------------------------------------------------------------
    def path(self, inside):
        """Host path of a sandbox path under /var or /tmp."""
        inside = os.path.normpath(inside)
        if self.install_root and inside.startswith("/etc/"):
            return f"/proc/{self.init_pid}/root{inside}"
        if self.small_var and inside.split("/")[1:3] in (["var", d] for d in self.SMALL_VAR_DIRS):
            # Mounted in the sandbox's namespace only: seen through its root.
            return f"/proc/{self.init_pid}/root{inside}"
        if inside.startswith("/var/"):
            return os.path.join(self.state, "var", inside[5:])
        if inside.startswith("/tmp/"):
            return os.path.join(self.state, "tmp", inside[5:])
        raise ValueError(f"{inside} is not on the appliance's writable filesystem")

    def write(self, inside, content):
        p = self.path(inside)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content.encode("latin-1") if isinstance(content, str) else content)

    def read(self, inside, default=None):
        try:
            with open(self.path(inside), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return default

    # -- the small file system (small_var) ---------------------------------
    def _filler(self):
        return os.path.join(self.state, "small", "filler")

    def fill_storage(self, leave=0):
        """Fills the small file system up to `leave` bytes; returns what is
        left free."""
        filler = self._filler()
        rc, _, err = self.run([PYTHON, "-c", _FILL, filler, str(leave)], timeout=60)
        if rc != 0:
            raise BenchError(f"filling the small file system failed: {err}")
        return self.storage_free()

    def free_storage(self):
        """Removes the filler; returns what is free."""
        self.run(["rm", "-f", self._filler()])
        return self.storage_free()

    def storage_free(self):
        st = os.statvfs(f"/proc/{self.init_pid}/root{self.state}/small")
        return st.f_bavail * st.f_frsize

    def read_log(self, name):
        return self._read(os.path.join(self.state, "var", "log", name))

    @staticmethod
    def _read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    # -- logs -------------------------------------------------------------
    def syslog(self, text=None, ident=None, facility=None, priority=None):
        """Captured system-log entries, optionally those whose text contains
        `text` and that match the other fields."""
        out = []
        captured = self.read_log("syslog.jsonl")
        # The capture may be halfway through writing its last entry.
        captured = captured[:captured.rfind("\n") + 1]
        for line in captured.splitlines():
            e = json.loads(line)
            if text is not None and text not in e["text"]:
                continue
            if ident is not None and e["ident"] != ident:
                continue
            if facility is not None and e["facility"] != facility:
                continue
            if priority is not None and e["priority"] != priority:
                continue
            out.append(e)
        return out

    def syslog_wait(self, text=None, timeout=30.0, **fields):
        """The matching entries, waiting for the first one: the capture
        writes a little after the program logged."""
        found = []

        def seen():
            found[:] = self.syslog(text=text, **fields)
            return bool(found)

        wait_until(seen, f"a system-log entry {text!r}", timeout)
        return found

    def standin_calls(self, name=None):
        out = [json.loads(line) for line in self.read_log("standins.jsonl").splitlines()]
        return [c for c in out if name is None or c["name"] == name]

    def wait_for(self, predicate, what, timeout=30.0):
        return wait_until(predicate, what, timeout)

    # -- sockets ----------------------------------------------------------
    @contextlib.contextmanager
    def _inside(self, kind, flag):
        own = os.open(f"/proc/self/ns/{kind}", os.O_RDONLY)
        target = os.open(f"/proc/{self.init_pid}/ns/{kind}", os.O_RDONLY)
        try:
            if _libc.setns(target, flag) != 0:
                raise OSError(ctypes.get_errno(), f"setns into the sandbox's {kind} namespace")
            try:
                yield
            finally:
                if _libc.setns(own, flag) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(target)

    def socket(self, family=socket.AF_INET, type=socket.SOCK_DGRAM):
        """A socket in the sandbox's network namespace (its private loopback)."""
        with self._inside("net", CLONE_NEWNET):
            return socket.socket(family, type)

    def shm_create(self, key, size, fill=b"\0"):
        """Creates (or opens) a System V segment in the sandbox and maps it
        here; returns a ctypes byte array over it."""
        with self._inside("ipc", CLONE_NEWIPC):
            _libc.shmget.restype = ctypes.c_int
            shmid = _libc.shmget(ctypes.c_int(key), ctypes.c_size_t(size), ctypes.c_int(IPC_CREAT | 0o666))
            if shmid < 0:
                raise OSError(ctypes.get_errno(), f"shmget {key}")
            _libc.shmat.restype = ctypes.c_void_p
            addr = _libc.shmat(shmid, None, 0)
            if addr in (None, ctypes.c_void_p(-1).value):
                raise OSError(ctypes.get_errno(), f"shmat {key}")
        buf = (ctypes.c_char * size).from_address(addr)
        ctypes.memset(addr, fill[0], size)
        self._attached.append(addr)
        return buf

    def udp(self, bind_port=None):
        s = self.socket()
        s.bind(("127.0.0.1", bind_port or 0))
        return s

    def unix_dgram(self, bind_inside=None):
        """A Unix datagram socket, bound at a sandbox path when given."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if bind_inside:
            p = self.path(bind_inside)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(p)
            s.bind(p)
        return s

    def send_unix(self, inside, data, from_inside=None):
        with self.unix_dgram(from_inside) as s:
            s.sendto(_bytes(data), self.path(inside))

    # Peers of the system -------------------------------------------------
    def gui_request(self, payload, timeout=30.0):
        """The GUI/send-API framing on UDP 20205: the payload length in ASCII
        decimal, then the payload; returns the one reply datagram."""
        payload = _bytes(payload)
        with self.udp() as s:
            s.settimeout(timeout)
            s.sendto(str(len(payload)).encode(), ("127.0.0.1", 20205))
            s.sendto(payload, ("127.0.0.1", 20205))
            return s.recv(65536).decode("latin-1")

    def driver_command(self, data):
        """A datagram to the driver's command port, UDP 40403."""
        with self.udp() as s:
            s.sendto(_bytes(data), ("127.0.0.1", 40403))


# Appends to the filler until only `leave` bytes are free (0: until the
# file system refuses).
_FILL = r"""
import os, sys
path, leave = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
block = b"\0" * 4096
while True:
    st = os.statvfs(os.path.dirname(path))
    room = st.f_bavail * st.f_frsize - leave
    if room <= 0:
        break
    try:
        os.write(fd, block[:min(room, len(block))])
    except OSError:
        break
os.close(fd)
"""

_AT_CLIENT = r"""
import os, sys, time, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
tty.setraw(fd)
settle = float(sys.argv[2])
got = b""
for command in sys.argv[3:]:
    os.write(fd, command.encode("latin-1") + b"\r")
    end = time.time() + settle
    while time.time() < end:
        time.sleep(0.02)
        try:
            got += os.read(fd, 4096)
        except BlockingIOError:
            pass
sys.stdout.write(got.decode("latin-1"))
"""


def recv_all(sock, timeout=30.0, what="a datagram"):
    sock.settimeout(timeout)
    try:
        return sock.recv(65536)
    except socket.timeout:
        raise BenchError(f"timed out after {timeout:.0f}s waiting for {what}") from None


def _not_kept(directory, names):
    """What a kept copy of the sandbox leaves out: devices, mounts and every
    socket (copying one fails)."""
    skip = set(shutil.ignore_patterns("*.sock", "ttyS0", "newdev", "overlay")(directory, names))
    for name in names:
        with contextlib.suppress(OSError):
            if stat.S_ISSOCK(os.lstat(os.path.join(directory, name)).st_mode):
                skip.add(name)
    return skip


def _bytes(data):
    return data.encode("latin-1") if isinstance(data, str) else data


def _speed_of(form):
    if not form or "x" not in form:
        return 1
    return float(form.split("x", 1)[1].split(",")[0].strip() or 1)


class ServerStandIn:
    """Stands in for msghub towards a driver: the two shared-memory
    segments, the pid file, and the socket the driver reports to. Like
    msghub it reads the socket as datagrams come (the driver counts a
    received message as taken once it is read); a test may replace sock."""

    def __init__(self, app):
        self.app = app
        self.hp_jobexist = app.shm_create(12, 18)
        self.modem_status = app.shm_create(99, 1, b"0")
        app.write("/var/run/mdmlink_pid_file", b"\0" * 152)
        self.sock = app.unix_dgram("/var/run/UNIXSOCKET")
        self.sock.setblocking(False)
        self.received = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        threading.Thread(target=self._read_on, daemon=True).start()

    def _read_on(self):
        while self.app.state:
            sock = self.sock
            try:
                ready = select.select([sock], [], [], 0.05)[0]
            except (OSError, ValueError):  # closed, or being replaced
                time.sleep(0.05)
                continue
            if ready:
                self.poll()

    def status_byte(self):
        return self.modem_status.raw[:1].decode("latin-1")

    def pid_record(self):
        import struct
        data = self.app.read("/var/run/mdmlink_pid_file").encode("latin-1")[:20]
        name = data[:16].split(b"\0", 1)[0].decode("latin-1")
        pid, dialout = struct.unpack("=HH", data[16:20])
        return name, pid, dialout

    def poll(self):
        with self._lock:
            before = len(self.received)
            while True:
                try:
                    self.received.append(self.sock.recv(65536, socket.MSG_DONTWAIT).decode("latin-1"))
                except (BlockingIOError, OSError):
                    if len(self.received) != before:
                        self._arrived.notify_all()
                    return self.received

    def take(self, message):
        """Removes one received message (a request the caller answered)."""
        with self._lock:
            self.received.remove(message)

    def wait_received(self, predicate, timeout):
        """Waits until predicate(received) holds, at most timeout seconds,
        however the datagrams were read: the reading thread may take one
        the instant before a select on the socket would have seen it."""
        with self._arrived:
            return self._arrived.wait_for(lambda: predicate(self.received), timeout)

    def wait_message(self, predicate, what, timeout=60.0):
        """Waits until a received message satisfies predicate; returns it."""
        def find():
            for m in self.poll():
                if predicate(m):
                    return m
            return None
        return wait_until(find, what, timeout)

    def close(self):
        self.sock.close()


IDLE_DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "idle_driver.py")


class LbPeer:
    """The LB peer: asks on UDP 20207, gets job references or "NOJOBS"
    on 20208."""

    def __init__(self, app):
        self.app = app
        self.sock = app.udp(20208)

    def send(self, text):
        with self.app.udp() as s:
            s.sendto(_bytes(text), ("127.0.0.1", 20207))

    def ask(self, text="LB_OK request", timeout=30.0):
        self.send(text)
        return recv_all(self.sock, timeout, "an answer to the LB peer").decode("latin-1")

    def close(self):
        self.sock.close()


class SentItems:
    """The sent-items program's socket "/var/run/SQL_SMS": collects the
    "add <record path>" messages."""

    def __init__(self, app):
        self.sock = app.unix_dgram("/var/run/SQL_SMS")

    def wait_add(self, timeout=30.0):
        return recv_all(self.sock, timeout, "an add message").decode("latin-1").rstrip("\0")

    def close(self):
        self.sock.close()


class FakeDriver:
    """Plays the modem driver towards msghub: takes job lines on UDP 40403
    and reports on "/var/run/UNIXSOCKET"."""

    def __init__(self, app):
        self.app = app
        self.sock = app.udp(40403)

    def report(self, text):
        self.app.send_unix("/var/run/UNIXSOCKET", text)

    def next_job(self, timeout=30.0):
        return recv_all(self.sock, timeout, "a job line at the driver's port").decode("latin-1").rstrip("\0")

    def close(self):
        self.sock.close()
