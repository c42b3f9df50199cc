"""Stand-in peers and a process harness for the service's integration tests.

Everything here listens on 127.0.0.1 only, on ports the kernel picks, and every
wait is bounded. The stand-ins record each request they receive (request line,
headers in their order, body) so that tests can assert on exactly what the
service sent:

- SessionBackend: the session back-end's "whoami" over plain HTTP, answering
  per (session cookie value, token).
- Keystone: token validation over HTTPS with a certificate from the test CA
  (scripts/test-ca.sh, installed in the system trust store), answering per token.
- Upstream: the Prometheus query API, with a configurable status, body and delay;
  it notices when the service hangs up while an answer is held back.
- Vantrel: the service binary started with flags on a free port; its standard
  error is captured line by line, and it is stopped by its PID.
"""

import contextlib
import gzip
import http.client
import http.server
import json
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
LOOPBACK = "127.0.0.1"

# Bound of every wait that is expected to end quickly.
WAIT_SECONDS = 10.0
# Bound of an answer that a stand-in holds back: longer than any test needs.
HOLD_LIMIT_SECONDS = 30.0

SESSION_PATH = "/api/v2/accounts/whoami/"
KEYSTONE_PATH = "/v3/auth/tokens"

_PROXY_VARIABLES = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                    "no_proxy", "ALL_PROXY", "all_proxy")


