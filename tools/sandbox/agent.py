#!/usr/bin/python3
"""Runs inside the appliance sandbox and starts, signals and reaps the
processes a test asks for. Everything it starts descends from it, so all
of them share one compressed clock. Requests are JSON lines on a Unix
stream socket in the sandbox's state directory."""
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys

PR_SET_CHILD_SUBREAPER = 36


class Agent:
    def __init__(self, state):
        self.state = state
        self.logdir = os.path.join(state, "var", "log")
        self.procs = {}    # pid -> Popen of what we started
        self.exited = {}   # pid -> exit status (negative: killed by signal)
        self.names = {}    # pid -> name given at spawn
        self.counts = {}

    def reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
            self.exited[pid] = code
            proc = self.procs.pop(pid, None)
            if proc is not None:
                proc.returncode = code

    def spawn(self, req):
        name = req.get("name") or os.path.basename(req["argv"][0])
        n = self.counts.get(name, 0)
        self.counts[name] = n + 1
        suffix = "" if n == 0 else f".{n}"
        out = open(os.path.join(self.logdir, f"{name}{suffix}.out"), "ab")
        err = open(os.path.join(self.logdir, f"{name}{suffix}.err"), "ab")
        env = dict(os.environ)
        env.update(req.get("env") or {})
        proc = subprocess.Popen(req["argv"], stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                                cwd=req.get("cwd") or "/", start_new_session=True)
        out.close()
        err.close()
        self.procs[proc.pid] = proc
        self.names[proc.pid] = name
        return {"pid": proc.pid}

    def status(self, req):
        self.reap()
        pid = req["pid"]
        if pid in self.exited:
            return {"running": False, "code": self.exited[pid]}
        return {"running": os.path.exists(f"/proc/{pid}"), "code": None}

    @staticmethod
    def pids_named(name):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index(b"(") + 1:stat.rindex(b")")].decode("latin-1")
            state = stat[stat.rindex(b")") + 2:stat.rindex(b")") + 3]
            if comm == name[:15] and state != b"Z":
                found.append(int(entry))
        return sorted(found)

    def signal(self, req):
        sig = int(req["sig"])
        targets = [req["pid"]] if "pid" in req else self.pids_named(req["name"])
        sent = []
        for pid in targets:
            try:
                os.kill(pid, sig)
                sent.append(pid)
            except ProcessLookupError:
                pass
        return {"sent": sent}

    def run(self, req):
        done = subprocess.run(req["argv"], capture_output=True, timeout=req.get("timeout", 60),
                              input=req.get("input", "").encode("latin-1"))
        self.reap()
        return {"rc": done.returncode, "out": done.stdout.decode("latin-1"), "err": done.stderr.decode("latin-1")}

    def handle(self, req):
        op = req.get("op")
        if op == "spawn":
            return self.spawn(req)
        if op == "status":
            return self.status(req)
        if op == "signal":
            return self.signal(req)
        if op == "pids":
            self.reap()
            return {"pids": self.pids_named(req["name"])}
        if op == "run":
            return self.run(req)
        if op == "ping":
            return {"pid": os.getpid()}
        return {"error": f"unknown op {op!r}"}


def main():
    state = sys.argv[1]
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    agent = Agent(state)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    path = os.path.join(state, "agent.sock")
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path + ".new")
    os.rename(path + ".new", path)
    srv.listen(8)
    while True:
        agent.reap()
        try:
            conn, _ = srv.accept()
        except InterruptedError:
            continue
        with conn:
            f = conn.makefile("rwb")
            for line in f:
                try:
                    reply = agent.handle(json.loads(line))
                except Exception as e:  # a bad request must not end the sandbox
                    reply = {"error": f"{type(e).__name__}: {e}"}
                f.write((json.dumps(reply) + "\n").encode())
                f.flush()


if __name__ == "__main__":
    main()
