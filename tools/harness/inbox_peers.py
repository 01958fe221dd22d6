"""Peers of the inbox program for tests and the demo: the web GUI's inbox
display client, the receive-API front end and msghub's typed messages.

    inbox = start_inbox(app)
    api = RecvApiClient(app)
    answers = api.recvmsg(5, form="http")    # [(status, length, text), ...]
"""
import os
import socket
import struct

from gwbench import BenchError, wait_until

TYPED_RECEIVED_MESSAGE = 1
TYPED_NONPOLLING_SWITCH = 4
ANSWER_MORE, ANSWER_FINAL = 2, 3


def start_inbox(app, name="inboxkeeper"):
    """Starts inboxkeeper and waits until its receive-API socket is bound."""
    proc = app.spawn([app.program("inboxkeeper")], name=name)

    def bound():
        if not proc.running():
            raise BenchError("inboxkeeper ended:\n" + proc.stderr()[-3000:])
        # A file left by an earlier process refuses; a bound socket accepts.
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            try:
                s.connect(app.path("/var/run/SQL_RECVAPI"))
                return True
            except OSError:
                return False
    wait_until(bound, "inboxkeeper's sockets", 30)
    return proc


def inbox_record(sender, date, time, text, encoding=0, modem=0):
    """The received-message record msghub forwards."""
    return "SMSG%d^|^%s^|^%s^|^%s^|^%s^|^%d^|^" % (modem, sender, date, time, text, encoding)


class HubPeer:
    """Plays msghub towards the inbox: a typed header in host byte order,
    then the record with its terminator."""

    def __init__(self, app):
        self.app = app
        self.sock = app.unix_dgram("/var/run/INBOXSQL_SMSTEMP")

    def typed(self, kind, value):
        self.sock.sendto(struct.pack("=ii", kind, value), self.app.path("/var/run/INBOXSQL_SMS"))

    def raw(self, data):
        self.sock.sendto(data, self.app.path("/var/run/INBOXSQL_SMS"))

    def record(self, text):
        body = (text.encode("latin-1") if isinstance(text, str) else text) + b"\0"
        self.typed(TYPED_RECEIVED_MESSAGE, len(body))
        self.raw(body)

    def nonpolling(self, on):
        self.typed(TYPED_NONPOLLING_SWITCH, 1 if on else 0)

    def close(self):
        self.sock.close()


class InboxDisplayClient:
    """The web GUI's inbox pages: "display <modem> <start>" answered with
    "<count> <record file>"; "clear <modem>" answered with nothing."""

    def __init__(self, app):
        self.app = app
        self.sock = app.unix_dgram("/var/run/INBOXSQL_HTML_CM_TEMP")

    def send(self, text):
        self.sock.sendto(text.encode("latin-1") if isinstance(text, str) else text,
                         self.app.path("/var/run/INBOXSQL_HTML_CM"))

    def display(self, modem, start, timeout=30.0):
        """(count, record file path, raw file bytes, records as field lists).
        The client removes the file, as the GUI does."""
        self.send("display %d %d" % (modem, start))
        self.sock.settimeout(timeout)
        reply = self.sock.recv(65536)
        if not reply.endswith(b"\0"):
            raise BenchError(f"display reply without terminator: {reply!r}")
        count, path = reply[:-1].decode("latin-1").split(" ", 1)
        with open(self.app.path(path), "rb") as f:
            data = f.read()
        os.unlink(self.app.path(path))
        return int(count), path, data, parse_display_file(data)

    def clear(self, modem):
        self.send("clear %d" % modem)

    def close(self):
        self.sock.close()


def parse_display_file(data):
    """Records of a display file: a host-order 32-bit length, then the
    columns joined by "^|^"."""
    out, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack("=i", data[pos:pos + 4])
        out.append(data[pos + 4:pos + 4 + n].decode("latin-1").split("^|^"))
        pos += 4 + n
    return out


