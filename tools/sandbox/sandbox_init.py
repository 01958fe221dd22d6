#!/usr/bin/python3
"""First process of the appliance sandbox.

Runs as PID 1 of fresh mount, network, PID and IPC namespaces (started by
`unshare`). It lays out the appliance filesystem, binds the built programs,
the modem pty and the syslog capture where the appliance has them, drops
the right to set the clock and hands over to the agent, which runs every
later command of the test under compressed time.
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VAR_DIRS = ["run", "config", "Jobs", "Inbox", "AddressBook", "tmp", "log"]


def sh(*argv):
    subprocess.run(argv, check=True)


def bind(src, dst, ro=False):
    sh("mount", "--bind", src, dst)
    if ro:
        sh("mount", "-o", "remount,bind,ro", dst)


def overlay(target, state, name):
    up = os.path.join(state, "overlay", name + "-up")
    work = os.path.join(state, "overlay", name + "-work")
    os.makedirs(up, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    sh("mount", "-t", "overlay", "overlay", "-o", f"lowerdir={target},upperdir={up},workdir={work}", target)


def bind_file(src, dst):
    if not os.path.exists(dst):
        open(dst, "w").close()
    bind(src, dst)


def make_dev(state, tty, device="/dev/ttyS0"):
    newdev = os.path.join(state, "newdev")
    os.makedirs(newdev, exist_ok=True)
    sh("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", newdev)
    for node in ["null", "zero", "full", "random", "urandom", "tty"]:
        bind_file("/dev/" + node, os.path.join(newdev, node))
    os.mkdir(os.path.join(newdev, "pts"))
    bind("/dev/pts", os.path.join(newdev, "pts"))
    os.symlink("pts/ptmx", os.path.join(newdev, "ptmx"))
    os.mkdir(os.path.join(newdev, "shm"))
    sh("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", os.path.join(newdev, "shm"))
    os.symlink("/proc/self/fd", os.path.join(newdev, "fd"))
    for i, name in enumerate(["stdin", "stdout", "stderr"]):
        os.symlink(f"/proc/self/fd/{i}", os.path.join(newdev, name))
    if tty:
        node = os.path.join(newdev, os.path.relpath(device, "/dev"))
        os.makedirs(os.path.dirname(node), exist_ok=True)
        bind_file(os.path.realpath(tty), node)
    sh("mount", "--move", newdev, "/dev")


def install_root(tree, state):
    """Lays an installed tree (cmake --install with DESTDIR, prefix /usr)
    over the host: its programs, scripts and data files appear under /usr,
    and /etc takes what the host set-up writes, in this namespace only."""
    overlay("/etc", state, "etc")
    overlay("/usr/share", state, "share")
    for sub in ("bin", "sbin", "share"):
        src = os.path.join(tree, "usr", sub)
        if os.path.isdir(src):
            shutil.copytree(src, "/usr/" + sub, symlinks=True, dirs_exist_ok=True)


def small_storage(var, state, small):
    """Puts the data directories of /var on one size-limited tmpfs, mounted
    at <state>/small in this namespace only; the logs stay on the big one.
    What the directories already hold is carried over."""
    root = os.path.join(state, "small")
    os.makedirs(root, exist_ok=True)
    sh("mount", "-t", "tmpfs", "-o", f"size={small['size']},mode=755", "tmpfs", root)
    for d in small["dirs"]:
        shutil.copytree(os.path.join(var, d), os.path.join(root, d), symlinks=True, dirs_exist_ok=True)
        bind(os.path.join(root, d), "/var/" + d)


def main():
    cfg = json.loads(sys.argv[1])
    state = cfg["state"]
    sh("mount", "--make-rprivate", "/")
    sh("ip", "link", "set", "lo", "up")

    var = os.path.join(state, "var")
    for d in VAR_DIRS:
        os.makedirs(os.path.join(var, d), exist_ok=True)
    os.makedirs(os.path.join(state, "tmp"), exist_ok=True)
    os.chmod(os.path.join(state, "tmp"), 0o1777)

    make_dev(state, cfg.get("tty"), cfg.get("device") or "/dev/ttyS0")

    # The appliance's fixed paths. /var/run is a symlink on the build
    # machine, a plain directory on the appliance.
    bind(var, "/var")
    bind(os.path.join(state, "tmp"), "/tmp")
    if cfg.get("small_var"):
        small_storage(var, state, cfg["small_var"])

    # /bin and /sbin point into /usr: overlays keep the host's tools and
    # take our programs and stand-ins without touching the machine.
    overlay("/usr/bin", state, "bin")
    overlay("/usr/sbin", state, "sbin")
    for name, path in cfg.get("programs", {}).items():
        bind_file(path, "/usr/bin/" + name)
    if cfg.get("install_root"):
        install_root(cfg["install_root"], state)
    standin = os.path.join(HERE, "standin.py")
    for path in cfg.get("standins", []):
        shutil.copy(standin, path)
        os.chmod(path, 0o755)

    # The syslog capture listens on /dev/log before anything logs.
    log = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "syslog_capture.py"), "/dev/log",
                            os.path.join(var, "log", "syslog.jsonl")])
    for _ in range(200):
        if os.path.exists("/dev/log"):
            break
        time.sleep(0.01)

    env = dict(os.environ)
    env["GW_SANDBOX_STATE"] = state
    agent = ["/usr/bin/python3", os.path.join(HERE, "agent.py"), state]
    if cfg.get("faketime"):
        agent = ["faketime", "-f", cfg["faketime"]] + agent
    # Without CAP_SYS_TIME a program that sets the clock fails harmlessly.
    argv = ["capsh", "--drop=cap_sys_time", "--", "-c", 'exec "$@"', "sandbox"] + agent
    rc = subprocess.call(argv, env=env)
    log.terminate()
    sys.exit(rc)


if __name__ == "__main__":
    main()
