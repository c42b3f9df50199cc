"""Shared helpers of the end-to-end tests: the real peers, the service process, HTTP.

The peers (two Prometheus servers, Keystone behind TLS, the session stand-in) are
started at most once per test process through scripts/peers/peerctl.py, and only
those this process started are stopped when it ends. When scripts/e2e.sh started
them beforehand, they are found running and left running.
"""

import atexit
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts", "peers"))

import peerctl  # noqa: E402

FIXTURES = os.path.join(ROOT, "tests", "fixtures", "prometheus")
P1 = peerctl.PROJECTS["p1"]
P2 = peerctl.PROJECTS["p2"]

# The window of the sample data (scripts/peers/make-data.py).
T0 = 1704067200
T_END = T0 + 3600

_lock = threading.Lock()
_peers = {}
_startedHere = []


def binary():
    return os.environ.get("VANTREL_BIN") or os.path.join(ROOT, "build", "release", "cmd", "vantrel",
                                                         "vantrel")


def _stopStarted():
    while _startedHere:
        stop = _startedHere.pop()
        try:
            stop()
        except Exception as e:  # stopping the rest matters more than this one
            print("peers: stop failed: %s" % e, file=sys.stderr)


atexit.register(_stopStarted)


def _onTerm(signum, frame):
    raise SystemExit(128 + signum)


if threading.current_thread() is threading.main_thread():
    signal.signal(signal.SIGTERM, _onTerm)


def _get(name, start, stop):
    with _lock:
        if name not in _peers:
            peer = start()
            if peer.started:
                _startedHere.append(stop)
            _peers[name] = peer
        return _peers[name]


def requireKeystone():
    """Skips (with the reason) only when the Keystone packages cannot be installed."""
    if not peerctl.keystoneInstalled():
        try:
            peerctl.installGroup("peers")
        except Exception as e:
            raise unittest.SkipTest("Keystone packages cannot be installed here: %s" % e)
        if not peerctl.keystoneInstalled():
            raise unittest.SkipTest("Keystone packages cannot be installed here")


def prometheusFull():
    return _get("prom-full", lambda: peerctl.prometheusStart("full", os.path.join(FIXTURES, "full.om")),
                lambda: peerctl.prometheusStop("full"))


def prometheusP1():
    return _get("prom-p1", lambda: peerctl.prometheusStart("p1", os.path.join(FIXTURES, "p1.om")),
                lambda: peerctl.prometheusStop("p1"))


def keystone():
    requireKeystone()
    return _get("keystone", peerctl.keystoneStart, peerctl.keystoneStop)


def session(sessions):
    """The session stand-in over HTTPS, serving the given session entries besides its own."""
    peer = _get("session", lambda: peerctl.sessionStart(tls=True), peerctl.sessionStop)
    path = os.path.join(peer.sessions, "e2e-tests.json")
    peerctl.writeText(path, json.dumps({"sessions": sessions}, indent=1) + "\n")
    return peer


def token(user, project=None, unscoped=False):
    keystone()
    return peerctl.keystoneToken(user, project, unscoped)


# ---------------------------------------------------------------- HTTP



