#!/usr/bin/python3
"""A client of the HTTP API for the tests and the benchmark, run inside the
sandbox (its loopback): Python's http.client, checking the server's
certificate against the file given, independent of the server's code.

    api_client.py URL-BASE CAFILE  < requests.json  > answers.json

requests: [{"method", "path", "headers"?, "body"? (any JSON or raw text
"raw"), "fresh"?, "source"? (a local address to connect from) }]; every request goes over one keep-alive connection
unless "fresh" is set. answers: [{"status", "headers", "body" (text)}]."""
import http.client
import json
import ssl
import sys
import urllib.parse


def connect(base, cafile, source=None):
    url = urllib.parse.urlsplit(base)
    src = (source, 0) if source else None
    if url.scheme == "https":
        ctx = ssl.create_default_context(cafile=cafile)
        return http.client.HTTPSConnection(url.hostname, url.port, context=ctx, timeout=60, source_address=src)
    return http.client.HTTPConnection(url.hostname, url.port, timeout=60, source_address=src)


def main():
    base, cafile = sys.argv[1], sys.argv[2]
    requests = json.load(sys.stdin)
    answers = []
    conn = None
    for r in requests:
        if conn is None or r.get("fresh"):
            if conn is not None:
                conn.close()
            conn = connect(base, cafile, r.get("source"))
        headers = dict(r.get("headers", {}))
        body = None
        if "raw" in r:
            body = r["raw"].encode("utf-8", "surrogateescape")
        elif "body" in r:
            body = json.dumps(r["body"]).encode()
            headers.setdefault("Content-Type", "application/json")
        try:
            conn.request(r["method"], r["path"], body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            answers.append({"status": resp.status, "headers": [[k, v] for k, v in resp.getheaders()],
                            "body": data.decode("utf-8", "replace")})
            if resp.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            answers.append({"status": 0, "headers": [], "body": f"{type(e).__name__}: {e}"})
            conn.close()
            conn = None
    json.dump(answers, sys.stdout)


if __name__ == "__main__":
    main()