class RecvApiClient:
    """The receive-API front end: one request datagram, then header and text
    pairs until the final one (status 3)."""

    def __init__(self, app):
        self.app = app
        self.sock = app.unix_dgram("/var/run/SQL_RECVAPI_TEMP")

    def request(self, text, timeout=30.0):
        self.sock.sendto(text.encode("latin-1") if isinstance(text, str) else text,
                         self.app.path("/var/run/SQL_RECVAPI"))
        self.sock.settimeout(timeout)
        answers = []
        while True:
            header = self.sock.recv(16)
            status, length = struct.unpack("=ii", header)
            body = self.sock.recv(70000)
            answers.append((status, length, body))
            if status != ANSWER_MORE:
                return answers

    @staticmethod
    def fields(*values):
        return "".join(str(v) + "^|^" for v in values)

    def querycount(self, sender="Nil", from_date="Nil", to_date="Nil", from_time="Nil", to_time="Nil",
                   text="Nil", form=None):
        prefix = form + "^|^" if form else ""
        answers = self.request(prefix + "querycount^|^" + self.fields(sender, from_date, to_date, from_time,
                                                                     to_time, text))
        body = answers[-1][2]
        if not body.startswith(b"Count:") or not body.endswith(b"\0"):
            raise BenchError(f"querycount answer: {body!r}")
        return int(body[6:-1])

    def recvmsg(self, maximum="Nil", sender="Nil", from_date="Nil", to_date="Nil", from_time="Nil",
                to_time="Nil", text="Nil", form=None):
        prefix = form + "^|^" if form else ""
        return self.request(prefix + "recvmsg^|^" + self.fields(maximum, sender, from_date, to_date, from_time,
                                                               to_time, text))

    def close(self):
        self.sock.close()


# The receive API's percent-encoding of HTTP texts, written from the list of
# reserved characters (white space and these 25).
_RESERVED = set(b'"$&+,/:;=?@ <>#%{}|[]\\^~`')


def percent_encode(data):
    out = bytearray()
    for b in data:
        if b in _RESERVED or b in b"\t\n\v\f\r":
            out += b"%%%02X" % b
        else:
            out.append(b)
    return bytes(out)


def http_entry(i, modem, sim, number, date, time, encoding, text):
    return (b"<MessageNotification>\r\n<Message_Index>%d</Message_Index>\r\n<ModemNumber>%d:%s</ModemNumber>\r\n"
            b"<SenderNumber>%s</SenderNumber>\r\n<Date>%s</Date>\r\n<Time>%s</Time>\r\n"
            b"<EncodingFlag>%s</EncodingFlag>\r\n<Message>%s</Message>\r\n</MessageNotification>\r\n"
            % (i, modem, sim.encode(), number.encode(), date.encode(), time.encode(), encoding.encode(),
               percent_encode(text)))


def http_head(end, available, count):
    return (b"<Response_End>%d</Response_End>\r\n<Unread_Available>%d</Unread_Available>\r\n"
            b"<Msg_Count>%02d</Msg_Count>\r\n" % (end, available, count))


def tcp_entry(i, number, date, time, encoding, text):
    return b"Msg_index_%d\r\n%s\r\n%s\r\n%s\r\n%s\r\n%s\r\n" % (i, number.encode(), date.encode(), time.encode(),
                                                                encoding.encode(), text)


def tcp_head(version, end, available, count):
    return b"From: Kestrune/%s\r\n%d\r\n%d\r\n%02d\r\n" % (version.encode(), end, available, count)


ENCODING_WORDS = {0: "ASCII", 1: "Extended ASCII", 2: "Unicode"}

__all__ = ["start_inbox", "inbox_record", "HubPeer", "InboxDisplayClient", "RecvApiClient", "parse_display_file",
           "percent_encode", "http_entry", "http_head", "tcp_entry", "tcp_head", "ENCODING_WORDS"]
