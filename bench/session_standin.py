#!/usr/bin/env python3
"""Session back-end stand-in for the load benchmark.

Every GET answers 200 with an identity document and is counted. The project it
grants is named by the token: "tenant-<project>-<anything>" grants <project>
(so that the benchmark can send as several tenants), every other token "p1".
The control paths, which the benchmark uses:
  /__count           the number of validations answered so far
  /__delay?ms=N      hold each later validation N milliseconds before answering
"""
import argparse
import http.server
import json
import re
import sys
import threading
import time
import urllib.parse

TENANT_TOKEN = re.compile(r"^tenant-([A-Za-z0-9]+)-")


def document(token):
    named = TENANT_TOKEN.match(token)
    project = named.group(1) if named else "p1"
    return json.dumps(
        {"is_superuser": False, "roles": [], "domain_id": None, "project_id": project}).encode()


class State:
    lock = threading.Lock()
    count = 0
    delay = 0.0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/__count":
            with State.lock:
                self.answer(str(State.count).encode())
            return
        if url.path == "/__delay":
            ms = int(urllib.parse.parse_qs(url.query).get("ms", ["0"])[0])
            with State.lock:
                State.delay = ms / 1000.0
            self.answer(b"ok")
            return
        with State.lock:
            State.count += 1
            delay = State.delay
        if delay > 0:
            time.sleep(delay)
        self.answer(document(self.headers.get("X-Auth-Token", "")))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"listening on 127.0.0.1:{args.port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
