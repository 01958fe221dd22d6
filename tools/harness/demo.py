#!/usr/bin/python3
"""The gateway's main job on the simulated appliance: msghub starts the
modem driver on /dev/ttyS0 against the simulated modem; a send request from
the send API reaches the network as SMS; an SMS from the network comes back
to the server, which hands it on to the inbox, and the receive API fetches
it from there. With non-polling delivery switched on from the web GUI, the
next SMS is pushed by the delivery client to the customer's web server.

With --gui the gateway stays up at the end, its web GUI reachable from this
machine's browser at https://localhost:8443/ (--gui-port) until Ctrl-C."""
import argparse
import base64
import hashlib
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwbench  # noqa: E402
import inbox_peers  # noqa: E402


def request(text, numbers, groups=(), user="demo"):
    listing = "".join(n + "^|^" for n in numbers)
    group_list = "".join(g + "^|^" for g in groups)
    return (f"{user})|(0)|({len(text)})|({text})|(NUMBER:{len(listing)}:{listing})|(NAME::)"
            f"|(GROUP:{len(group_list)}:{group_list}")


CUSTOMER_PORT = 8080


def start_customer_server(app):
    """The customer's web server (Node's http module) in the sandbox's
    network; it records every request it parsed in a JSON-lines file."""
    record = os.path.join(app.state, "customer_http.jsonl")
    mode = record + ".mode"
    with open(mode, "w") as f:
        f.write("200")
    proc = subprocess.Popen(["nsenter", f"--net=/proc/{app.init_pid}/ns/net", "/usr/bin/node",
                             os.path.join(os.path.dirname(os.path.abspath(__file__)), "customer_server.js"),
                             str(CUSTOMER_PORT), record, mode],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    gwbench.wait_until(lambda: os.path.exists(record + ".ready"), "the customer's web server", 20)
    return proc, record


class Forwarder:
    """TCP from this machine's loopback into the sandbox's own network: each
    connection accepted here gets a socket made in the sandbox's namespace,
    connected to the port there, and the bytes are copied both ways."""

    def __init__(self, app, port, inside_port):
        self.app, self.inside_port = app, inside_port
        self.listener = socket.create_server(("127.0.0.1", port))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self._connect, args=(conn,), daemon=True).start()

    def _connect(self, conn):
        try:
            inside = self.app.socket(socket.AF_INET, socket.SOCK_STREAM)
            inside.connect(("127.0.0.1", self.inside_port))
        except OSError:
            conn.close()
            return
        threading.Thread(target=self._copy, args=(inside, conn), daemon=True).start()
        self._copy(conn, inside)

    @staticmethod
    def _copy(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        finally:
            src.close()


def serve_gui(app, port):
    """apigate with an admin password made now, reachable from here until Ctrl-C."""
    try:
        forwarder = Forwarder(app, port, 8443)
    except OSError as e:
        print(f"cannot listen on 127.0.0.1:{port} for the web GUI ({e}); choose another with --gui-port")
        return
    apigate = app.spawn([app.program("apigate")], name="apigate-gui")
    gwbench.wait_until(lambda: "listening on" in apigate.stderr(), "apigate to listen", 60)
    password = secrets.token_urlsafe(12)
    rc, _, err = app.run([app.program("apigate"), "admin-password"], input=password + "\n")
    if rc != 0:
        print(f"apigate admin-password failed: {err.strip()}")
        apigate.signal(15)
        apigate.wait()
        return
    cert_file = app.path("/var/config/api_server_cert.pem")
    with open(cert_file) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    spki = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", cert_file], capture_output=True,
                          check=True).stdout
    spki_der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=spki, capture_output=True,
                              check=True).stdout
    print()
    print(f"web GUI: https://localhost:{port}/  (forwarded into the sandbox's port 8443)")
    print(f"  sign in as: admin   password: {password}")
    print(f"  certificate (self-signed, made at apigate's first start): {cert_file}")
    print(f"  its SHA-256 fingerprint: {hashlib.sha256(der).hexdigest().upper()}")
    print("  chromium trusting exactly that certificate:")
    print(f"    chromium --user-data-dir=$(mktemp -d) --ignore-certificate-errors-spki-list="
          f"{base64.b64encode(hashlib.sha256(spki_der).digest()).decode()} https://localhost:{port}/")
    print("  the appliance's clock runs 20 times fast: a session left without a request ends after"
          " 90 s (the dashboard keeps it alive)")
    print("Ctrl-C ends the demo.")

    def stop(*_):
        raise KeyboardInterrupt
    # Also where the shell started us with Ctrl-C ignored, and on kill.
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        print()
    forwarder.listener.close()
    apigate.signal(15)
    apigate.wait()