def endProcess(proc, grace=10):
    """Ends a process this test started: SIGTERM, and SIGKILL past `grace` seconds."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)

class Answer:

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Answer(%d, %r)" % (self.status, self.body[:300])


def request(port, method, path, params=None, form=None, headers=None, timeout=60, body=None):
    """One exchange with 127.0.0.1:port. params go to the URL, form to a url-encoded body
    (or `body` as it is, with the Content-Type among `headers`)."""
    url = path
    if params:
        url += "?" + urllib.parse.urlencode(params)
    allHeaders = dict(headers or {})
    if form is not None:
        body = urllib.parse.urlencode(form).encode()
        allHeaders["Content-Type"] = "application/x-www-form-urlencoded"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, url, body=body, headers=allHeaders)
        answer = conn.getresponse()
        return Answer(answer.status, answer.headers, answer.read())
    finally:
        conn.close()


def prometheusQuery(peer, path, params, method="GET"):
    """Prometheus asked directly, as a reference (a POST sends params as its body)."""
    if method == "POST":
        return request(peer.port, "POST", path, form=params)
    return request(peer.port, "GET", path, params)


# ---------------------------------------------------------------- the service


class Vantrel:
    """The service binary on a free loopback port; its standard error goes to a file."""

    def __init__(self, *flags):
        self.path = binary()
        if not os.access(self.path, os.X_OK):
            raise AssertionError("no service binary at %s (set VANTREL_BIN or build with "
                                 "scripts/build.sh release)" % self.path)
        self.logFile = tempfile.NamedTemporaryFile(prefix="vantrel-e2e-", suffix=".log", delete=False)
        self.proc = None
        for attempt in range(3):
            self.port = peerctl.freePort()
            self.proc = subprocess.Popen(
                [self.path, "--listen-address=127.0.0.1:%d" % self.port, *flags],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=self.logFile,
                env=dict(os.environ, http_proxy="", HTTP_PROXY="", no_proxy="", NO_PROXY=""))
            if self._waitReady(20):
                return
            self.stop()
        raise AssertionError("the service did not start; its standard error:\n" + self.log())

    def _waitReady(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        endProcess(self.proc)

    def close(self):
        self.stop()
        self.logFile.close()
        os.unlink(self.logFile.name)

    def log(self):
        with open(self.logFile.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def query(self, path, authToken=None, params=None, form=None, method=None, headers=None):
        allHeaders = dict(headers or {})
        if authToken is not None:
            allHeaders["X-Auth-Token"] = authToken
        method = method or ("POST" if form is not None else "GET")
        return request(self.port, method, path, params, form, allHeaders)

    def upstreamQueries(self):
        """The expressions the service sent to Prometheus, from its debug log lines."""
        found = []
        for line in self.log().splitlines():
            pairs = logfmt(line)
            if pairs.get("level") != "debug":
                continue
            url = pairs.get("msg", "")
            if url.startswith("http://") and "/api/v1/" in url:
                query = urllib.parse.urlsplit(url).query
                found.append(dict(urllib.parse.parse_qsl(query, keep_blank_values=True)))
        return found


def logfmt(line):
    """Key/value pairs of one logfmt line, quoted values unescaped."""
    pairs = {}
    i, n = 0, len(line)
    while i < n:
        while i < n and line[i] == " ":
            i += 1
        start = i
        while i < n and line[i] not in "= ":
            i += 1
        key = line[start:i]
        if i >= n or line[i] != "=":
            if key:
                pairs[key] = ""
            continue
        i += 1
        if i < n and line[i] == '"':
            i += 1
            value = []
            while i < n and line[i] != '"':
                if line[i] == "\\" and i + 1 < n:
                    i += 1
                    c = line[i]
                    if c == "u" and i + 4 < n:
                        value.append(chr(int(line[i + 1:i + 5], 16)))
                        i += 4
                    else:
                        value.append({"n": "\n", "r": "\r", "t": "\t"}.get(c, c))
                else:
                    value.append(line[i])
                i += 1
            i += 1
            pairs[key] = "".join(value)
        else:
            start = i
            while i < n and line[i] != " ":
                i += 1
            pairs[key] = line[start:i]
    return pairs


# ---------------------------------------------------------------- answers


def seriesLabels(document):
    """The label sets of every series in a Prometheus query answer."""
    data = document.get("data", {})
    result = data.get("result")
    if data.get("resultType") in ("vector", "matrix") and isinstance(result, list):
        return [entry.get("metric", {}) for entry in result]
    return []


def holdsProject(document, projectId):
    return any(labels.get("project_id") == projectId for labels in seriesLabels(document))


def sessionRequests(peer):
    """What the session stand-in has received since it was last cleared."""
    scheme = "https" if peer.tls else "http"
    req = urllib.request.Request("%s://127.0.0.1:%d/__requests" % (scheme, peer.port))
    with urllib.request.urlopen(req, timeout=10,
                                context=peerctl.caContext() if peer.tls else None) as answer:
        return json.loads(answer.read())


def clearSessionRequests(peer):
    scheme = "https" if peer.tls else "http"
    req = urllib.request.Request("%s://127.0.0.1:%d/__requests" % (scheme, peer.port),
                                 method="DELETE")
    with urllib.request.urlopen(req, timeout=10,
                                context=peerctl.caContext() if peer.tls else None):
        pass


def header(record, name):
    """The first value of header name in a recorded request, None when absent."""
    for key, value in record["headers"]:
        if key.lower() == name.lower():
            return value
    return None


def canonical(document, ordered=False):
    """A query answer with its series in label order, unless their order is the answer's own."""
    data = document.get("data")
    if ordered or not isinstance(data, dict) or not isinstance(data.get("result"), list):
        return document
    if data.get("resultType") not in ("vector", "matrix"):
        return document
    result = sorted(data["result"], key=lambda entry: json.dumps(entry.get("metric"), sort_keys=True))
    return dict(document, data=dict(data, result=result))
