#!/usr/bin/python3
"""The customer's raw TCP listener for tests.

    customer_tcp.py PORT RECORD_FILE MODE_FILE

Reads the header block up to the empty line, then Data-Length bytes, and
appends {"raw": ..., "dataLength": n} (latin1) to RECORD_FILE as a JSON
line. MODE_FILE holds the answer: any text is sent as is ("OK",
"Connected", "NO"); "close" closes without a word; "silent" never answers.
"""
import json
import socket
import sys
import threading


def serve(conn, record_file, mode):
    with conn:
        conn.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.startswith(b"Data-Length: "):
                    length = int(line[13:])
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
        except OSError:
            head, rest, length = data, b"", -1
        with open(record_file, "a") as f:
            f.write(json.dumps({"raw": (head + b"\r\n\r\n" + rest).decode("latin-1"), "dataLength": length,
                                "head": head.decode("latin-1"), "data": rest.decode("latin-1")}) + "\n")
        if mode == "close":
            return
        if mode == "silent":
            threading.Event().wait(120)
            return
        try:
            conn.sendall(mode.encode("latin-1"))
        except OSError:
            pass


def main():
    port, record_file, mode_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    with open(record_file + ".ready", "w") as f:
        f.write("ready")
    while True:
        conn, _ = srv.accept()
        try:
            with open(mode_file) as f:
                mode = f.read().strip() or "OK"
        except OSError:
            mode = "OK"
        threading.Thread(target=serve, args=(conn, record_file, mode), daemon=True).start()


if __name__ == "__main__":
    main()