def main():
    parser = argparse.ArgumentParser(description="The gateway's main job on the simulated appliance.")
    parser.add_argument("--gui", action="store_true",
                        help="keep the gateway running at the end with its web GUI reachable from this machine")
    parser.add_argument("--gui-port", type=int, default=8443, metavar="PORT",
                        help="the port on this machine's 127.0.0.1 for the web GUI (default 8443)")
    args = parser.parse_args()
    config = {"general_conf": "log_level=3\n", "mdm0_initstrings": "status=enable\nsim_number=+4915199999\n",
              "api.conf": "pdu-status=enable\nsend-pace=answers\n", "http_server_conf": "status=disable\nprotocol=1\n",
              "http_server_conf_1": f"hostname=127.0.0.1\nport={CUSTOMER_PORT}\ndefault-page=sms/incoming\n"}
    with gwbench.Appliance(config=config) as app:
        print("starting inboxkeeper, the inbox store")
        inbox = inbox_peers.start_inbox(app)
        print("starting msghub; it starts the modem driver on /dev/ttyS0 (simulated modem, time x20)")
        hub = app.spawn([app.program("msghub")], name="msghub")

        def answers():
            try:
                return app.gui_request("ping", timeout=1.0) is not None
            except (socket.timeout, OSError):
                if not hub.running():
                    raise gwbench.BenchError("msghub ended:\n" + hub.stderr()[-2000:])
                return False
        gwbench.wait_until(answers, "msghub to answer on UDP 20205", 60)
        gwbench.wait_until(lambda: b"AT+CNMI" in app.modem.transcript_bytes("in"), "the modem initialisation", 120)
        gwbench.wait_until(lambda: app.syslog(text="Send Message to SMS Server: [P_JB]"), "the driver's job request", 60)
        print("modem initialised in PDU mode; the driver asked the server for work")
        print("sending paced by the modem's answers (send-pace=answers in /var/config/api.conf): each exchange"
              " ends on the modem's answer, messages go out back to back")

        # The web GUI's address book: a group "Team" of two contacts, one of
        # them also named directly below.
        for command in ("add-sms phone_book Ann^|^+4915112345^|^^|^", "add-sms phone_book Bob^|^+4916055501^|^^|^",
                        "add-sms groups Team^|^Ann^|^+4915112345^|^", "add-sms group Team^|^Bob^|^+4916055501^|^"):
            print(f"web GUI -> msghub: {command!r} -> {app.gui_request(command)!r}")

        text = "Gateway demo: meeting moved to 10:00"
        app.write("/tmp/demo1-0-0-2", request(text, ["+4915112345", "+4917099887"], groups=["Team"]))
        reply = app.gui_request("send-sms /tmp/demo1-0-0-2")
        print(f"send API -> msghub: send-sms to +4915112345, +4917099887 and group Team -> reply {reply!r}"
              + (" (dispatched at once)" if reply == "" else ""))
        sent = app.modem.wait_submitted(3, timeout=120)
        for s in sent:
            print(f"  network got SMS to {s['number']} (type {s.get('toa')}): {s['text']!r}")

        print("the network delivers an SMS from +4915112345 ...")
        app.modem.deliver("+4915112345", "Thanks, see you there", scts="26/12/20,12:00:00+04")
        api = inbox_peers.RecvApiClient(app)
        gwbench.wait_until(lambda: api.querycount() > 0, "the message in the inbox", 60)
        print(f"receive API -> inbox: querycount -> {api.querycount()} unread")
        for status, length, body in api.recvmsg(10, form="http"):
            print(f"receive API -> inbox: recvmsg (HTTP form) -> status {status}, {length} bytes:")
            for line in body.decode("latin-1").splitlines():
                print(f"    {line}")
        print(f"receive API -> inbox: querycount -> {api.querycount()} unread (fetched messages are read)")
        api.close()

        print("starting apigate, the HTTP API (HTTPS on 8443, a self-signed certificate made now)")
        apigate = app.spawn([app.program("apigate")], name="apigate")
        gwbench.wait_until(lambda: "listening on" in apigate.stderr(), "apigate to listen", 60)
        for line in apigate.stderr().splitlines():
            print(f"  {line}")
        rc, key, _ = app.run([app.program("apigate"), "key", "create", "demo"])
        key = key.strip()
        print(f"apigate key create demo -> {key[:12]}... (only a salted hash is kept)")
        curl = ["curl", "-sS", "--cacert", "/var/config/api_server_cert.pem", "-H", "X-API-Key: " + key]
        body = json.dumps({"to": ["+4915100777"], "text": "Sent through the HTTP API"})
        rc, out, err = app.run(curl + ["-H", "Content-Type: application/json", "-d", body,
                                       "https://localhost:8443/api/v1/messages"])
        print(f"curl POST /api/v1/messages {body} -> {out.strip() or err.strip()}")
        msgid = json.loads(out)["id"]
        got = gwbench.wait_until(lambda: [m for m in app.modem.submitted() if m["number"] == "+4915100777"],
                                 "the API's SMS on the network", 120)
        print(f"  network got SMS to {got[0]['number']}: {got[0]['text']!r}")

        def sent_state():
            rc, out, _ = app.run(curl + [f"https://localhost:8443/api/v1/messages/{msgid}"])
            return out.strip() if rc == 0 and '"state":"sent"' in out else None
        print(f"curl GET /api/v1/messages/{msgid} -> {gwbench.wait_until(sent_state, 'the sent state', 120)}")
        app.modem.deliver("+4915112345", "Got it, \u0441\u043f\u0430\u0441\u0438\u0431\u043e", coding="ucs2",
                          scts="26/12/20,12:05:00+04")
        gwbench.wait_until(lambda: '"unread":1' in app.run(curl + ["https://localhost:8443/api/v1/inbox/count"])[1],
                           "the reply in the inbox", 60)
        rc, out, err = app.run(curl + ["-X", "POST", "https://localhost:8443/api/v1/inbox/fetch"])
        out = out.encode("latin-1", "replace").decode("utf-8", "replace")  # the sandbox hands back bytes as Latin-1
        print(f"curl POST /api/v1/inbox/fetch -> {out.strip() or err.strip()}")
        apigate.signal(15)
        apigate.wait()

        customer, record = start_customer_server(app)
        print(f"customer's web server (Node http) listening on 127.0.0.1:{CUSTOMER_PORT}")
        reply = app.gui_request("set-sms-http set-sms-status enable ")
        print(f"web GUI -> msghub: set-sms-http set-sms-status enable -> {reply!r}")
        gwbench.wait_until(lambda: app.pids("postrelay"), "msghub to start the delivery client", 30)
        gwbench.wait_until(lambda: os.path.exists(app.path("/var/run/UNIXSOCKETHTTP")), "the delivery client", 30)
        print("msghub started postrelay; inboxkeeper now pushes received SMS (non-polling)")
        print("the network delivers an SMS from +4915112345 ...")
        app.modem.deliver("+4915112345", "Running 5 minutes late <sorry>", scts="26/12/20,12:05:00+04")

        def posts():
            try:
                with open(record) as f:
                    return [json.loads(line) for line in f if line.strip()]
            except FileNotFoundError:
                return []
        gwbench.wait_until(posts, "the post at the customer's web server", 90)
        got = posts()[0]
        print(f"customer's web server received: {got['method']} {got['url']} HTTP/{got['httpVersion']}")
        headers = got["rawHeaders"]
        for name, value in zip(headers[::2], headers[1::2]):
            print(f"    {name}: {value}")
        body = got["body"]
        print(f"    body ({got['bodyLength']} bytes): {body[:60]}...")
        field, _, xml = body.rstrip("\r\n").partition("=")
        print(f"    form field {field}, decoded:")
        for line in urllib.parse.unquote(xml, encoding="latin-1").splitlines():
            print(f"        {line}")
        gwbench.wait_until(lambda: app.syslog(text="Non-Polling Receive API Delivery was successful."),
                           "the delivery client's result", 30)
        print("receive-API log: Non-Polling Receive API Delivery was successful.")
        reply = app.gui_request("set-sms-http set-sms-status disable ")
        print(f"web GUI -> msghub: set-sms-http set-sms-status disable -> {reply!r}")
        gwbench.wait_until(lambda: not app.pids("postrelay"), "msghub to stop the delivery client", 30)
        print("msghub stopped postrelay")
        customer.kill()
        customer.wait(10)

        gwbench.wait_until(lambda: app.syslog(text="recvlog: [RECV FROM]"), "the receive event log", 30)
        for e in app.syslog(ident="modem"):
            if e["text"].startswith(("sentlog", "faillog", "recvlog")):
                print(f"event log: {e['text']}")
        if args.gui:
            serve_gui(app, args.gui_port)
        hub.signal(15)
        print(f"msghub stopped with status {hub.wait()}")
        inbox.signal(15)
        print(f"inboxkeeper stopped with status {inbox.wait()}; the sandbox and the simulated modem are removed")


if __name__ == "__main__":
    main()
