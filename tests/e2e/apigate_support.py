"""A whole gateway with its HTTP API in the sandbox: the simulated modem,
mdmlink, msghub, inboxkeeper and apigate, and clients that run inside
(Python's http.client, curl), both checking the server's certificate."""
import json
import os
import re
import sys
import urllib.parse

import jsonschema

sys.path.insert(0, os.path.dirname(__file__))
from msghub_support import start_hub, wait_until  # noqa: E402
from gwbench import PYTHON, Appliance, BenchError  # noqa: E402
from inbox_peers import start_inbox  # noqa: E402

OPENAPI = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "openapi.json")
CLIENT = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "harness", "api_client.py")
CERT = "/var/config/api_server_cert.pem"
BASE = "https://localhost:8443"
SIM = "+4915199999"

CONFIG = {
    "general_conf": "log_level=3\n",
    "mdm0_initstrings": f"initstring1=AT+CREG=1\nstatus=enable\nsim_number={SIM}\n",
    "api.conf": "pdu-status=enable\npdu-combinesend=enable\nsend-pace=answers\nsevenbit-charset=3gpp\n",
    "http_server_conf": "status=disable\nprotocol=1\n",
    # Compressed time: ten program seconds are half a real one.
    "api_server_conf": "request-timeout=300\n",
}


class Description:
    """The OpenAPI document: every answer is checked against the response
    it documents for its operation and status."""

    def __init__(self):
        with open(OPENAPI, encoding="utf-8") as f:
            self.doc = json.load(f)
        self.routes = []
        for template in self.doc["paths"]:
            rx = "^" + re.sub(r"\\{[^}]+\\}", "[^/]+", re.escape(template)) + "$"
            self.routes.append((re.compile(rx), template))
        self.seen = set()

    def schema(self, ref):
        return dict(ref, components=self.doc["components"])

    def check(self, method, path, status, body):
        """Raises AssertionError when the answer is not as documented."""
        bare = urllib.parse.urlsplit(path).path
        for rx, template in self.routes:
            op = self.doc["paths"][template].get(method.lower()) if rx.match(bare) else None
            if op is None:
                continue
            responses = op["responses"]
            if str(status) not in responses:
                raise AssertionError(f"{method} {template}: status {status} is not documented")
            self.seen.add((method.upper(), template, status))
            content = responses[str(status)].get("content")
            if content:
                self.validate(content["application/json"]["schema"], body, f"{method} {template} {status}")
            return
        if status >= 400:
            self.validate({"$ref": "#/components/schemas/Error"}, body, f"{method} {bare} {status}")

    def validate(self, ref, body, where):
        try:
            jsonschema.Draft202012Validator(self.schema(ref)).validate(body)
        except jsonschema.ValidationError as e:
            raise AssertionError(f"{where}: the answer does not match the description: {e.message}") from None


class Gateway:
    def __init__(self, config=None, api_conf=None, faketime="+0 x20", api_env=None):
        self.api_env = api_env
        cfg = dict(CONFIG, **(config or {}))
        if api_conf is not None:
            cfg["api_server_conf"] = api_conf
        self.app = Appliance(config=cfg, faketime=faketime)
        self.description = Description()
        self.base = BASE if "tls=disable" not in cfg["api_server_conf"] else "http://127.0.0.1:8080"

    def __enter__(self):
        self.app.__enter__()
        try:
            self.inbox = start_inbox(self.app)
            self.hub = start_hub(self.app)
            wait_until(lambda: self.app.modem.settings()["cnmi"][1] == 2, "the driver to route new messages", 120)
            self.start_api()
            self.key = self.make_key("tests")
        except BaseException:
            self.app.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, *exc):
        return self.app.__exit__(*exc)

    def start_api(self):
        self.api = self.app.spawn([self.app.program("apigate")], name="apigate", env=self.api_env)

        def up():
            if not self.api.running():
                raise BenchError("apigate ended:\n" + self.api.stderr()[-3000:])
            return "listening on" in self.api.stderr()
        wait_until(up, "apigate to listen", 60)

    def make_key(self, name):
        rc, out, err = self.app.run(["env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                     self.app.program("apigate"), "key", "create", name])
        if rc != 0:
            raise BenchError(f"apigate key create: {err}")
        return out.strip()

    def call(self, *requests, key=True):
        """Each request a dict (method, path, body/raw, headers, fresh);
        one connection per request unless fresh is False. Returns the
        answers: (status, headers dict with lower-case names, body)."""
        reqs = []
        for r in requests:
            r = dict(r)
            r.setdefault("fresh", True)
            headers = dict(r.get("headers", {}))
            if key is True:
                headers.setdefault("X-API-Key", self.key)
            elif key:
                headers.setdefault("X-API-Key", key)
            r["headers"] = headers
            reqs.append(r)
        rc, out, err = self.app.run([PYTHON, CLIENT, self.base, CERT], input=json.dumps(reqs), timeout=120)
        if rc != 0:
            raise BenchError(f"api client failed: {err}")
        answers = []
        for r, a in zip(reqs, json.loads(out)):
            headers = {k.lower(): v for k, v in a["headers"]}
            body = a["body"]
            try:
                body = json.loads(body) if body else None
            except ValueError:
                pass
            if a["status"] and not r.get("unchecked"):
                self.description.check(r["method"], r["path"], a["status"], body)
            answers.append((a["status"], headers, body))
        return answers

    def one(self, method, path, body=None, **kw):
        r = {"method": method, "path": path}
        if body is not None:
            r["body"] = body
        r.update({k: v for k, v in kw.items() if k in ("headers", "raw")})
        return self.call(r, key=kw.get("key", True))[0]

    def curl(self, *args):
        """curl inside, verifying the certificate; (rc, stdout)."""
        rc, out, err = self.app.run(["curl", "-sS", "--cacert", CERT, *args], timeout=60)
        return rc, out, err

    def wait_state(self, msgid, states, timeout=120):
        def reached():
            status, _, body = self.one("GET", f"/api/v1/messages/{msgid}")
            return body if status == 200 and body["state"] in states else None
        return wait_until(reached, f"message {msgid} to reach {states}", timeout, interval=0.2)
