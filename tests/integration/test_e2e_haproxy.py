"""Three instances behind HAProxy, configured by deploy/haproxy/haproxy.cfg.

The shipped configuration is used as it is, with only its addresses, its global
section (no chroot, user or syslog; the log on standard output), one response
header naming the instance that answered and, for the comparison, its balancing
changed. Several tenants' session credentials load it while one instance is
killed and started again; the session stand-in counts the validations.
"""

import concurrent.futures
import csv
import http.client
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import peers
from peers import P1, P2, T0, T_END

peerctl = peers.peerctl

CONFIG = os.path.join(peers.ROOT, "deploy", "haproxy", "haproxy.cfg")
OPERATIONS = os.path.join(peers.ROOT, "docs", "operations.md")
SERVERS = 3
CREDENTIALS = 12
WARM_ROUNDS = 20  # requests per credential before any instance is killed
WORKERS = 8
KILLED = 1  # index of the instance that is killed and started again

# Credentials of two tenants, alternately: session tokens with their cookies.
CREDS = [("ha-token-%02d" % i, "ha-cookie-%02d" % i, P1 if i % 2 == 0 else P2) for i in range(CREDENTIALS)]
SESSIONS = [{
    "cookie": cookie,
    "token": token,
    "body": {"is_superuser": False, "roles": [{"id": "member"}], "domain_id": "default", "project_id": project},
} for token, cookie, project in CREDS]

# The one line the test adds to the configuration: a header naming the instance
# that answered, so that requests in flight on the killed one can be told apart.
SERVED_BY = "X-Test-Served-By"

INSTANT = ("GET", "/api/v1/query", {"query": "vt_memory_bytes", "time": str(T_END)})
RANGE = ("POST", "/api/v1/query_range", {
    "query": "sum by (project_id, instance) (rate(vt_http_requests_total[5m]))",
    "start": str(T0 + 600),
    "end": str(T_END),
    "step": "300",
})


def render(text, front, tlsFront, stats, servers, pem, hashing):
    """The shipped configuration with loopback addresses and a foreground global section."""
    out = []
    section = None
    done = set()
    serverIndex = 0
    for line in text.splitlines():
        stripped = line.strip()
        if line and not line[0].isspace() and not line.startswith("#"):
            section = stripped
            if section == "global":
                out += ["global", "    maxconn 4000", "    log stdout format raw local0 info"]
                done.add("global")
                continue
        if section == "global":
            if stripped.startswith("ssl-default-bind"):
                out.append(line)
            continue
        if section == "frontend vantrel" and re.match(r"bind 127\.0\.0\.1:\d+$", stripped):
            out.append("    bind 127.0.0.1:%d" % front)
            done.add("front")
            continue
        match = re.match(r"#\s*bind :\d+ ssl crt \S+(.*)$", stripped)
        if section == "frontend vantrel" and match:
            out.append("    bind 127.0.0.1:%d ssl crt %s%s" % (tlsFront, pem, match.group(1)))
            done.add("tls")
            continue
        if section == "frontend stats" and re.match(r"bind 127\.0\.0\.1:\d+$", stripped):
            out.append("    bind 127.0.0.1:%d" % stats)
            done.add("stats")
            continue
        if section == "backend vantrel" and stripped == "backend vantrel":
            out += [line, "    http-response set-header %s %%s" % SERVED_BY]
            continue
        if section == "backend vantrel":
            match = re.match(r"server (\S+) \S+(.*)$", stripped)
            if match:
                out.append("    server %s 127.0.0.1:%d%s" % (match.group(1), servers[serverIndex], match.group(2)))
                serverIndex += 1
                continue
            if not hashing and stripped == "balance hdr(X-Auth-Token)":
                out.append("    balance roundrobin")
                done.add("balance")
                continue
            if not hashing and stripped == "hash-type consistent":
                continue
        out.append(line)
    wanted = {"global", "front", "tls", "stats"} | (set() if hashing else {"balance"})
    if wanted - done or serverIndex != len(servers):
        raise AssertionError("deploy/haproxy/haproxy.cfg changed shape: not found %s, %d servers" %
                             (sorted(wanted - done), serverIndex))
    return "\n".join(out) + "\n"


