"""The service under test, the callers that load it, and what they saw.

Every request carries a nonce that Prometheus echoes back: the query is
label_replace(netchaos_up, "echo", "<nonce>", "", ""), which the service
confines to the caller's project, so each series of the answer names both
the request (echo) and the tenant (project_id). A 200 is the caller's own
only when every series carries its nonce and its project.

Besides the closed-loop callers, an open-loop probe sends a few requests a
second on fresh connections whatever the callers are waiting for; whether
the service is back to normal after a fault is judged on the probes.
"""

import asyncio
import bisect
import collections
import itertools
import json
import os
import random
import re
import subprocess
import threading
import time
import urllib.parse

import netlab
import netpeers

LOOPBACK = "127.0.0.1"
BODY_LIMIT = 1 << 20
KEYS_PER_TENANT = 4
NONCE_IN_TEXT = re.compile(r"nc[0-9a-f]{14}")
# How far from a 5xx an error line without a nonce (a validation failure)
# may have been read and still count for it: it is written before the
# answer, and read by another thread of this process.
LINE_BEFORE_ANSWER = 2.0
LINE_AFTER_ANSWER = 5.0
_NONCES = itertools.count(1)
TCP_STATES = {"01": "ESTABLISHED", "06": "TIME_WAIT", "08": "CLOSE_WAIT", "0A": "LISTEN"}


