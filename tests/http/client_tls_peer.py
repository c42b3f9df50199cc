#!/usr/bin/env python3
"""An HTTPS stand-in for the client tests, on loopback only.

Usage: client_tls_peer.py CERT KEY [ADDRESS]

Prints the port it listens on, then serves HTTP/1.1 with keep-alive until its
standard input closes. Every answer is 200 with a body that names the
connection (numbered from 1) and the request; "/headers" lists the request's
headers, one "Name: value" a line; "/redirect?to=URL" answers 302 to URL.
"""

import http.server
import itertools
import ssl
import sys
import threading
import urllib.parse


def main():
    cert, key = sys.argv[1], sys.argv[2]
    address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    connections = itertools.count(1)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            # The handshake runs here, on the connection's own thread, so a
            # client that refuses the certificate holds nothing else up.
            self.request = context.wrap_socket(self.request, server_side=True)
            self.connection_number = next(connections)
            super().setup()

        def answer(self, status, body, headers=()):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            target = urllib.parse.urlsplit(self.path)
            if target.path == "/headers":
                lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
                self.answer(200, lines)
            elif target.path == "/redirect":
                to = urllib.parse.parse_qs(target.query)["to"][0]
                self.answer(302, "", [("Location", to)])
            else:
                self.answer(200, "connection=%d %s %s" % (self.connection_number, self.command, self.path))

        do_POST = do_GET

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # refused handshakes and dropped connections are expected

    server = Server((address, 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # returns when the test closes the pipe or ends


if __name__ == "__main__":
    main()