class Instance:
    """One service process on a fixed loopback port, which can be killed and started again."""

    def __init__(self, port, flags, logPath):
        self.port = port
        self.flags = flags
        self.logPath = logPath
        self.proc = None

    def start(self):
        with open(self.logPath, "ab") as log:
            self.proc = subprocess.Popen(
                [peers.binary(), "--listen-address=127.0.0.1:%d" % self.port, *self.flags],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                env=dict(os.environ, http_proxy="", HTTP_PROXY="", no_proxy="", NO_PROXY=""))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("instance on port %d did not start:\n%s" % (self.port, self.log()))

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()

    def log(self):
        with open(self.logPath, encoding="utf-8", errors="replace") as f:
            return f.read()


class Balancer:
    """HAProxy with the rendered configuration, in the foreground."""

    def __init__(self, workdir, servers, pem, hashing):
        self.front, self.tlsFront, self.stats = peerctl.freePort(), peerctl.freePort(), peerctl.freePort()
        with open(CONFIG, encoding="utf-8") as f:
            text = render(f.read(), self.front, self.tlsFront, self.stats, servers, pem, hashing)
        self.configPath = os.path.join(workdir, "haproxy-%s.cfg" % ("hash" if hashing else "rr"))
        with open(self.configPath, "w", encoding="utf-8") as f:
            f.write(text)
        self.logPath = self.configPath + ".log"
        check = subprocess.run([haproxy(), "-c", "-q", "-f", self.configPath], capture_output=True, text=True)
        if check.returncode != 0:
            raise AssertionError("haproxy refuses the configuration:\n%s%s" % (check.stdout, check.stderr))
        with open(self.logPath, "ab") as log:
            self.proc = subprocess.Popen([haproxy(), "-db", "-f", self.configPath], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
        peerctl.waitUntil("haproxy", lambda: self.states() == ["UP"] * len(servers), 30,
                          alive=lambda: self.proc.poll() is None, logPath=self.logPath)

    def stop(self):
        peers.endProcess(self.proc)

    def get(self, path):
        status, body = peerctl.httpGet("http://127.0.0.1:%d%s" % (self.stats, path), timeout=5)
        return body.decode()

    def servers(self):
        rows = csv.DictReader(io.StringIO(self.get("/stats;csv").lstrip("# ")))
        return [row for row in rows if row["pxname"] == "vantrel" and row["svname"] not in ("FRONTEND", "BACKEND")]

    def states(self):
        """The check state of each server of the back-end, in order ("UP", "DOWN", ...)."""
        return [row["status"].split()[0] for row in self.servers()]

    def names(self):
        return [row["svname"] for row in self.servers()]

    def unusual(self):
        """HAProxy's log lines of requests that did not end normally, and its own reports."""
        with open(self.logPath, encoding="utf-8", errors="replace") as f:
            return "".join(line for line in f if " ---- " not in line)


def haproxy():
    path = shutil.which("haproxy") or "/usr/sbin/haproxy"
    if not os.access(path, os.X_OK):
        peerctl.installGroup("ops")
    return path



class Load:
    """Bounded load through the balancer: every worker keeps one connection and sends
    the credentials' requests in turn until it has sent its share or is stopped."""

    def __init__(self, port, scheme="http"):
        self.port = port
        self.scheme = scheme
        self.lock = threading.Lock()
        self.inFlight = 0
        self.sent = 0
        self.ok = 0
        self.failures = []
        self.foreign = []
        self.servedBy = {}  # credential -> the instances that answered it
        self.current = {}  # worker -> the credential of its request in flight
        self.stop = threading.Event()

    def connection(self):
        if self.scheme == "https":
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=30, context=peerctl.caContext())
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def one(self, conn, index, worker):
        token, cookie, project = CREDS[index % CREDENTIALS]
        method, path, params = RANGE if index % 5 == 4 else INSTANT
        headers = {"X-Auth-Token": token, "Cookie": "session=" + cookie}
        body = None
        url = path
        if method == "POST":
            body = urllib.parse.urlencode(params)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        else:
            url += "?" + urllib.parse.urlencode(params)
        with self.lock:
            self.inFlight += 1
            self.sent += 1
            self.current[worker] = token
        try:
            conn.request(method, url, body=body, headers=headers)
            answer = conn.getresponse()
            data = answer.read()
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            with self.lock:
                self.failures.append((token, "%s %s: %r" % (method, token, e)))
            return
        finally:
            with self.lock:
                self.inFlight -= 1
                del self.current[worker]
        if answer.status != 200:
            with self.lock:
                self.failures.append((token, "%s %s: status %d" % (method, token, answer.status)))
            return
        labels = peers.seriesLabels(json.loads(data))
        seen = {entry.get("project_id") for entry in labels}
        with self.lock:
            self.servedBy.setdefault(token, set()).add(answer.getheader(SERVED_BY))
            if not labels or seen != {project}:
                self.foreign.append("%s %s of %s saw %s" % (method, token, project, sorted(map(str, seen))))
            else:
                self.ok += 1

    def run(self, requests, deadline):
        """Sends about `requests` requests with WORKERS workers; returns when all are answered,
        the deadline (seconds) has passed or stop() was called."""
        end = time.monotonic() + deadline

        def worker(w):
            conn = self.connection()
            try:
                for i in range(w, requests, WORKERS):
                    if self.stop.is_set() or time.monotonic() > end:
                        break
                    self.one(conn, i, w)
            finally:
                conn.close()

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            list(pool.map(worker, range(WORKERS)))