def wait_until(predicate, timeout=WAIT_SECONDS, interval=0.01):
    """Polls `predicate` until it is true or `timeout` passes; gives its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def free_port(host=LOOPBACK):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


# ---------------------------------------------------------------------------
# What a stand-in receives and what it answers


class Recorded:
    """One request as a stand-in received it."""

    def __init__(self, request_line, method, target, version, headers, body):
        self.request_line = request_line
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # [(name, value)] in the order received
        self.body = body
        split = urllib.parse.urlsplit(target)
        self.path = split.path
        self.url_query = split.query
        # The parameters as Prometheus reads them: the fields of a url-encoded
        # POST body, then the URL's query string.
        content_type = (self.header("Content-Type") or "").split(";")[0].strip().lower()
        form = body.decode("latin-1") if (
            method == "POST" and content_type == "application/x-www-form-urlencoded") else ""
        self.raw_query = "&".join(part for part in (form, split.query) if part)

    def header(self, name):
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def header_names(self):
        return [k.lower() for k, _ in self.headers]

    def params(self):
        """The query string as [(name, value)] in order."""
        return urllib.parse.parse_qsl(self.raw_query, keep_blank_values=True)

    def param_values(self, name):
        return [v for k, v in self.params() if k == name]

    def cookie(self, name):
        """Value of the first cookie `name` in the "Cookie" headers, or None."""
        for header in self.header_values("Cookie"):
            for part in header.split(";"):
                key, sep, value = part.strip().partition("=")
                if sep and key == name:
                    return value
        return None

    def __repr__(self):
        return f"<{self.request_line!r} {self.headers!r} body={self.body[:80]!r}>"


class Answer:
    """What a stand-in answers: status, headers, body, and how long it waits first.

    `hold` keeps the answer back for that many seconds (None: until the caller
    hangs up or the stand-in stops, at most HOLD_LIMIT_SECONDS); `gate`, a
    threading.Event, keeps it back until the event is set (same bound).
    `stall_after` sends the head and that many body bytes, then holds the rest
    back until the caller hangs up; `drop` closes the connection unanswered
    (with `stall_after`, right after those bytes);
    `chunked` sends the body in chunks of `chunked` bytes (with `chunked=0`,
    the body is sent as it is: chunked framing the test wrote); `trailing` is
    written right behind the body, in the same write, as a peer out of step
    with its own framing (or one smuggling a second answer) would.
    """

    def __init__(self, status=200, body=b"", headers=None, content_type="application/json",
                 hold=0.0, gzip_if_offered=False, gate=None, stall_after=None, drop=False,
                 chunked=None, trailing=b""):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = list(headers or [])
        self.content_type = content_type
        self.hold = hold
        self.gzip_if_offered = gzip_if_offered
        self.gate = gate
        self.stall_after = stall_after
        self.drop = drop
        self.chunked = chunked
        self.trailing = trailing


def json_answer(document, status=200, **kwargs):
    return Answer(status=status, body=json.dumps(document, separators=(",", ":")), **kwargs)


def session_document(project_id, roles=(), is_superuser=False, domain_id=None):
    """A "whoami" document; `domain_id` None leaves the member out."""
    document = {"is_superuser": is_superuser, "roles": [{"id": r} for r in roles],
                "project_id": project_id}
    if domain_id is not None:
        document["domain_id"] = domain_id
    return document


def keystone_document(project_id, project_name="p", domain_id="default", roles=("member",),
                      expires_at="2999-01-01T00:00:00.000000Z"):
    """A token validation document; `expires_at` None leaves the member out."""
    token = {
        "methods": ["password"],
        "project": {"domain": {"id": domain_id, "name": "Default"}, "id": project_id,
                    "name": project_name},
        "roles": [{"id": "r-" + r, "name": r} for r in roles],
    }
    if expires_at is not None:
        token["expires_at"] = expires_at
    return {"token": token}


# ---------------------------------------------------------------------------
# The recording server


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    request_queue_size = 128

    def __init__(self, standin, tls):
        self.standin = standin
        self.tls = tls
        self.connections = set()
        self.connections_lock = threading.Lock()
        super().__init__((LOOPBACK, 0), _Handler)

    def get_request(self):
        sock, address = super().get_request()
        if self.tls is not None:
            # The handshake runs on the handler's thread, so that a client that
            # refuses the certificate cannot stall the accepting loop.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def process_request(self, request, client_address):
        with self.connections_lock:
            self.connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self.connections_lock:
            self.connections.discard(request)
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        # Failed handshakes and resets are part of what the tests provoke.
        self.standin._note_connection_error()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _serve(self):
        standin = self.server.standin
        recorded = Recorded(self.requestline, self.command, self.path, self.request_version,
                            list(self.headers.items()), self._read_body())
        standin._record(recorded)
        answer = standin.responder(recorded)
        if answer.hold is None or answer.hold > 0 or answer.gate is not None:
            if not self._hold(answer.hold, answer.gate):
                standin._note_hang_up(recorded)
                self.close_connection = True
                return
        if answer.drop and answer.stall_after is None:
            self.close_connection = True
            return
        try:
            self._answer(answer, recorded)
        except (BrokenPipeError, ConnectionResetError):
            # The caller left before or while the answer was written.
            standin._note_hang_up(recorded)
            self.close_connection = True

    def _answer(self, answer, recorded):
        standin = self.server.standin
        body = answer.body
        headers = list(answer.headers)
        if answer.gzip_if_offered and "gzip" in (recorded.header("Accept-Encoding") or ""):
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        self.send_response(answer.status)
        if answer.content_type is not None:
            self.send_header("Content-Type", answer.content_type)
        for name, value in headers:
            self.send_header(name, value)
        if answer.status in (204, 304) or answer.status < 200:
            body = b""  # these answers carry no body, and no length either
        elif answer.chunked is not None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            body = b""
        if answer.stall_after is not None:
            self.wfile.write(body[:answer.stall_after])
            self.wfile.flush()
            standin._note_stalled(recorded)
            if not answer.drop and not self._hold(None, None):
                standin._note_hang_up(recorded)
            self.close_connection = True
            return
        if answer.chunked:
            for start in range(0, len(body), answer.chunked):
                part = body[start:start + answer.chunked]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif body or answer.trailing:
            # One write: the bytes behind the body arrive with it.
            self.wfile.write(body + answer.trailing)
        self.wfile.flush()

    def _hold(self, seconds, gate):
        """Waits before answering; gives False when the peer hung up meanwhile."""
        if gate is not None:
            seconds = None
        limit = HOLD_LIMIT_SECONDS if seconds is None else min(seconds, HOLD_LIMIT_SECONDS)
        deadline = time.monotonic() + limit
        stopping = self.server.standin._stopping
        sock = self.connection
        while not stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0 or (gate is not None and gate.is_set()):
                return True
            readable, _, _ = select.select([sock], [], [], min(left, 0.05))
            if readable and self._peer_gone(sock):
                return False
        return False

    @staticmethod
    def _peer_gone(sock):
        if isinstance(sock, ssl.SSLSocket):
            # Nothing else is expected from a validation client while it waits.
            return True
        try:
            return sock.recv(1, socket.MSG_PEEK) == b""
        except (ConnectionError, OSError):
            return True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = _serve


class StandIn:
    """A threaded HTTP(S) server on 127.0.0.1 that records every request."""

    def __init__(self, responder=None, tls=None):
        self.responder = responder or (lambda request: Answer())
        self._requests = []
        self._hang_ups = []
        self._stalled = []
        self._connection_errors = 0
        self._changed = threading.Condition()
        self._stopping = threading.Event()
        self._server = _Server(self, tls)
        self.port = self._server.server_address[1]
        self.scheme = "https" if tls is not None else "http"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    # Recording ----------------------------------------------------------

    def _record(self, recorded):
        with self._changed:
            self._requests.append(recorded)
            self._changed.notify_all()

    def _note_hang_up(self, recorded):
        with self._changed:
            self._hang_ups.append(recorded)
            self._changed.notify_all()

    def _note_stalled(self, recorded):
        with self._changed:
            self._stalled.append(recorded)
            self._changed.notify_all()

    def _note_connection_error(self):
        with self._changed:
            self._connection_errors += 1
            self._changed.notify_all()

    @property
    def requests(self):
        with self._changed:
            return list(self._requests)

    @property
    def hang_ups(self):
        with self._changed:
            return list(self._hang_ups)

    @property
    def connection_errors(self):
        with self._changed:
            return self._connection_errors

    def wait_requests(self, count, timeout=WAIT_SECONDS):
        """Waits until at least `count` requests arrived; gives all received."""
        with self._changed:
            self._changed.wait_for(lambda: len(self._requests) >= count, timeout)
            return list(self._requests)

    def wait_stalled(self, count, timeout=WAIT_SECONDS):
        """Waits until `count` answers were cut off midway by `stall_after`."""
        with self._changed:
            self._changed.wait_for(lambda: len(self._stalled) >= count, timeout)
            return list(self._stalled)

    def wait_hang_ups(self, count, timeout=WAIT_SECONDS):
        with self._changed:
            self._changed.wait_for(lambda: len(self._hang_ups) >= count, timeout)
            return list(self._hang_ups)

    def clear(self):
        with self._changed:
            self._requests.clear()
            self._hang_ups.clear()
            self._stalled.clear()

    # Addresses ----------------------------------------------------------

    @property
    def address(self):
        return f"{LOOPBACK}:{self.port}"

    def url(self, path="/"):
        return f"{self.scheme}://{self.address}{path}"

    def stop(self):
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._server.connections_lock:
            connections = list(self._server.connections)
        for connection in connections:
            with contextlib.suppress(OSError):
                connection.shutdown(socket.SHUT_RDWR)
        self._thread.join(WAIT_SECONDS)


ANY = object()


class _TableStandIn(StandIn):
    """A validation peer answering from a table keyed by (cookie value, token)."""

    def __init__(self, default=None, tls=None):
        self.answers = {}
        self.path_answers = {}
        self.default = default or Answer(status=401)
        super().__init__(self._answer, tls)

    def set_path(self, path, answer):
        """Answer for every request to `path`, whatever its credential."""
        if isinstance(answer, dict):
            answer = json_answer(answer)
        self.path_answers[path] = answer

    def set(self, token, answer, cookie=ANY):
        """Answer for `token`; with `cookie`, only with that session cookie value."""
        if isinstance(answer, dict):
            answer = json_answer(answer)
        self.answers[(cookie, token)] = answer

    def _answer(self, request):
        if request.path in self.path_answers:
            return self.path_answers[request.path]
        token = request.header("X-Subject-Token")
        cookie = request.cookie("session")
        for key in ((cookie, token), (ANY, token)):
            if key in self.answers:
                return self.answers[key]
        return self.default

    def exchanges(self, token=None):
        """Requests received, for one token (as sent in X-Auth-Token) or all."""
        return [r for r in self.requests if token is None or r.header("X-Auth-Token") == token]


class SessionBackend(_TableStandIn):
    """The session back-end's "whoami" endpoint over plain HTTP."""

    @property
    def auth_url(self):
        return self.url(SESSION_PATH)

    @property
    def flags(self):
        return [f"--backend-auth-url={self.auth_url}"]


