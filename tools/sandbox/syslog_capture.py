#!/usr/bin/python3
"""Stands in for the system logger: takes datagrams on a /dev/log socket and
appends each entry (identity, facility, priority, text) as a JSON line."""
import json
import os
import re
import socket
import sys

# "<PRI>Mmm dd hh:mm:ss ident: text" as glibc's syslog() sends it.
ENTRY = re.compile(rb"^<(\d{1,3})>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?(.*)$", re.S)


def parse(data):
    m = ENTRY.match(data)
    if not m:
        return {"ident": "", "facility": -1, "priority": -1, "text": data.decode("latin-1")}
    pri = int(m.group(1))
    rest = m.group(2)
    ident, sep, text = rest.partition(b": ")
    if not sep or b" " in ident:
        ident, text = b"", rest
    ident = re.sub(rb"\[\d+\]$", b"", ident)
    return {"ident": ident.decode("latin-1"), "facility": pri >> 3, "priority": pri & 7,
            "text": text.decode("latin-1")}


def main():
    path, out = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(path)
    os.chmod(path, 0o666)
    with open(out, "a", buffering=1, encoding="utf-8") as f:
        while True:
            data = sock.recv(65536)
            f.write(json.dumps(parse(data.rstrip(b"\n").rstrip(b"\0"))) + "\n")


if __name__ == "__main__":
    main()