def validationsPerCredential(backend):
    counts = {token: 0 for token, _, _ in CREDS}
    others = []
    for record in peers.sessionRequests(backend):
        if record["token"] in counts:
            counts[record["token"]] += 1
        else:
            others.append(record)
    return counts, others


def mean(counts):
    return sum(counts.values()) / len(counts)


figures = {}


def setUpModule():
    global promFull, backend, workdir, pem, sessionsFile
    haproxy()
    promFull = peers.prometheusFull()
    backend = peers.session([])
    sessionsFile = os.path.join(backend.sessions, "e2e-haproxy.json")
    peerctl.writeText(sessionsFile, json.dumps({"sessions": SESSIONS}, indent=1) + "\n")
    workdir = tempfile.mkdtemp(prefix="vantrel-haproxy-")
    pem = documentedPem(os.path.join(workdir, "etc-haproxy"))


def documentedTlsStep():
    """The commands of the guide's TLS step: the indented block after its "TLS step:" line."""
    with open(OPERATIONS, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"TLS step:\n\n((?:    .+\n)+)", text)
    if match is None:
        raise AssertionError("docs/operations.md has no TLS step block")
    return [line.strip() for line in match.group(1).splitlines()]


def documentedPem(etcHaproxy):
    """The PEM file made by the guide's TLS step, with /etc/haproxy moved to a folder of the test's
    that does not exist yet (as certs/ does not on Debian), from the test CA's server.crt and .key."""
    source = tempfile.mkdtemp(prefix="tls-source-", dir=os.path.dirname(etcHaproxy))
    ca = peerctl.ensureCa()
    for name in ("server.crt", "server.key"):
        shutil.copy(os.path.join(ca, name), source)
    for command in documentedTlsStep():
        command = re.sub(r"^sudo ", "", command).replace("/etc/haproxy", etcHaproxy)
        done = subprocess.run(["bash", "-euc", command], cwd=source, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError("the TLS step %r failed: %s" % (command, done.stderr))
    return os.path.join(etcHaproxy, "certs", "vantrel.pem")


def tearDownModule():
    if figures:
        print("\nhaproxy figures: %s" % json.dumps(figures, sort_keys=True), file=sys.stderr)
    try:
        os.remove(sessionsFile)
    except OSError:
        pass
    shutil.rmtree(workdir, ignore_errors=True)


class Example(unittest.TestCase):
    """What the shipped configuration promises before any process runs."""

    def lines(self):
        with open(CONFIG, encoding="utf-8") as f:
            return f.read().splitlines()

    def test_plain_ports_are_bound_to_loopback_and_tls_to_every_address(self):
        binds = [line.strip() for line in self.lines() if line.strip().startswith("bind ")]
        self.assertEqual(binds, ["bind 127.0.0.1:3100", "bind 127.0.0.1:8404"])
        commented = [line.strip() for line in self.lines() if re.match(r"\s*#\s*bind ", line)]
        self.assertEqual(len(commented), 1)
        self.assertRegex(commented[0], r"^#bind :3443 ssl crt /etc/haproxy/certs/vantrel\.pem ")

    def test_the_descriptors_maxconn_needs_are_stated(self):
        lines = self.lines()
        index = next(i for i, line in enumerate(lines) if re.match(r"\s+maxconn \d+$", line))
        maxconn = int(lines[index].split()[1])
        comment = []
        for line in reversed(lines[:index]):
            if not line.strip().startswith("#"):
                break
            comment.append(line)
        stated = [int(n.replace(",", "")) for n in re.findall(r"([\d,]+) descriptors", " ".join(comment))]
        self.assertTrue(stated, "no number of descriptors above maxconn")
        # A caller's connection and the one to an instance, for each of maxconn.
        self.assertGreaterEqual(max(stated), 2 * maxconn)

    def test_the_tls_step_creates_the_certificate_folder(self):
        etcHaproxy = os.path.join(workdir, "etc-haproxy-step")
        made = documentedPem(etcHaproxy)
        self.assertEqual(os.stat(os.path.join(etcHaproxy, "certs")).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(made).st_mode & 0o777, 0o600)
        with open(made) as f:
            text = f.read()
        self.assertIn("BEGIN CERTIFICATE", text)
        self.assertIn("PRIVATE KEY", text)


class Scaled(unittest.TestCase):

    def startInstances(self, tag):
        flags = ["--backend-auth-url=https://127.0.0.1:%d/whoami/" % backend.port,
                 "--prometheus-address=" + promFull.address, "--cache-item-ttl=600"]
        instances = [Instance(peerctl.freePort(), flags, os.path.join(workdir, "%s-%d.log" % (tag, i)))
                     for i in range(SERVERS)]
        for instance in instances:
            self.addCleanup(instance.stop)
            instance.start()
        return instances

    def startBalancer(self, instances, hashing):
        balancer = Balancer(workdir, [i.port for i in instances], pem, hashing)
        self.addCleanup(balancer.stop)
        return balancer

    def assertClean(self, load):
        self.assertEqual(load.foreign, [], "a caller saw another tenant's series (or none)")

    def test_hashing_keeps_one_validation_per_credential_through_a_kill_and_restart(self):
        instances = self.startInstances("hash")
        balancer = self.startBalancer(instances, hashing=True)
        peers.clearSessionRequests(backend)

        warm = Load(balancer.front)
        warm.run(CREDENTIALS * WARM_ROUNDS, deadline=60)
        self.assertClean(warm)
        self.assertEqual(warm.failures, [])
        self.assertEqual(warm.ok, CREDENTIALS * WARM_ROUNDS)
        self.assertEqual({token: len(servers) for token, servers in warm.servedBy.items()},
                         {token: 1 for token, _, _ in CREDS}, "a credential went to several instances")
        counts, others = validationsPerCredential(backend)
        self.assertEqual(others, [], "the health checks reached the session back-end")
        self.assertEqual(set(counts.values()), {1}, counts)
        figures["validations_per_credential_hashing"] = mean(counts)

        # Load again; while it runs, one instance is killed, left down until the
        # balancer has seen it, and started again on its port.
        killed = balancer.names()[KILLED]
        ownCredentials = {token for token, servers in warm.servedBy.items() if killed in servers}
        load = Load(balancer.front)
        load.servedBy = {token: set(servers) for token, servers in warm.servedBy.items()}
        runner = threading.Thread(target=load.run, args=(100000, 60))
        runner.start()
        try:
            peerctl.waitUntil("load", lambda: load.ok >= 200, 30)
            with load.lock:
                inFlight = sum(1 for token in load.current.values() if token in ownCredentials)
                instances[KILLED].kill()
            sentAtKill = load.sent
            peerctl.waitUntil("the balancer marking the killed instance down",
                              lambda: balancer.states()[KILLED] != "UP", 30)
            peerctl.waitUntil("load on the others", lambda: load.sent >= sentAtKill + 200, 30)
            instances[KILLED].start()
            peerctl.waitUntil("the balancer taking the instance back", lambda: balancer.states()[KILLED] == "UP", 30)
            sentAtReturn = load.sent
            peerctl.waitUntil("load after the return", lambda: load.sent >= sentAtReturn + 400, 30)
        finally:
            load.stop.set()
            runner.join(60)

        self.assertClean(load)
        figures["kill"] = {"requests": load.sent, "failed": len(load.failures), "in_flight_on_killed": inFlight}
        self.assertLessEqual(len(load.failures), inFlight, "%s\n%s" % (load.failures[:10], balancer.unusual()))
        self.assertEqual([f for f in load.failures if f[0] not in ownCredentials], [], balancer.unusual())
        counts, others = validationsPerCredential(backend)
        self.assertEqual(others, [])
        # A credential of the killed instance is validated once more where it goes
        # meanwhile and once more when it comes back; the others never again.
        self.assertLessEqual(max(counts.values()), 3, counts)
        self.assertGreater(list(counts.values()).count(1), 0, counts)
        figures["validations_per_credential_hashing_with_kill"] = mean(counts)

        # The exporter counts answers per instance, the restarted one included.
        metrics = balancer.get("/metrics")
        for i in range(SERVERS):
            pattern = (r'^haproxy_server_http_responses_total\{proxy="vantrel",server="vantrel%d",code="2xx"\} '
                       r'([0-9.e+]+)$' % (i + 1))
            found = re.search(pattern, metrics, re.M)
            self.assertIsNotNone(found, "no 2xx count of vantrel%d in the exporter's answer" % (i + 1))
            self.assertGreater(float(found.group(1)), 0)

    def test_without_hashing_each_instance_validates_each_credential(self):
        instances = self.startInstances("rr")
        balancer = self.startBalancer(instances, hashing=False)
        peers.clearSessionRequests(backend)
        load = Load(balancer.front)
        load.run(CREDENTIALS * WARM_ROUNDS, deadline=60)
        self.assertClean(load)
        self.assertEqual(load.failures, [])
        counts, others = validationsPerCredential(backend)
        self.assertEqual(others, [])
        figures["validations_per_credential_round_robin"] = mean(counts)
        self.assertLessEqual(max(counts.values()), SERVERS, counts)
        self.assertGreaterEqual(mean(counts), SERVERS - 0.5, counts)

    def test_tls_is_terminated_in_front(self):
        instances = self.startInstances("tls")
        balancer = self.startBalancer(instances, hashing=True)
        load = Load(balancer.tlsFront, scheme="https")
        load.run(CREDENTIALS * 2, deadline=60)
        self.assertClean(load)
        self.assertEqual(load.failures, [])
        self.assertEqual(load.ok, CREDENTIALS * 2)
        # A request without a credential gets the service's own 401 through the front.
        conn = http.client.HTTPSConnection("127.0.0.1", balancer.tlsFront, timeout=10, context=peerctl.caContext())
        try:
            conn.request("GET", "/api/v1/query?query=up")
            answer = conn.getresponse()
            self.assertEqual((answer.status, answer.read()), (401, b""))
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