class Service:
    """The release binary on loopback, its peers in their namespaces."""

    def __init__(self, binary, port, prometheus_address, validation_url, log_path):
        self.log_path = log_path
        self.port = port
        self.lines = []  # (when read, line) of every error line
        self._log = open(log_path, "wb")
        argv = [binary, "--listen-address=%s:%d" % (LOOPBACK, port),
                "--prometheus-address=" + prometheus_address, "--backend-auth-url=" + validation_url,
                "--cache-item-ttl=2", "--cache-max-size=50", "--log-level=warn"]
        env = dict(os.environ, http_proxy="", HTTP_PROXY="", https_proxy="", HTTPS_PROXY="",
                   no_proxy="", NO_PROXY="")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env,
                                     preexec_fn=netlab.die_with_parent)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            self._log.write(raw)
            self._log.flush()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if "level=error" in line or not line.startswith("level="):
                self.lines.append((time.monotonic(), line))

    def stop(self):
        netlab.stop(self.proc, 15)
        self._reader.join(5)
        self._log.close()
        return self.proc.returncode

    def rss(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def descriptors(self, peer_hosts):
        """Counts of the service's descriptors: caller-side sockets, peer-side
        sockets by state, pipes, and the rest."""
        inodes = {}
        counts = collections.Counter()
        fd_dir = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes[target[8:-1]] = True
            elif target.startswith("pipe:["):
                counts["pipe"] += 1
            else:
                counts["other"] += 1
        peers = {_hex_address(h) for h in peer_hosts}
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.readlines()[1:]
            except OSError:
                continue
            for row in rows:
                fields = row.split()
                if fields[9] not in inodes:
                    continue
                inodes.pop(fields[9])
                local_port = int(fields[1].split(":")[1], 16)
                remote_host = fields[2].split(":")[0]
                state = TCP_STATES.get(fields[3], fields[3])
                if state == "LISTEN":
                    counts["listen"] += 1
                elif remote_host in peers:
                    counts["peer " + state] += 1
                elif local_port == self.port:
                    counts["caller"] += 1
                else:
                    counts["socket elsewhere " + state] += 1
        counts["socket other"] += len(inodes)
        return counts


def _hex_address(dotted):
    return "%08X" % int.from_bytes(bytes(int(p) for p in dotted.split(".")), "little")


# ---------------------------------------------------------------------------
# What the callers saw


class Record:
    __slots__ = ("start", "end", "status", "nonce", "what", "relayed")

    def __init__(self, start, end, status, nonce, what, relayed=False):
        self.start, self.end, self.status, self.nonce, self.what = start, end, status, nonce, what
        # An answer of the peer's own that the service passed on (it has a
        # body; the service's own failures have none).
        self.relayed = relayed


class Seen:
    """Outcomes of one phase of load: counts, every failure, every probe."""

    def __init__(self):
        self.requests = 0
        self.by_status = collections.Counter()
        self.failures = []  # Record of every answer but a 200 of one's own
        self.violations = collections.Counter()
        self.examples = collections.defaultdict(list)
        self.probes = []
        self.longest = 0.0
        self.latencies = []  # a uniform sample of the callers' 200s
        self.answered = 0

    def sample_latency(self, seconds, rng, size=100000):
        self.answered += 1
        if len(self.latencies) < size:
            self.latencies.append(seconds)
        else:
            slot = rng.randrange(self.answered)
            if slot < size:
                self.latencies[slot] = seconds

    def violation(self, name, example):
        self.violations[name] += 1
        if len(self.examples[name]) < 5:
            self.examples[name].append(example)


def verdict(body, tenant, nonce):
    """"own", or why the answer is not the caller's own."""
    try:
        result = json.loads(body)["data"]["result"]
    except (ValueError, KeyError, TypeError):
        return "no_echo"
    if not result:
        return "no_echo"
    for series in result:
        metric = series.get("metric", {})
        if metric.get("project_id") != tenant:
            return "wrong_tenant"
        if metric.get("echo") != nonce:
            return "wrong_request"
    return "own"


class NoAnswer(Exception):
    pass


async def read_answer(reader):
    """(status, headers, body) of one answer; NoAnswer when it ends before."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as cut:
        raise NoAnswer("closed %s the head" % ("before" if not cut.partial else "within"))
    except asyncio.LimitOverrunError:
        raise NoAnswer("head too long")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        raise NoAnswer("no status line: %r" % lines[0][:100])
    status = int(parts[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    try:
        if "chunked" in headers.get("transfer-encoding", "").lower():
            body = b""
            while True:
                size_line = await reader.readuntil(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    await reader.readuntil(b"\r\n")
                    break
                if len(body) + size > BODY_LIMIT:
                    raise NoAnswer("body over the limit")
                body += await reader.readexactly(size + 2)
                body = body[:-2]
        elif "content-length" in headers:
            length = int(headers["content-length"])
            if length > BODY_LIMIT:
                raise NoAnswer("body over the limit")
            body = await reader.readexactly(length)
        else:
            body = b""
            while len(body) <= BODY_LIMIT:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                body += chunk
            headers["connection"] = "close"
    except (asyncio.IncompleteReadError, ValueError) as cut:
        raise NoAnswer("body cut: %s" % cut)
    return status, headers, body


class Load:
    """Callers over kept-alive (and some fresh) connections, and the probe."""

    def __init__(self, service, connections, answer_limit, seed=1, probe_rate=10.0, pause=0.05):
        self.service = service
        self.connections = connections
        self.answer_limit = answer_limit
        self.rng = random.Random(seed)
        self.probe_rate = probe_rate
        self.pause = pause
        self.seen = Seen()
        self._stop = None

    def nonce(self):
        # Unique for the process's life, so that error lines of one phase never
        # explain answers of another.
        return "nc%014x" % (next(_NONCES) * 0x9E3779B1 % (1 << 56))

    def request_bytes(self, tenant, key, nonce, post):
        query = 'label_replace(netchaos_up, "echo", "%s", "", "")' % nonce
        params = urllib.parse.urlencode({"query": query, "time": netpeers.QUERY_TIME})
        lines = ["Host: %s:%d" % (LOOPBACK, self.service.port), "X-Auth-Token: nc.%s.k%d" % (tenant, key),
                 "Cookie: session=ckk%d" % key]
        if post:
            lines.append("Content-Type: application/x-www-form-urlencoded")
            lines.append("Content-Length: %d" % len(params))
            return ("POST /api/v1/query HTTP/1.1\r\n" + "\r\n".join(lines) + "\r\n\r\n" + params).encode()
        return ("GET /api/v1/query?%s HTTP/1.1\r\n" % params + "\r\n".join(lines) + "\r\n\r\n").encode()

    async def exchange(self, conn, tenant, probe=False):
        """One request on conn (reader, writer), opened when None; gives the
        connection to go on with (None when it ended) and the record."""
        nonce = self.nonce()
        key = self.rng.randrange(KEYS_PER_TENANT)
        start = time.monotonic()
        seen = self.seen
        seen.requests += 1
        try:
            if conn is None:
                conn = await asyncio.wait_for(asyncio.open_connection(LOOPBACK, self.service.port), 10)
            reader, writer = conn
            writer.write(self.request_bytes(tenant, key, nonce, self.rng.random() < 0.2))
            status, headers, body = await asyncio.wait_for(read_answer(reader), self.answer_limit)
        except asyncio.TimeoutError:
            record = Record(start, time.monotonic(), None, nonce, "held")
            seen.violation("held past %g s" % self.answer_limit, nonce)
            _close(conn)
            return None, record
        except (OSError, NoAnswer) as gone:
            record = Record(start, time.monotonic(), None, nonce, "unanswered")
            seen.violation("closed unanswered", "%s: %s" % (nonce, gone))
            _close(conn)
            return None, record
        end = time.monotonic()
        seen.longest = max(seen.longest, end - start)
        seen.by_status[status] += 1
        what = verdict(body, tenant, nonce) if status == 200 else "status"
        record = Record(start, end, status, nonce, what, relayed=bool(body))
        if status == 200 and what != "own":
            seen.violation("200 not the caller's own: " + what, "%s %s: %r" % (nonce, tenant, body[:300]))
        elif status != 200:
            if status < 400 or status > 599:
                seen.violation("status neither 200 nor 4xx/5xx", "%s: %d" % (nonce, status))
            seen.failures.append(record)
        elif not probe:
            seen.sample_latency(end - start, self.rng)
        if headers.get("connection", "").lower() == "close":
            _close(conn)
            conn = None
        return conn, record

    async def caller(self, index, stop):
        tenant = netpeers.TENANTS[index % len(netpeers.TENANTS)]
        fresh = index % 10 == 0
        conn = None
        rng = random.Random(index)
        await asyncio.sleep(rng.uniform(0, 0.5))
        while not stop.is_set():
            conn, _ = await self.exchange(conn, tenant)
            if fresh:
                _close(conn)
                conn = None
            await asyncio.sleep(rng.uniform(0, 2 * self.pause))
        _close(conn)

    async def probe(self, stop):
        tasks = set()
        index = 0
        while not stop.is_set():
            index += 1
            tenant = netpeers.TENANTS[index % len(netpeers.TENANTS)]

            async def one(tenant=tenant):
                conn, record = await self.exchange(None, tenant, probe=True)
                _close(conn)
                self.seen.probes.append(record)

            task = asyncio.ensure_future(one())
            tasks.add(task)
            task.add_done_callback(tasks.discard)
            await asyncio.sleep(1.0 / self.probe_rate)
        if tasks:
            await asyncio.wait(tasks)

    async def run(self, script):
        """Load while `script` (a coroutine function taking this Load) runs;
        then waits for every caller's last exchange to end."""
        stop = asyncio.Event()
        callers = [asyncio.ensure_future(self.caller(i, stop)) for i in range(self.connections)]
        prober = asyncio.ensure_future(self.probe(stop))
        try:
            await script(self)
        finally:
            stop.set()
            await asyncio.wait(callers + [prober])


def _close(conn):
    if conn is not None:
        try:
            conn[1].transport.abort()
        except Exception:
            pass


# ---------------------------------------------------------------------------
# Judgement


def unexplained_failures(failures, lines):
    """5xx answers the service made itself with no error line for them
    (Prometheus's own 5xx, while it starts, are passed on): a line carrying the request's
    nonce (an upstream failure names its URL), or a line with no nonce read
    near the answer (a validation failure)."""
    by_nonce = set()
    anonymous = []
    for when, line in lines:
        found = NONCE_IN_TEXT.findall(urllib.parse.unquote(line))
        if found:
            by_nonce.update(found)
        else:
            anonymous.append(when)
    anonymous.sort()
    missing = []
    for record in failures:
        if record.status is None or record.status < 500 or record.relayed:
            continue
        if record.nonce in by_nonce:
            continue
        i = bisect.bisect_left(anonymous, record.end - LINE_BEFORE_ANSWER)
        if i < len(anonymous) and anonymous[i] <= record.end + LINE_AFTER_ANSWER:
            continue
        missing.append(record)
    return missing


def recovery_seconds(probes, fault_end, normal_latency, window=1.0, horizon=60.0):
    """Seconds from the fault's end to the first window whose probes all got
    their own 200 no slower than normal_latency (at the median); None when
    none did within horizon."""
    started = sorted((p for p in probes if p.start >= fault_end), key=lambda p: p.start)
    t = fault_end
    while t < fault_end + horizon:
        batch = [p for p in started if t <= p.start < t + window]
        if batch and all(p.status == 200 and p.what == "own" for p in batch):
            durations = sorted(p.end - p.start for p in batch)
            if durations[len(durations) // 2] <= normal_latency:
                return t - fault_end
        t += window / 2
    return None


def probe_medians(probes, since, seconds):
    """The median probe latency (ms) of each second after `since`."""
    medians = []
    for i in range(seconds):
        durations = [p.end - p.start for p in probes if since + i <= p.start < since + i + 1]
        medians.append(round(1000 * percentile(durations, 0.5), 1) if durations else None)
    return medians


def percentile(values, fraction):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]
