"""Hostile input against the running HTTP API (in the sanitizer build as in
the plain one): mutated requests over TLS, garbage instead of a TLS
handshake, clients that connect and say nothing, more connections than the
server serves. After each burst a known-good request gets its normal answer,
every program still runs, nothing reached the modem and no sanitizer has
reported. GW_HOSTILE_SEED replays a run; GW_HOSTILE_SECONDS scales the burst
(25 connections per second)."""
import json
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from apigate_support import CERT, Gateway  # noqa: E402
from hostile_support import REPORTS, SANITIZER_ENV, SANITIZER_LOG, SECONDS, mutate, seeds  # noqa: E402
from gwbench import PYTHON  # noqa: E402
from wholesystem import WholeSystemCase  # noqa: E402

# Runs inside the sandbox: one burst against the server, from a seed.
BURST = r'''
import json, random, socket, ssl, sys
seed, seconds, cafile, key, kind = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
samples = json.load(sys.stdin)
rng = random.Random(seed)
ctx = ssl.create_default_context(cafile=cafile)
def tls():
    s = socket.create_connection(("127.0.0.1", 8443), timeout=5)
    return ctx.wrap_socket(s, server_hostname="localhost")
# A count, not a time: the sandbox's clock runs compressed.
sent = 0
for _ in range(int(seconds * 25)):
    try:
        if kind == "requests":
            data = bytes.fromhex(rng.choice(samples))
            with tls() as s:
                s.sendall(data.replace(b"KEY", key.encode()))
                s.settimeout(2)
                try:
                    while s.recv(65536):
                        pass
                except (socket.timeout, OSError):
                    pass
        else:  # garbage where the handshake should be
            with socket.create_connection(("127.0.0.1", 8443), timeout=5) as s:
                s.sendall(bytes(rng.randrange(256) for _ in range(rng.randint(1, 3000))))
                s.settimeout(1)
                try:
                    s.recv(4096)
                except (socket.timeout, OSError):
                    pass
        sent += 1
    except (OSError, ssl.SSLError):
        sent += 1
print(sent)
'''

GOOD = [
    ("POST", "/api/v1/messages", {"to": ["+4915100001"], "text": "hello"}),
    ("POST", "/api/v1/contacts", {"name": "Ann", "number": "555", "description": "x", "groups": ["G"]}),
    ("POST", "/api/v1/groups", {"name": "G", "members": [{"name": "Ann", "number": "555"}]}),
    ("PUT", "/api/v1/contacts?name=Ann&number=555", {"name": "Ann", "number": "556", "description": ""}),
    ("POST", "/api/v1/inbox/fetch", {"max": 5, "sender": "+4915100001"}),
    ("GET", "/api/v1/contacts?start=1&limit=10&search=A", None),
    ("GET", "/api/v1/groups/G/members", None),
    ("GET", "/api/v1/messages/1", None),
]


def raw_request(method, path, body):
    data = json.dumps(body).encode() if body is not None else b""
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nX-API-Key: KEY\r\nContent-Type: application/json\r\n"
    return head.encode() + b"Content-Length: %d\r\n\r\n" % len(data) + data


class HostileApi(WholeSystemCase):
    @classmethod
    def new_appliance(cls):
        # Short request time-outs (compressed: one real second), so silent
        # clients are dropped within the test.
        cls.gw = Gateway(api_conf="request-timeout=20\nmax-connections=4\n", api_env=SANITIZER_ENV)
        return cls.gw

    @classmethod
    def start_system(cls):
        cls.seed = int(os.environ.get("GW_HOSTILE_SEED", random.randrange(1 << 30)))
        print(f"\nhostile seed {cls.seed}", file=sys.stderr)

    def still_well(self):
        status, _, body = self.gw.one("GET", "/api/v1/health", key=False)
        self.assertIn(status, (200, 503), body)
        status, _, body = self.gw.one("GET", "/api/v1/contacts?start=1")
        self.assertEqual(status, 200, body)
        for name in ("apigate", "msghub", "inboxkeeper"):
            self.assertTrue(self.app.pids(name), f"{name} is not running")
        rc, out, _ = self.app.run(["sh", "-c", f"cat {SANITIZER_LOG}* 2>/dev/null; true"])
        text = out + self.gw.api.stderr()
        for report in REPORTS:
            self.assertNotIn(report, text)

    def burst(self, kind, samples):
        rc, out, err = self.app.run([PYTHON, "-c", BURST, str(self.seed), str(SECONDS), CERT, self.gw.key, kind],
                                    input=json.dumps(samples), timeout=6000)  # program seconds
        self.assertEqual(rc, 0, err)
        self.assertGreater(int(out), 0)

    def test_mutated_requests(self):
        rng = random.Random(self.seed)
        valid = [raw_request(*g) for g in GOOD] + [p for p in seeds("fuzz_api_requests")]
        samples = [mutate(rng, rng.choice(valid), 20000).hex() for _ in range(400)] + [v.hex() for v in valid[:8]]
        self.burst("requests", samples)
        self.still_well()

    def test_garbage_instead_of_a_handshake(self):
        self.burst("garbage", [])
        self.still_well()

    def test_silent_clients_do_not_keep_the_server_from_others(self):
        # Inside the sandbox: three times the connections the server serves
        # at once stay silent while a good request is made; it must be
        # answered once they time out.
        script = r'''
import socket, ssl, sys, time, http.client
idle = [socket.create_connection(("127.0.0.1", 8443)) for _ in range(12)]
ctx = ssl.create_default_context(cafile=sys.argv[1])
c = http.client.HTTPSConnection("localhost", 8443, context=ctx, timeout=1200)  # program seconds
c.request("GET", "/api/v1/health")
print(c.getresponse().status)
'''
        rc, out, err = self.app.run([PYTHON, "-c", script, CERT], timeout=2400)
        self.assertEqual(rc, 0, err)
        self.assertIn(out.strip(), ("200", "503"))
        self.still_well()


if __name__ == "__main__":
    unittest.main()