class Keystone(_TableStandIn):
    """Keystone token validation over HTTPS."""

    def __init__(self, default=None, trusted=True):
        super().__init__(default, tls=server_tls_context(trusted))

    @property
    def flags(self):
        return [f"--keystone-address={self.address}", f"--keystone-auth-url={KEYSTONE_PATH}"]


EMPTY_VECTOR = b'{"status":"success","data":{"resultType":"vector","result":[]}}'


class Upstream(StandIn):
    """The Prometheus query API: one configurable answer for every request."""

    def __init__(self, answer=None):
        self.answer = answer or Answer(body=EMPTY_VECTOR)
        super().__init__(lambda request: self.answer)

    @property
    def flags(self):
        return [f"--prometheus-address={self.address}"]

    def queries(self):
        """The "query" values of every request received, in order."""
        return [r.param_values("query") for r in self.requests]


# ---------------------------------------------------------------------------
# Certificates of the test CA

_certificate_dirs = {}
_tls_lock = threading.Lock()


def _certificate_dir(kind):
    """A server certificate for 127.0.0.1, ::1 and localhost from scripts/test-ca.sh.

    "install" gives one signed by the machine's one test CA, which the script
    adds to the system's trusted roots (and shares with every other test run);
    "untrusted" gives a self-signed one that nothing trusts.
    """
    with _tls_lock:
        if kind in _certificate_dirs:
            return _certificate_dirs[kind]
        directory = Path(tempfile.mkdtemp(prefix=f"vantrel-standin-{kind}-"))
        command = ["bash", str(REPO / "scripts" / "test-ca.sh"), kind, str(directory)]
        result = subprocess.run(command, capture_output=True, timeout=120,
                                stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            shutil.rmtree(directory, ignore_errors=True)
            raise RuntimeError(f"test-ca.sh {kind} failed: "
                               f"{result.stderr.decode(errors='replace')}")
        _certificate_dirs[kind] = directory
        return directory


def server_tls_context(trusted=True):
    directory = _certificate_dir("install" if trusted else "untrusted")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(directory / "server.crt", directory / "server.key")
    return context


def remove_certificate_dirs():
    """Removes this run's certificate copies; the machine's test CA stays trusted."""
    with _tls_lock:
        for directory in _certificate_dirs.values():
            shutil.rmtree(directory, ignore_errors=True)
        _certificate_dirs.clear()


# ---------------------------------------------------------------------------
# Log lines

_TS = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z")


def parse_logfmt(line):
    """Gives [(key, value)] of one logfmt line, quoted values unescaped, or None."""
    pairs = []
    i, n = 0, len(line)
    while i < n:
        if line[i] == " ":
            i += 1
            continue
        equals = line.find("=", i)
        if equals < 0:
            return None
        key = line[i:equals]
        if not key or " " in key:
            return None
        i = equals + 1
        if i < n and line[i] == '"':
            i += 1
            value = []
            while True:
                if i >= n:
                    return None
                c = line[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\":
                    if i + 1 >= n:
                        return None
                    e = line[i + 1]
                    if e == "u":
                        value.append(chr(int(line[i + 2:i + 6], 16)))
                        i += 6
                        continue
                    value.append({"n": "\n", "r": "\r", "t": "\t"}.get(e, e))
                    i += 2
                    continue
                value.append(c)
                i += 1
            pairs.append((key, "".join(value)))
        else:
            end = line.find(" ", i)
            end = n if end < 0 else end
            pairs.append((key, line[i:end]))
            i = end
    return pairs


class LogLine:
    """One logfmt line of the service."""

    def __init__(self, raw, pairs):
        self.raw = raw
        self.pairs = pairs
        self.keys = [k for k, _ in pairs]
        self.fields = dict(pairs)
        self.level = self.fields.get("level")
        self.caller = self.fields.get("caller")
        self.msg = self.fields.get("msg")
        self.err = self.fields.get("err")

    def __repr__(self):
        return repr(self.raw)


# Source files whose lines tell of the process's own life (its stop, signals),
# not of the requests a test sends: log() and stop_and_log() leave them out.
LIFECYCLE_SOURCES = {"run_service.cpp"}


def is_lifecycle(line):
    return (line.caller or "").split(":")[0] in LIFECYCLE_SOURCES


def log_lines(raw_lines, lifecycle=False):
    """The lines that are logfmt lines of the service (level, ts and caller first); without
    `lifecycle`, those of the process's own life are left out."""
    parsed = []
    for raw in raw_lines:
        pairs = parse_logfmt(raw)
        if pairs and [k for k, _ in pairs[:3]] == ["level", "ts", "caller"]:
            line = LogLine(raw, pairs)
            if lifecycle or not is_lifecycle(line):
                parsed.append(line)
    return parsed


def is_timestamp(text):
    return _TS.fullmatch(text) is not None


# ---------------------------------------------------------------------------
# Talking to the service


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # [(name, value)]
        self.body = body

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def __repr__(self):
        return f"<{self.status} {self.headers!r} {self.body[:120]!r}>"


def read_response(stream, method="GET"):
    """Reads one HTTP/1.x answer from a buffered binary stream."""
    status_line = stream.readline(65536)
    if not status_line:
        raise ConnectionError("connection closed before an answer")
    version, status, reason = (status_line.decode("latin-1").rstrip("\r\n").split(" ", 2) + [""])[:3]
    headers = []
    while True:
        line = stream.readline(65536)
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers.append((name.strip(), value.strip()))
    response = Response(int(status), reason, headers, b"")
    code = response.status
    if method == "HEAD" or code in (204, 304) or 100 <= code < 200:
        return response
    if "chunked" in (response.header("Transfer-Encoding") or "").lower():
        chunks = []
        while True:
            size = int(stream.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while stream.readline() not in (b"\r\n", b"\n", b""):
                    pass
                break
            chunks.append(stream.read(size))
            stream.readline()
        response.body = b"".join(chunks)
    elif response.header("Content-Length") is not None:
        response.body = stream.read(int(response.header("Content-Length")))
    else:
        response.body = stream.read()
    return response


def vantrel_binary():
    given = os.environ.get("VANTREL_BIN")
    if given:
        if not os.access(given, os.X_OK):
            raise RuntimeError(f"VANTREL_BIN={given} is not an executable")
        return given
    built = REPO / "build" / "release" / "cmd" / "vantrel" / "vantrel"
    if not built.exists():
        raise unittest.SkipTest("no vantrel binary: run scripts/build.sh release or set VANTREL_BIN")
    return str(built)


def service_environment():
    """The test's environment without proxy settings."""
    return {k: v for k, v in os.environ.items() if k not in _PROXY_VARIABLES}


class Vantrel:
    """The service binary, started on a free loopback port and stopped by its PID."""

    def __init__(self, *flags, host=LOOPBACK, env=None):
        self.host = host
        self.flags = list(flags)
        self.extra_env = dict(env or {})
        self.process = None
        self._lines = []
        self._changed = threading.Condition()
        self._readers = []
        for attempt in range(3):
            self.port = free_port(host)
            if self._start():
                return
            # Somebody took the port between probing and binding: try another.
            self.stop()
            if "Failed to initialize http server" not in "\n".join(self._lines) or attempt == 2:
                raise RuntimeError("vantrel did not start:\n" + "\n".join(self._lines))
            self._lines = []

    @property
    def address(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    def _start(self):
        args = [vantrel_binary(), f"--listen-address={self.address}", *self.flags]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE,
                                        env={**service_environment(), **self.extra_env})
        self._readers = [
            threading.Thread(target=self._read, args=(self.process.stderr, True), daemon=True),
            threading.Thread(target=self._read, args=(self.process.stdout, False), daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self._join_readers()
                return False
            try:
                with socket.create_connection((self.host, self.port), timeout=0.5):
                    self._take_startup_line()
                    return True
            except OSError:
                time.sleep(0.02)
        return False

    def _take_startup_line(self):
        """Sets aside the line the service writes at info before it listens, so that the
        tests see only the lines that requests cause."""
        self.startup_line = None
        quiet = any(flag in ("--log-level=warn", "--log-level=error") for flag in self.flags)
        if quiet:
            return
        def startup():
            return [line for line in self._lines if 'msg="Starting vantrel"' in line]
        with self._changed:
            self._changed.wait_for(lambda: startup(), WAIT_SECONDS)
            found = startup()
            if found:
                self.startup_line = found[0]
                self._lines.remove(found[0])

    def _read(self, stream, keep):
        for raw in iter(stream.readline, b""):
            if keep:
                with self._changed:
                    self._lines.append(raw.decode("utf-8", errors="replace").rstrip("\n"))
                    self._changed.notify_all()
        stream.close()

    def _join_readers(self):
        for reader in self._readers:
            reader.join(WAIT_SECONDS)

    def stop(self):
        """Ends the process (SIGTERM to its PID, SIGKILL if it lingers); gives its stderr lines."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(WAIT_SECONDS)
        if self.process is not None:
            self._join_readers()
        return self.lines()

    def running(self):
        return self.process is not None and self.process.poll() is None

    # Standard error -------------------------------------------------------

    def lines(self):
        with self._changed:
            return list(self._lines)

    def log(self, lifecycle=False):
        return log_lines(self.lines(), lifecycle)

    def wait_log(self, predicate, count=1, timeout=WAIT_SECONDS):
        """Waits until `count` log lines satisfy `predicate`; gives those seen."""
        def matching():
            return [line for line in log_lines(self._lines, lifecycle=True) if predicate(line)]
        with self._changed:
            self._changed.wait_for(lambda: len(matching()) >= count, timeout)
            return matching()

    def stop_and_log(self, lifecycle=False):
        """Stops the service and gives all its log lines (see log()): nothing can come later."""
        return log_lines(self.stop(), lifecycle)

    # Requests ---------------------------------------------------------------

    def request(self, method, target, headers=(), body=None, timeout=20.0):
        """One request on a new connection. `headers` is a list of pairs; names may repeat."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            connection.putrequest(method, target, skip_accept_encoding=True)
            for name, value in headers:
                connection.putheader(name, value)
            if body is not None:
                body = body.encode() if isinstance(body, str) else body
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            answer = connection.getresponse()
            data = answer.read()
            return Response(answer.status, answer.reason, list(answer.getheaders()), data)
        finally:
            connection.close()

    def get(self, target, token=None, headers=(), **kwargs):
        extra = [("X-Auth-Token", token)] if token is not None else []
        return self.request("GET", target, extra + list(headers), **kwargs)

    def post_form(self, target, form, token=None, headers=(), content_type=None, **kwargs):
        extra = [("X-Auth-Token", token)] if token is not None else []
        extra.append(("Content-Type", content_type or "application/x-www-form-urlencoded"))
        body = form if isinstance(form, (str, bytes)) else urllib.parse.urlencode(form)
        return self.request("POST", target, extra + list(headers), body=body, **kwargs)

    def connect(self, timeout=WAIT_SECONDS):
        """A raw connection to the service, for pipelining and hanging up."""
        return socket.create_connection((self.host, self.port), timeout=timeout)


def encode_value(text):
    """Escapes a query-string value as the service writes upstream parameters."""
    return urllib.parse.quote_plus(text, safe="~")


def query_target(path="/api/v1/query", params=()):
    """`path` with `params` ([(name, value)]) url-encoded as its query string."""
    if not params:
        return path
    return path + "?" + urllib.parse.urlencode(list(params), quote_via=urllib.parse.quote)


class ServiceTestCase(unittest.TestCase):
    """Starts stand-ins and the service and stops them all when the test ends."""

    def upstream(self, answer=None):
        upstream = Upstream(answer)
        self.addCleanup(upstream.stop)
        return upstream

    def session_backend(self, default=None):
        backend = SessionBackend(default)
        self.addCleanup(backend.stop)
        return backend

    def keystone(self, default=None, trusted=True):
        keystone = Keystone(default, trusted)
        self.addCleanup(keystone.stop)
        return keystone

    def standin(self, responder=None):
        standin = StandIn(responder)
        self.addCleanup(standin.stop)
        return standin

    def vantrel(self, *flags, host=LOOPBACK, env=None):
        service = Vantrel(*flags, host=host, env=env)
        self.addCleanup(service.stop)
        return service

    def run_binary(self, *args, timeout=WAIT_SECONDS):
        """Runs the binary to its end; gives (exit status, stdout, stderr).

        A process still running after `timeout` is killed; its status is then None.
        """
        try:
            result = subprocess.run([vantrel_binary(), *args], stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=timeout,
                                    env=service_environment())
        except subprocess.TimeoutExpired as expired:
            return (None, (expired.stdout or b"").decode(errors="replace"),
                    (expired.stderr or b"").decode(errors="replace"))
        return (result.returncode, result.stdout.decode(errors="replace"),
                result.stderr.decode(errors="replace"))
