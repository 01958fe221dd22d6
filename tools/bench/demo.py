#!/usr/bin/python3
"""The gateway's main job on the simulated appliance: the modem driver
starts on /dev/ttyS0 against the simulated modem, initialises it and asks
the server for work; a received SMS is reported to the server."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwbench  # noqa: E402


def main():
    config = {"general_conf": "log_level=3\n", "mdm0_initstrings": "status=enable\n"}
    with gwbench.Appliance(config=config) as app:
        server = gwbench.ServerStandIn(app)
        print("starting the modem driver on /dev/ttyS0 (simulated modem, time x20)")
        driver = app.spawn(["/bin/mdmlink", "/dev/ttyS0"], name="mdmlink")
        server.wait_message(lambda m: m == "P_JB", "the driver to ask for work", 120)
        gwbench.wait_until(lambda: b"AT+CNMI" in app.modem.transcript_bytes("in"), "the initialisation", 120)
        print(f"modem up: status byte {server.status_byte()!r}, driver asked the server for work (P_JB)")
        sent = [c for c in app.modem.transcript_bytes("in").decode("latin-1").split("\r") if c.strip()]
        print("initialisation sent to the modem:", ", ".join(s.strip() for s in sent))

        print("the network delivers an SMS from +4915112345 ...")
        app.modem.deliver("+4915112345", "Hello from the demo", scts="26/12/20,12:00:00+04")
        try:
            record = server.wait_message(lambda m: m.startswith("SMSG"), "the received message", 60)
            print(f"driver reported to the server: {record!r}")
        except gwbench.BenchError:
            print("(the driver does not report received messages yet)")
        live = [e["text"] for e in app.syslog(ident="modem") if e["text"].startswith(("sentlog", "recvlog"))]
        for line in live:
            print(f"event log: {line}")
        driver.signal(15)
        print(f"driver stopped with status {driver.wait()}, status byte {server.status_byte()!r}")


if __name__ == "__main__":
    main()
