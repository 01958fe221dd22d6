"""Delivery reports end to end under compressed time: a message to three
recipients asks the network for reports; one is delivered, one refused
after a temporary error, one never reported on. The outcome is read from
the API status file and the HTTP API's status endpoint, the event log has a
line per recipient, and with push delivery on the customer's server gets
each outcome."""
import os
import signal
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from apigate_support import CONFIG, Gateway, wait_until  # noqa: E402
from postrelay_support import http_customer, target_conf, url_encoded  # noqa: E402

DELIVERED, REFUSED, SILENT = "+4915100001", "+4915100002", "+4915100003"


class DeliveryReports(unittest.TestCase):
    def test_three_recipients_end_delivered_refused_and_without_report(self):
        api_conf = CONFIG["api.conf"] + "delivery-reports=enable\ndelivery-report-timeout=2\ndelivery-report-push=enable\n"
        push = {"http_server_conf": "status=enable\nprotocol=1\n", "http_server_conf_1": target_conf()}
        with Gateway(config=dict(push, **{"api.conf": api_conf})) as gw:
            customer = http_customer(gw.app)
            self.addCleanup(customer.close)
            gw.app.spawn(["/bin/postrelay"], name="postrelay")
            wait_until(lambda: gw.app.pids("postrelay") and os.path.exists(gw.app.path("/var/run/UNIXSOCKETHTTP")),
                       "postrelay to run", 30)
            modem = gw.app.modem
            self.assertEqual(modem.settings()["cnmi"][3], 1)  # reports routed to the driver
            modem.set_report_rule(DELIVERED, [0x00], delay=5)
            modem.set_report_rule(REFUSED, [0x21, 0x41], delay=5, gap=10)  # busy, then refused
            modem.set_report_rule(SILENT, [])
            status, _, answer = gw.one("POST", "/api/v1/messages",
                                       {"to": [DELIVERED, REFUSED, SILENT], "text": "Are you there?"})
            self.assertEqual(status, 202, answer)
            final = gw.wait_state(answer["id"], ("partly_delivered",), timeout=300)

            self.assertEqual(final["status_code"], 21)
            got = {r["number"]: r for r in final["recipients"]}
            self.assertEqual(got[DELIVERED]["state"], "delivered")
            self.assertEqual((got[REFUSED]["state"], got[REFUSED]["report_code"]), ("not_delivered", 0x41))
            self.assertEqual(got[REFUSED]["reason"], "incompatible destination")
            self.assertEqual(got[SILENT]["state"], "sent_no_report")
            self.assertEqual(len(got), 3)

            # Every message asked for a report, and every report was acknowledged.
            self.assertEqual({r["first_octet"] & 0x20 for r in modem.submitted()}, {0x20})
            reports = modem.reports()
            self.assertEqual([r["status"] for r in reports], [0x00, 0x21, 0x41])
            self.assertTrue(all(r["route"] == "cds" and r["acked"] for r in reports), reports)

            stat = gw.app.read("/var/config/api_stat.st").encode("latin-1")
            first = struct.unpack(">i" if sys.byteorder == "big" else "<i", stat[4:8])[0]
            record = stat[4 + 72 * (answer["id"] - first):][:72]
            word = struct.unpack(">H" if sys.byteorder == "big" else "<H", record[4:6])[0]
            self.assertEqual(word >> 6, 21)

            for line in (f"deliverylog: [DELIVERED TO] : {DELIVERED} : [MSG] : message {answer['id']}: status 0x00",
                         f"deliverylog: [NOT DELIVERED TO] : {REFUSED} : [MSG] : message {answer['id']}: status 0x41",
                         f"deliverylog: [NO REPORT FROM] : {SILENT} : [MSG] : message {answer['id']}: no delivery"):
                gw.app.syslog_wait(line, timeout=30)

            # The customer's server got each outcome once.
            def pushed():
                got = [e for e in customer.entries() if "DeliveryNotification" in e["body"]]
                return got if len(got) >= 3 else None
            bodies = [e["body"] for e in wait_until(pushed, "the outcomes at the customer's server", 60)]
            self.assertEqual(len(bodies), 3)
            for number, status in ((DELIVERED, "delivered"), (REFUSED, "not_delivered"), (SILENT, "sent_no_report")):
                fields = f"<RecipientNumber>{number}</RecipientNumber>\r\n<Status>{status}</Status>"
                self.assertEqual(sum(url_encoded(fields, 0) in b for b in bodies), 1, (fields, bodies))

            # A report on a reference the driver never had is acknowledged and dropped.
            modem.status_report(reference=200, number="+4915100009", status=0)
            gw.app.syslog_wait("Delivery report for an unknown reference dropped: reference 200", timeout=60)
            wait_until(lambda: modem.reports()[-1]["acked"], "the report to be acknowledged", 60)


class StoredReportAfterADriverRestart(unittest.TestCase):
    def test_text_mode_report_stored_by_the_modem_reaches_a_restarted_driver(self):
        # Text mode; the modem keeps reports and announces them (+CDSI).
        config = {"api.conf": "sevenbit-charset=3gpp\nsend-pace=answers\ndelivery-reports=enable\n",
                  "mdm0_initstrings": CONFIG["mdm0_initstrings"] + "initstring2=AT+CNMI=2,2,0,2,0\n"}
        with Gateway(config=config) as gw:
            modem = gw.app.modem
            modem.set_report_rule(DELIVERED, [0x00], delay=200)
            status, _, answer = gw.one("POST", "/api/v1/messages", {"to": [DELIVERED], "text": "later"})
            self.assertEqual(status, 202, answer)
            gw.wait_state(answer["id"], ("sent",), timeout=120)
            [rec] = [r for r in modem.submitted() if r["number"] == DELIVERED]
            self.assertEqual((rec["mode"], rec["first_octet"] & 0x20), ("text", 0x20))
            # The driver dies between the message and its report.
            [old] = gw.app.pids("mdmlink")
            gw.app.killall("mdmlink", signal.SIGKILL)
            wait_until(lambda: [p for p in gw.app.pids("mdmlink") if p != old], "a new driver", 60)
            final = gw.wait_state(answer["id"], ("delivered",), timeout=300)
            self.assertEqual(final["recipients"][0]["state"], "delivered")
            [report] = modem.reports()
            self.assertEqual((report["route"], report["stored"]), ("cdsi", ["SM", 1]))
            self.assertEqual(modem.stored("SM"), [])  # read and deleted


if __name__ == "__main__":
    unittest.main()
