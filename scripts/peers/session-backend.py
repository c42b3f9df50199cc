#!/usr/bin/env python3
"""A stand-in for the session back-end's "whoami" endpoint, for tests and the demo.

  session-backend.py --sessions FILE|DIR [--address 127.0.0.1] [--port 0] [--port-file F]
                     [--record F] [--cert server.crt --key server.key]

Serves HTTPS with the given certificate, or plain HTTP without one. Any GET path is
"whoami": the request's cookie "session" and header "X-Auth-Token" are looked up in
the sessions file (or in every *.json file of the sessions directory, in name order),
read anew for every request so that tests can change it:

  {"sessions": [{"cookie": "c1", "token": "t1", "status": 200, "body": {...}}, ...]}

"cookie" defaults to "" (no cookie or an empty one), "status" to 200, and "body" is
sent as JSON (a string body is sent as it is). No match gives 401 with an empty body.

Every request is recorded, as one JSON line in the --record file and in memory:
GET /__requests gives the recorded requests as a JSON array (oldest first) and
DELETE /__requests forgets them; neither is recorded.
"""

import argparse
import http.cookies
import http.server
import json
import os
import socket
import ssl
import sys
import threading

RECORDS_PATH = "/__requests"


class Recorder:

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.entries = []

    def add(self, entry):
        with self.lock:
            self.entries.append(entry)
            if self.path:
                with open(self.path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def all(self):
        with self.lock:
            return list(self.entries)

    def clear(self):
        with self.lock:
            self.entries.clear()
            if self.path:
                open(self.path, "w").close()


def sessionCookie(headers):
    """The value of the cookie "session", "" when there is none."""
    for header in headers.get_all("Cookie") or []:
        jar = http.cookies.SimpleCookie()
        try:
            jar.load(header)
        except http.cookies.CookieError:
            continue
        if "session" in jar:
            return jar["session"].value
    return ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "session-standin/1"
    timeout = 30

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body, contentType="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", contentType)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def readBody(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, socket.timeout, ssl.SSLError):
            self.close_connection = True

    def do_GET(self):
        body = self.readBody()
        if self.path == RECORDS_PATH:
            self.answer(200, json.dumps(self.server.recorder.all()).encode())
            return
        cookie = sessionCookie(self.headers)
        token = self.headers.get("X-Auth-Token", "")
        self.server.recorder.add({
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "cookie": cookie,
            "token": token,
            "body": body.decode("utf-8", "replace"),
        })
        for session in self.server.sessions():
            if session.get("cookie", "") == cookie and session.get("token") == token:
                payload = session.get("body", {})
                if not isinstance(payload, str):
                    payload = json.dumps(payload)
                self.answer(int(session.get("status", 200)), payload.encode())
                return
        self.answer(401, b"")

    def do_DELETE(self):
        self.readBody()
        if self.path == RECORDS_PATH:
            self.server.recorder.clear()
            self.answer(204, b"")
            return
        self.answer(405, b"")

    do_POST = do_GET
    do_HEAD = do_GET


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, sessionsPath, recorder, context):
        self.sessionsPath = sessionsPath
        self.recorder = recorder
        self.context = context
        super().__init__(address, Handler)

    def sessions(self):
        paths = [self.sessionsPath]
        if os.path.isdir(self.sessionsPath):
            paths = [
                os.path.join(self.sessionsPath, name) for name in sorted(os.listdir(self.sessionsPath))
                if name.endswith(".json")
            ]
        found = []
        for path in paths:
            try:
                with open(path, encoding="utf-8") as f:
                    found += json.load(f).get("sessions", [])
            except (OSError, ValueError) as e:
                print("session stand-in: cannot read %s: %s" % (path, e), file=sys.stderr)
        return found

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the request's own thread, so a slow
        # client never holds up the accepting loop.
        if self.context is not None:
            request.settimeout(Handler.timeout)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--sessions", required=True)
    parser.add_argument("--record")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    if ":" in args.address:
        Server.address_family = socket.AF_INET6
    server = Server((args.address, args.port), args.sessions, Recorder(args.record), context)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    print("session stand-in on %s://%s:%d" % ("https" if context else "http", args.address, port),
          file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
